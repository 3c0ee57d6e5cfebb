// Secrets given on standard input rather than in argv: a flag whose value
// is "-" reads it, so the secret appears neither in the process list nor
// in the shell history. A literal "-" is never a real secret.
#ifndef KELVO_CLI_SECRET_INPUT_H_
#define KELVO_CLI_SECRET_INPUT_H_

#include <string>

namespace kelvo::cli {

// `value`, or for "-" the whole of standard input less one trailing line
// end ("\n" or "\r\n").
std::string SecretFromFlag(const std::string& value);

// `value`, or for "-" the first line of standard input without its line
// end ("\n" or "\r\n"); what follows that line is left unread. For a
// secret that is one line by nature: a token, a password.
std::string SecretLineFromFlag(const std::string& value);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_SECRET_INPUT_H_

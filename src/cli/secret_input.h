// Secrets given on standard input rather than in argv: a flag whose value
// is "-" reads it, so the secret appears neither in the process list nor
// in the shell history. A literal "-" is never a real secret.
#ifndef KELVO_CLI_SECRET_INPUT_H_
#define KELVO_CLI_SECRET_INPUT_H_

#include <string>
#include <string_view>

namespace kelvo::cli {

// `value`, or for "-" the whole of standard input less one trailing line
// end ("\n" or "\r\n").
std::string SecretFromFlag(const std::string& value);

// `value`, or for "-" the first line of standard input without its line
// end ("\n" or "\r\n"); what follows that line is left unread. For a
// secret that is one line by nature: a token, a password.
//
// With a `prompt`, when standard input is a terminal, the prompt goes to
// standard error and the line is read with echo off, so the secret never
// shows on the screen; a newline follows it. The terminal's settings come
// back on every way out, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends
// the program while it waits. A pipe or file is read as without a prompt.
std::string SecretLineFromFlag(const std::string& value,
                               std::string_view prompt = {});

}  // namespace kelvo::cli

#endif  // KELVO_CLI_SECRET_INPUT_H_

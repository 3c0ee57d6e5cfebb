// Bringing machines into a fleet: `kelvo init` on the first machine and
// `kelvo runner join` on every other, with the pieces other fleet commands
// share (the local model server's model list, where the runner program is,
// and its systemd user service).
//
//   kelvo init [--coordinator URL] [--ollama URL]
//   kelvo runner join <coordinator> --token <t>|- [--name] [--ollama]
//                     [--install] [--runner-bin]
//
// init publishes the enrolment profile (frontier endpoints from
// OPENAI_API_KEY and XAI_API_KEY, whose values appear in no output) and
// registers the local Ollama models. runner join writes runner.json
// (0600, atomically) from the profile; given an administrator's access
// token it stores a runner-role token minted for this runner in its place,
// so no runner keeps an administrator's credential.
//
// Not thread-safe: one command per process; the host override belongs to
// one test.
#ifndef KELVO_CLI_SETUP_H_
#define KELVO_CLI_SETUP_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdInit(const base::Context& ctx, apiclient::Client& client,
                     const Args& args);
base::Status CmdRunnerJoin(const base::Context& ctx, apiclient::Client& client,
                           const Args& args);

// The model names an Ollama server at `url` lists on GET <url>/api/tags
// (no slash trimmed), in the server's order, with a 10 s time-out. Errors:
// "new request: %w", "reach ollama at %s: %w", "ollama /api/tags: status
// %d", "decode /api/tags: %w".
base::Result<std::vector<std::string>> DetectOllamaModels(
    const base::Context& ctx, const std::string& url);

// The program to run for `name`: unchanged when it holds a "/", else the
// search path's hit, else a file of that name beside this program, else
// `name` unchanged.
std::string resolveExec(const std::string& name);

// The user unit that runs the runner program on `config_path`. A path
// goes in bare when it is made only of ordinary characters, else as one
// double-quoted systemd word ("\\", "\"" and "%%" escaped, and "$$" in
// the argument); a relative path is made absolute (a bare program name
// stays bare). Refused: a control character in either path, and a quote or
// backslash in the program's path, which systemd never runs.
base::Result<std::string> renderRunnerUnit(const std::string& exec_path,
                                           const std::string& config_path);

// What installService and runner join need of the machine.
struct SetupHost {
  // The user's home directory; "" when there is none.
  std::function<std::string()> home;
  // This machine's host name; "" when it cannot be read.
  std::function<std::string()> hostname;
  // Runs a program to its end with the process environment and its output
  // dropped; an error when it cannot start, exits non-zero or is still
  // running after 30 s (then killed).
  std::function<base::Status(const base::Context& ctx,
                             const std::vector<std::string>& argv)>
      run;
};
// The real machine.
SetupHost ProcessSetupHost();
// The host the commands use: the real machine unless overridden.
const SetupHost& CurrentSetupHost();
class SetupHostOverride {
 public:
  explicit SetupHostOverride(const SetupHost* host);
  ~SetupHostOverride();
  SetupHostOverride(const SetupHostOverride&) = delete;
  SetupHostOverride& operator=(const SetupHostOverride&) = delete;

 private:
  const SetupHost* prev_;
};

// Writes ~/.config/systemd/user/kelvo-runner.service (0644, atomically),
// enables lingering, reloads systemd and enables and starts the service.
// True when it was installed and started; otherwise false after a warning
// on standard output (none when there is no home directory).
bool installService(const base::Context& ctx, const SetupHost& host,
                    const std::string& exec_path,
                    const std::string& config_path);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_SETUP_H_

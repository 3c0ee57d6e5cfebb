// The permission check of the client's configuration directory: neither
// config.json (coordinator address, token) nor runner.json (runner token,
// model keys), nor the directory holding them, may grant anything to the
// group or to other users.
#ifndef KELVO_CLI_CONFIG_PERMS_H_
#define KELVO_CLI_CONFIG_PERMS_H_

#include <sys/types.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace kelvo::cli {

// One finding: a path whose mode has any of the bits 0077.
struct configPermProblem {
  std::string path;
  mode_t mode = 0;   // as the file system reports it (links followed)
  std::string kind;  // "directory" or "file"

  // 0700 for a directory, 0600 for a file.
  mode_t wantMode() const;
  // "700" or "600".
  std::string chmodArg() const;
  // "<kind> <path> is mode 0755 — readable beyond its owner (want 0700 or
  // tighter); run: chmod 700 <path>".
  std::string String() const;
};

// Judges the configuration directory, config.json and runner.json (in
// that order) and prints each finding as "insecure config permissions:
// <String>". Files are queried through links (a linked config is judged by
// its target); an absent file, a broken link or a non-regular file is not
// judged, and with neither file present nothing is, the directory
// included. An unresolvable directory is a warning and no finding.
std::vector<configPermProblem> checkConfigPermissions(std::ostream& out);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_CONFIG_PERMS_H_

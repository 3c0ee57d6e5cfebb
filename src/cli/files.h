// file: the coordinator's file store from the command line.
//
//   kelvo file add <path> [--task id] [--name dest] [--kind input|training]
//   [--fast] kelvo file get <id> [dest] kelvo file ls --task <id>
//
// `file add` always sends the whole file; --fast only records where it also
// lives ("<host>:<absolute path>") so a render host can copy it directly.
// `file get` without a destination writes the last element of the stored
// name into the working directory, and never over an existing entry: the
// name was chosen by whoever uploaded the file, so it must not replace a
// file of the user's (".bashrc" fetched in the home directory) nor follow a
// link planted there. A destination that is given is created or truncated.
// A download that fails part way leaves what was written.
//
// Not thread-safe (the commands write through the package's streams).
#ifndef KELVO_CLI_FILES_H_
#define KELVO_CLI_FILES_H_

#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"
#include "record/file.h"

namespace kelvo::cli {

// Uploads the single local file `path` as `name` (the path's last element
// when empty) of kind `kind`, attached to `task_id` (none when empty). With
// `fast` the source "<host>:<absolute path>" is recorded too. Errors: the
// file system's own ("stat <path>: ..."), "<path> is a directory (single
// files only for now)", and the upload's.
base::Result<record::File> uploadOrRefFile(const base::Context& ctx,
                                           const apiclient::Client& client,
                                           const std::string& path,
                                           std::string_view name,
                                           std::string_view kind,
                                           std::string_view task_id, bool fast);

// The last element of a slash-separated path, trailing slashes ignored: ""
// gives ".", "/" gives "/".
std::string pathBase(std::string_view path);

base::Status CmdFile(const base::Context& ctx, apiclient::Client& client,
                     const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_FILES_H_

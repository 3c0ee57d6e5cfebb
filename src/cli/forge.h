// A project's source-forge connection and the fleet's default forge: the
// coordinator opens issues and merges landed branches there.
//
//   kelvo github set --repo owner/name --token <t> [--project P]
//   kelvo github show [--project P]
//   kelvo forge set --repo owner/name --token <t> [--provider P]
//                   [--server URL] [--project P]
//   kelvo forge show|rm [--project P]
//   kelvo forge default [show]
//   kelvo forge default set --server URL --owner O --token T [--provider P]
//
// Tokens are write-only: "--token -" reads the first line of standard
// input, so the token stands neither in the process list nor in the shell
// history, and no output or error of these commands carries it. The
// coordinator answers the show calls without any token.
#ifndef KELVO_CLI_FORGE_H_
#define KELVO_CLI_FORGE_H_

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdGitHub(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdForge(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);
// The words after "forge default".
base::Status cmdForgeDefault(const base::Context& ctx,
                             apiclient::Client& client, const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_FORGE_H_

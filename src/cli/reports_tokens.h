// Bug and feature reports, and the coordinator's access tokens.
//
//   kelvo report bug|feature "<title>" [--body ...] [--project P]
//   kelvo report status <id> <open|triaged|done|wontfix>
//   kelvo reports [--kind K] [--status S] [--project P]
//   kelvo token create [--role R] [--name N] [--project P]
//   kelvo token ls
//   kelvo token revoke <id>
//
// `token create` prints the new token's secret once; the coordinator keeps
// only its digest, so nothing can show it again. Table cells built from
// stored text (titles, reporters, token names) have their control
// characters blanked.
#ifndef KELVO_CLI_REPORTS_TOKENS_H_
#define KELVO_CLI_REPORTS_TOKENS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

base::Status CmdReport(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdReports(const base::Context& ctx, apiclient::Client& client,
                        const Args& args);
base::Status CmdToken(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);

// The longest prefix of `text` of at most `n` bytes that ends on a
// character boundary (an invalid byte counts as one character), so a cut
// never splits a UTF-8 sequence.
std::string CutAtBoundary(std::string_view text, size_t n);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_REPORTS_TOKENS_H_

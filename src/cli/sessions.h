// The session commands' shared services: the age text of listings.
#ifndef KELVO_CLI_SESSIONS_H_
#define KELVO_CLI_SESSIONS_H_

#include <cstdint>
#include <string>

namespace kelvo::cli {

// The age of Unix second `unix` against Clock(): "never" for 0, "just now"
// for a future time, else "<n>s ago", "<n>m ago", "<n>h ago" or "<n>d ago"
// (whole units, rounded down).
std::string ago(int64_t unix);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_SESSIONS_H_

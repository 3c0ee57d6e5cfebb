// Opens the control page in the user's browser.
#ifndef KELVO_CMD_KELVO_WORK_OPENER_H_
#define KELVO_CMD_KELVO_WORK_OPENER_H_

#include <string>

namespace kelvo::work {

// The opener program: "open" on macOS, "xdg-open" elsewhere.
extern const char kOpener[];

// Starts kOpener with `url` as its one argument (no shell; the daemon's
// environment, an empty signal mask) and does not wait: a thread of its own
// reaps the child. A failure to start it is logged "open browser (%s): %v —
// visit %s manually".
void openBrowser(const std::string& url);

}  // namespace kelvo::work

#endif  // KELVO_CMD_KELVO_WORK_OPENER_H_

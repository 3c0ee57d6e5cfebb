// The command table: every word kelvo knows, and the handler of each.
//
// A row holds a command's words and where its handler takes its
// arguments from.
#include "cli/board.h"
#include "cli/claims.h"
#include "cli/dispatch.h"
#include "cli/doctor.h"
#include "cli/endpoints.h"
#include "cli/facts.h"
#include "cli/files.h"
#include "cli/forge.h"
#include "cli/integrations.h"
#include "cli/ledger.h"
#include "cli/listings.h"
#include "cli/messages.h"
#include "cli/myview.h"
#include "cli/policies.h"
#include "cli/projects.h"
#include "cli/render_image.h"
#include "cli/reports_tokens.h"
#include "cli/review.h"
#include "cli/role_wake.h"
#include "cli/runner_update.h"
#include "cli/self_update.h"
#include "cli/sessions.h"
#include "cli/setup.h"
#include "cli/task_show.h"
#include "cli/tasks.h"

namespace kelvo::cli {

// Returns the single table of command rows, each a command word, a subword (empty when the word
// takes none), the handler and an ArgsFrom tag. In every row here an empty subword goes with
// ArgsFrom::kCmd and a named subword with ArgsFrom::kSub. A new row that breaks this pairing would
// be the only one in the table to do so.
const std::vector<Row>& CommandTable() {
  // A function-local static is built once, on the first call, and C++ makes that first build
  // thread-safe. Later calls reuse the same vector. Two words, workers and protocol, have both a
  // bare row and a row with a subword. So a word alone does not pick out one row here; each pair
  // of word and subword appears only once.
  static const std::vector<Row> table = {
      {"task", "add", CmdTaskAdd, ArgsFrom::kSub},
      {"task", "show", CmdTaskShow, ArgsFrom::kSub},
      {"task", "revalidate", CmdTaskRevalidate, ArgsFrom::kSub},
      {"task", "done", CmdTaskDone, ArgsFrom::kSub},
      {"task", "cancel", CmdTaskCancel, ArgsFrom::kSub},
      {"task", "claim", CmdTaskClaim, ArgsFrom::kSub},
      {"task", "project", CmdTaskProject, ArgsFrom::kSub},
      {"msg", "send", CmdMsgSend, ArgsFrom::kSub},
      {"msg", "show", CmdMsgShow, ArgsFrom::kSub},
      {"msg", "ack", CmdMsgAck, ArgsFrom::kSub},
      {"msg", "read", CmdMsgMarkRead, ArgsFrom::kSub},
      {"msg", "unread", CmdMsgUnread, ArgsFrom::kSub},
      {"msg", "status", CmdMsgStatus, ArgsFrom::kSub},
      {"inbox", "", CmdInbox, ArgsFrom::kCmd},
      {"session", "register", CmdSessionRegister, ArgsFrom::kSub},
      {"session", "heartbeat", CmdSessionHeartbeat, ArgsFrom::kSub},
      {"sessions", "", CmdSessions, ArgsFrom::kCmd},
      {"addresses", "", CmdAddresses, ArgsFrom::kCmd},
      {"claim", "", CmdClaim, ArgsFrom::kCmd},
      {"claims", "", CmdClaims, ArgsFrom::kCmd},
      {"unclaim", "", CmdUnclaim, ArgsFrom::kCmd},
      {"land", "", CmdLand, ArgsFrom::kCmd},
      {"board", "", CmdBoard, ArgsFrom::kCmd},
      {"file", "", CmdFile, ArgsFrom::kCmd},
      {"render", "", CmdRender, ArgsFrom::kCmd},
      {"image", "", CmdImage, ArgsFrom::kCmd},
      {"budget", "", CmdBudget, ArgsFrom::kCmd},
      {"github", "", CmdGitHub, ArgsFrom::kCmd},
      {"forge", "", CmdForge, ArgsFrom::kCmd},
      {"token", "", CmdToken, ArgsFrom::kCmd},
      {"report", "", CmdReport, ArgsFrom::kCmd},
      {"reports", "", CmdReports, ArgsFrom::kCmd},
      {"review", "", CmdReview, ArgsFrom::kCmd},
      {"myview", "", CmdMyView, ArgsFrom::kCmd},
      {"workers", "", CmdWorkers, ArgsFrom::kCmd},
      {"workers", "rm", CmdWorkerRm, ArgsFrom::kSub},
      {"endpoints", "", CmdEndpoints, ArgsFrom::kCmd},
      {"account", "", CmdAccount, ArgsFrom::kCmd},
      {"capability", "", CmdCapability, ArgsFrom::kCmd},
      {"audit", "", CmdAudit, ArgsFrom::kCmd},
      {"cost", "", CmdCost, ArgsFrom::kCmd},
      {"runs", "", CmdRuns, ArgsFrom::kCmd},
      {"stats", "", CmdStats, ArgsFrom::kCmd},
      {"wakes", "", CmdWakes, ArgsFrom::kCmd},
      {"diag", "", CmdDiag, ArgsFrom::kCmd},
      {"doctor", "", CmdDoctor, ArgsFrom::kCmd},
      {"init", "", CmdInit, ArgsFrom::kCmd},
      {"runner", "join", CmdRunnerJoin, ArgsFrom::kSub},
      {"runner", "update", CmdRunnerUpdate, ArgsFrom::kSub},
      {"endpoint", "add", CmdEndpointAdd, ArgsFrom::kSub},
      {"endpoint", "add-ollama", CmdEndpointAddOllama, ArgsFrom::kSub},
      {"endpoint", "rm", CmdEndpointRm, ArgsFrom::kSub},
      {"self-update", "", CmdSelfUpdate, ArgsFrom::kCmd},
      {"role-wake", "", CmdRoleWake, ArgsFrom::kCmd},
      {"fact", "set", CmdFactSet, ArgsFrom::kSub},
      {"fact", "get", CmdFactGet, ArgsFrom::kSub},
      {"facts", "", CmdFacts, ArgsFrom::kCmd},
      {"job", "set", CmdJobSet, ArgsFrom::kSub},
      {"job", "rm", CmdJobRm, ArgsFrom::kSub},
      {"jobs", "", CmdJobs, ArgsFrom::kCmd},
      {"backup", "", CmdBackup, ArgsFrom::kCmd},
      {"coordinator", "update", CmdCoordinatorUpdate, ArgsFrom::kSub},
      {"project", "use", CmdProjectUse, ArgsFrom::kSub},
      {"project", "create", CmdProjectCreate, ArgsFrom::kSub},
      {"project", "retire", CmdProjectRetire, ArgsFrom::kSub},
      {"project", "reactivate", CmdProjectReactivate, ArgsFrom::kSub},
      {"project", "delete", CmdProjectDelete, ArgsFrom::kSub},
      {"project", "set", CmdProjectSet, ArgsFrom::kSub},
      {"project", "show", CmdProjectShow, ArgsFrom::kSub},
      {"projects", "", CmdProjects, ArgsFrom::kCmd},
      {"protocol", "", CmdProtocol, ArgsFrom::kCmd},
      {"protocol", "set", CmdProtocolSet, ArgsFrom::kSub},
      {"tracker", "", CmdTracker, ArgsFrom::kCmd},
      {"notify", "", CmdNotify, ArgsFrom::kCmd},
      {"sso", "", CmdSSO, ArgsFrom::kCmd},
      {"saml", "", CmdSAML, ArgsFrom::kCmd},
      {"policy", "", CmdPolicy, ArgsFrom::kCmd},
      {"land-policy", "", CmdLandPolicy, ArgsFrom::kCmd},
      {"frontier", "", CmdFrontier, ArgsFrom::kCmd},
  };
  // Callers get a const reference to the static, which stays valid until the program exits.
  return table;
}

// Returns usage and error texts for words that take subwords. Each group is a word, a usage line,
// and a text for an unknown subword. For task, msg, session, job and fact that text is a format
// with one %q slot for the subword. Project's text has no slot. Runner, endpoint and coordinator
// repeat their usage line as both texts.
const std::vector<Group>& CommandGroups() {
  // Built once, like CommandTable. The nine words here are exactly the table's words whose every
  // row names a subword. Workers and protocol, which also have a bare row, have no group.
  static const std::vector<Group> groups = {
      {"task",
       "usage: kelvo task <add|show|revalidate|done|cancel|claim|project> ...",
       "unknown task subcommand %q (want "
       "add|show|revalidate|done|cancel|claim|project)"},
      {"msg", "usage: kelvo msg <send|show|ack|read|unread|status> ...",
       "unknown msg subcommand %q (want send|show|ack|read|unread|status)"},
      {"session", "usage: kelvo session <register|heartbeat> ...",
       "unknown session subcommand %q (want register|heartbeat)"},
      {"job", "usage: kelvo job <set|rm> ...",
       "unknown job subcommand %q (want set|rm)"},
      {"fact", "usage: kelvo fact <set|get> ...",
       "unknown fact subcommand %q (want set|get)"},
      {"project", "usage: kelvo project <use|create> <name>",
       "usage: kelvo project <use|create|retire|reactivate|delete|set|show> "
       "<name>"},
      {"runner",
       "usage: kelvo runner <join <coordinator> --token <t> [--name] "
       "[--ollama] [--install] | "
       "update [--restart] [--runner-bin]>",
       "usage: kelvo runner <join <coordinator> --token <t> [--name] "
       "[--ollama] [--install] | "
       "update [--restart] [--runner-bin]>"},
      {"endpoint",
       "usage: kelvo endpoint <add --provider <p> --model <m> [...] | "
       "add-ollama [--url] "
       "[--tier] | rm <id...>>",
       "usage: kelvo endpoint <add --provider <p> --model <m> [...] | "
       "add-ollama [--url] "
       "[--tier] | rm <id...>>"},
      {"coordinator", "usage: kelvo coordinator <update>",
       "usage: kelvo coordinator <update>"},
  };
  return groups;
}

}  // namespace kelvo::cli

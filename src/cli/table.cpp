// The command table: every word kelvo knows, and the handler of each.
//
// A row holds a command's words and where its handler takes its
// arguments from.
#include "cli/board.h"
#include "cli/claims.h"
#include "cli/dispatch.h"
#include "cli/endpoints.h"
#include "cli/integrations.h"
#include "cli/doctor.h"
#include "cli/facts.h"
#include "cli/files.h"
#include "cli/ledger.h"
#include "cli/listings.h"
#include "cli/messages.h"
#include "cli/policies.h"
#include "cli/projects.h"
#include "cli/render_image.h"
#include "cli/myview.h"
#include "cli/review.h"
#include "cli/role_wake.h"
#include "cli/runner_update.h"
#include "cli/self_update.h"
#include "cli/sessions.h"
#include "cli/forge.h"
#include "cli/reports_tokens.h"
#include "cli/setup.h"
#include "cli/task_show.h"
#include "cli/tasks.h"

namespace kelvo::cli {

const std::vector<Row>& CommandTable() {
  static const std::vector<Row> table = {
      {"task", "add", CmdTaskAdd, ArgsFrom::kSub},    // CmdTaskAdd
      {"task", "show", CmdTaskShow, ArgsFrom::kSub},
      {"task", "revalidate", CmdTaskRevalidate,
       ArgsFrom::kSub},                                     // CmdTaskRevalidate
      {"task", "done", CmdTaskDone, ArgsFrom::kSub},        // CmdTaskDone
      {"task", "cancel", CmdTaskCancel, ArgsFrom::kSub},    // CmdTaskCancel
      {"task", "claim", CmdTaskClaim, ArgsFrom::kSub},      // CmdTaskClaim
      {"task", "project", CmdTaskProject, ArgsFrom::kSub},  // CmdTaskProject
      {"msg", "send", CmdMsgSend, ArgsFrom::kSub},         // CmdMsgSend
      {"msg", "show", CmdMsgShow, ArgsFrom::kSub},         // CmdMsgShow
      {"msg", "ack", CmdMsgAck, ArgsFrom::kSub},          // CmdMsgAck
      {"msg", "read", CmdMsgMarkRead, ArgsFrom::kSub},         // CmdMsgMarkRead
      {"msg", "unread", CmdMsgUnread, ArgsFrom::kSub},       // CmdMsgUnread
      {"msg", "status", CmdMsgStatus, ArgsFrom::kSub},       // CmdMsgStatus
      {"inbox", "", CmdInbox, ArgsFrom::kCmd},           // CmdInbox
      {"session", "register", CmdSessionRegister, ArgsFrom::kSub},
      {"session", "heartbeat", CmdSessionHeartbeat, ArgsFrom::kSub},
      {"sessions", "", CmdSessions, ArgsFrom::kCmd},
      {"addresses", "", CmdAddresses, ArgsFrom::kCmd},    // CmdAddresses
      {"claim", "", CmdClaim, ArgsFrom::kCmd},            // CmdClaim
      {"claims", "", CmdClaims, ArgsFrom::kCmd},          // CmdClaims
      {"unclaim", "", CmdUnclaim, ArgsFrom::kCmd},        // CmdUnclaim
      {"land", "", CmdLand, ArgsFrom::kCmd},              // CmdLand
      {"board", "", CmdBoard, ArgsFrom::kCmd},            // CmdBoard
      {"file", "", CmdFile, ArgsFrom::kCmd},              // CmdFile
      {"render", "", CmdRender, ArgsFrom::kCmd},          // CmdRender
      {"image", "", CmdImage, ArgsFrom::kCmd},            // CmdImage
      {"budget", "", CmdBudget, ArgsFrom::kCmd},          // CmdBudget
      {"github", "", CmdGitHub, ArgsFrom::kCmd},        // CmdGitHub
      {"forge", "", CmdForge, ArgsFrom::kCmd},         // CmdForge
      {"token", "", CmdToken, ArgsFrom::kCmd},         // CmdToken
      {"report", "", CmdReport, ArgsFrom::kCmd},        // CmdReport
      {"reports", "", CmdReports, ArgsFrom::kCmd},       // CmdReports
      {"review", "", CmdReview, ArgsFrom::kCmd},        // CmdReview
      {"myview", "", CmdMyView, ArgsFrom::kCmd},          // CmdMyView
      {"workers", "", CmdWorkers, ArgsFrom::kCmd},       // CmdWorkers
      {"workers", "rm", CmdWorkerRm, ArgsFrom::kSub},     // CmdWorkerRm
      {"endpoints", "", CmdEndpoints, ArgsFrom::kCmd},     // CmdEndpoints
      {"account", "", CmdAccount, ArgsFrom::kCmd},       // CmdAccount
      {"capability", "", CmdCapability, ArgsFrom::kCmd},    // CmdCapability
      {"audit", "", CmdAudit, ArgsFrom::kCmd},         // CmdAudit
      {"cost", "", CmdCost, ArgsFrom::kCmd},          // CmdCost
      {"runs", "", CmdRuns, ArgsFrom::kCmd},          // CmdRuns
      {"stats", "", CmdStats, ArgsFrom::kCmd},         // CmdStats
      {"wakes", "", CmdWakes, ArgsFrom::kCmd},         // CmdWakes
      {"diag", "", CmdDiag, ArgsFrom::kCmd},          // CmdDiag
      {"doctor", "", CmdDoctor, ArgsFrom::kCmd},        // CmdDoctor
      {"init", "", CmdInit, ArgsFrom::kCmd},          // CmdInit
      {"runner", "join", CmdRunnerJoin, ArgsFrom::kSub},    // CmdRunnerJoin
      {"runner", "update", CmdRunnerUpdate, ArgsFrom::kSub},  // CmdRunnerUpdate
      {"endpoint", "add", CmdEndpointAdd, ArgsFrom::kSub},   // CmdEndpointAdd
      {"endpoint", "add-ollama", CmdEndpointAddOllama,
       ArgsFrom::kSub},                                  // CmdEndpointAddOllama
      {"endpoint", "rm", CmdEndpointRm, ArgsFrom::kSub},   // CmdEndpointRm
      {"self-update", "", CmdSelfUpdate, ArgsFrom::kCmd},  // CmdSelfUpdate
      {"role-wake", "", CmdRoleWake, ArgsFrom::kCmd},    // CmdRoleWake
      {"fact", "set", CmdFactSet, ArgsFrom::kSub},      // CmdFactSet
      {"fact", "get", CmdFactGet, ArgsFrom::kSub},      // CmdFactGet
      {"facts", "", CmdFacts, ArgsFrom::kCmd},        // CmdFacts
      {"job", "set", CmdJobSet, ArgsFrom::kSub},       // CmdJobSet
      {"job", "rm", CmdJobRm, ArgsFrom::kSub},        // CmdJobRm
      {"jobs", "", CmdJobs, ArgsFrom::kCmd},         // CmdJobs
      {"backup", "", CmdBackup, ArgsFrom::kCmd},       // CmdBackup
      {"coordinator", "update", CmdCoordinatorUpdate,
       ArgsFrom::kSub},                                 // CmdCoordinatorUpdate
      {"project", "use", CmdProjectUse, ArgsFrom::kSub},  // CmdProjectUse
      {"project", "create", CmdProjectCreate, ArgsFrom::kSub},  // CmdProjectCreate
      {"project", "retire", CmdProjectRetire, ArgsFrom::kSub},  // CmdProjectRetire
      {"project", "reactivate", CmdProjectReactivate,
       ArgsFrom::kSub},  // CmdProjectReactivate
      {"project", "delete", CmdProjectDelete, ArgsFrom::kSub},  // CmdProjectDelete
      {"project", "set", CmdProjectSet, ArgsFrom::kSub},     // CmdProjectSet
      {"project", "show", CmdProjectShow, ArgsFrom::kSub},    // CmdProjectShow
      {"projects", "", CmdProjects, ArgsFrom::kCmd},       // CmdProjects
      {"protocol", "", CmdProtocol, ArgsFrom::kCmd},       // CmdProtocol
      {"protocol", "set", CmdProtocolSet, ArgsFrom::kSub},    // CmdProtocolSet
      {"tracker", "", CmdTracker, ArgsFrom::kCmd},        // CmdTracker
      {"notify", "", CmdNotify, ArgsFrom::kCmd},         // CmdNotify
      {"sso", "", CmdSSO, ArgsFrom::kCmd},            // CmdSSO
      {"saml", "", CmdSAML, ArgsFrom::kCmd},           // CmdSAML
      {"policy", "", CmdPolicy, ArgsFrom::kCmd},         // CmdPolicy
      {"land-policy", "", CmdLandPolicy, ArgsFrom::kCmd},    // CmdLandPolicy
      {"frontier", "", CmdFrontier, ArgsFrom::kCmd},       // CmdFrontier
  };
  return table;
}

const std::vector<Group>& CommandGroups() {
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

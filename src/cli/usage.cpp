// The usage text kelvo prints with no command or an unknown one.
#include <string>
#include <string_view>

#include "cli/dispatch.h"

namespace kelvo::cli {
namespace {

// The task-add line, in place of the text's one "%s".
constexpr std::string_view kTaskAddUsage =
    "task add \"<brief>\" [--type] [--priority] [--pipeline] [--no-pipeline] "
    "[--caps a,b] [--files f1,f2] [--complexity N] [--complexity-strict] "
    "[--schedule \"22:00-08:00\"] [--file <path>] [--project P] [--target "
    "<id>] [--target-strict] [--deliverable <symbol>] [--deliverable-strict] "
    "[--deliverable-repo <dir>] [--deps id1,id2]";

// One line each; the text ends with a newline after the last.
constexpr std::string_view kUsageLines[] = {
    "Usage: kelvo <command> [args...]",
    "",
    "Commands:",
    "  %s",
    "  task show <id> [--brief-only]",
    "  task revalidate <id>",
    "  task done <id>",
    "  task project <id...> <project>",
    "  task claim <id>                 (assign a task to this session; "
    "distinct from file-lock \"claim\" below)",
    "  image \"<prompt>\" [--negative --size WxH --steps N --seed S --model M "
    "--project P]",
    "  land <task-id>   (land an approved execute-review pipeline)",
    "  tracker <providers | show [--project P] | set --provider <p> --base-url "
    "<u> --token <t> [...] | rm [--project P]>",
    "  notify <targets | show [--project P] | set --target <t> --url <u> [...] "
    "| test [--project P] | rm --target <t>>",
    "  budget <show [--project P] | set --limit <usd> [--alert-pct N] "
    "[--hard-stop] | rm [--project P]>",
    "  policy <show [--project P] | set --local-only[=true|false] | rm "
    "[--project P]>   (data-egress control)",
    "  land-policy <show [--project P] | set --min-approvers N [--landers a,b] "
    "| rm [--project P]>",
    "  sso <show | set --issuer <u> --client-id <id> --client-secret <s> "
    "--redirect-url <u> [--enabled] | enable | disable>   (SSO/OIDC; SCIM at "
    "/scim/v2/Users)",
    "  saml <show | set --sp-entity-id <u> --acs-url <u> (--idp-metadata-url "
    "<u> | --idp-metadata-file <p>) [--enabled] | enable | disable>",
    "  board [--status] [--project P] [--all]",
    "  cost [--since]",
    "  runs [--project P] [--task ID] [--since TS]",
    "  stats [--project P] [--since 168h] [--worker W]",
    "  workers",
    "  workers rm <id...>",
    "  addresses",
    "  endpoints",
    "  doctor [--channel <url>]",
    "  myview --role <role> [--project <p>]",
    "  endpoint add --provider <p> --model <m> [--address --machine --tier "
    "--cost-in --cost-out]",
    "  endpoint add-ollama [--url] [--tier]",
    "  endpoint rm <id...>",
    "  init [--coordinator] [--ollama]",
    "  session register [--name] [--role] [--host] [--caps a,b] [--meta "
    "k=v,k=v]",
    "  sessions",
    "  session heartbeat",
    "  project use <name>",
    "  project create <name> [--use]",
    "  project retire <name>",
    "  project reactivate <name>",
    "  project delete <name> --yes      (permanently deletes a retired project "
    "+ all its data)",
    "  projects",
    "  protocol [set <file>]",
    "  claim <path...> [--branch] [--note]",
    "  claims [--all]",
    "  unclaim <id>",
    "  msg send <to> \"<body>\" [--kind task]",
    "        <to> is one of four forms:",
    "          - a registered session NAME, exactly as \"kelvo workers\" "
    "prints it",
    "            (e.g. \"build7:lead\");",
    "          - a host:role address (e.g. \"build7:coder\"), resolved to "
    "whoever",
    "            currently holds that role;",
    "          - a bare ROLE some registered worker holds (stored verbatim;",
    "            \"kelvo myview --role <r>\" reads it, and the coordinator "
    "escalates",
    "            to it — e.g. \"lead\");",
    "          - \"all\", to broadcast.",
    "        An address is REFUSED when no registered worker has that name and "
    "no",
    "        registered worker holds that role. Most of the check considers "
    "workers of",
    "        ANY status; only the exact-name match inside a host:role address "
    "is",
    "        restricted to live workers (status \"idle\" or \"working\") "
    "(forge #430).",
    "  inbox [--all]",
    "  msg ack <id>",
    "  msg read <id>",
    "  msg show <id>              open one message; opening marks it read",
    "  msg unread <id>            put it back to unread",
    "  msg status <id>            delivery/read state, per recipient, of a "
    "message you sent",
    "  jobs [--host h] [--all]",
    "  job set --name <n> [--host] [--schedule] [--recipe] [--status]",
    "  job rm <name>",
    "  fact set <key> <value>",
    "  fact get <key>",
    "  facts",
    "  backup",
    "  runner join <coordinator> --token <t> [--name] [--ollama] [--install]",
    "  runner update [--restart] [--runner-bin <path>] [--coordinator <url>]",
    "  coordinator update              (trigger an immediate update check on "
    "the coordinator)",
    "  self-update [-check] [-force]   (update this kelvo CLI from the "
    "coordinator's channel)",
    "  role-wake status                (which role-wake payload this seat is "
    "running)",
    "  role-wake converge [-dry-run]   (refresh the role-wake payload from "
    "this binary)",
    "",
    "Connection: set KELVO_COORDINATOR (default http://localhost:7000) and "
    "KELVO_TOKEN.",
};

}  // namespace

// Built on every call rather than stored, from the fixed line table.
std::string UsageText() {
  std::string text;
  // Each line, including the last and the empty ones, is followed by exactly one newline.
  for (std::string_view line : kUsageLines) {
    text += line;
    text += '\n';
  }
  // The long task-add line lives in its own constant and is spliced into the single "%s"
  // placeholder of the table. The table holds exactly one "%s", so the result carries no
  // placeholder.
  text.replace(text.find("%s"), 2, kTaskAddUsage);
  // Returned by value; callers print it as is.
  return text;
}

}  // namespace kelvo::cli

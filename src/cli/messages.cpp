/*
 * Message commands for this seat: sending, opening, marking and listing messages, each acting as
 * the session named in the loaded config. Each command loads the config through SessionConfig,
 * resolves the session name with SessionNameOrId, which falls back to the raw worker id, and
 * passes that name to the client call. Before sending, requireAddressableRecipient checks the
 * address against the registered workers, using staffingFrom to map roles to holders and to
 * collect live names. msg show checks the id against the task list first, because opening a
 * message changes its state on the server.
 */
#include "cli/messages.h"

#include <iterator>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/gcc12_warnings.h"
#include "base/tabwriter.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/session_name.h"
#include "cli/sessions.h"

namespace kelvo::cli {
namespace {

// This seat's session name; the raw worker id when it cannot be resolved.
std::string SessionNameOrId(const base::Context& ctx,
                            const apiclient::Client& client,
                            const std::string& worker_id) {
  // Any lookup failure gives the worker id, so the commands below never fail on name resolution.
  auto name = resolveSessionName(ctx, client, worker_id);
  return name ? *name : worker_id;
}

// The configuration of a command that acts as this seat's session.
base::Result<Config> SessionConfig() {
  Config cfg = LoadConfig();
  if (cfg.worker.empty()) return base::Unexpected(cfg.MissingSessionError());
  return cfg;
}

// Times of zero or less print as an em dash instead of an age.
std::string AgoOrDash(int64_t unix) { return unix > 0 ? ago(unix) : "—"; }

// The ack/read/unread family: one request for the first id, one line.
using MessageCall = base::Status (apiclient::Client::*)(const base::Context&,
                                                        std::string_view,
                                                        std::string_view) const;

// Only args[0] is used and later words are ignored. The config and session name come first, and
// done_format receives the id then the name, giving for example "acked m7 (for lead)".
base::Status MessageMark(const base::Context& ctx, apiclient::Client& client,
                         const Args& args, std::string_view usage,
                         MessageCall call, std::string_view done_format) {
  if (args.empty()) return base::Fail("%s", usage);
  auto cfg = SessionConfig();
  if (!cfg) return base::Unexpected(cfg.error());
  std::string name = SessionNameOrId(ctx, client, cfg->worker);
  // Calls through the member pointer; a failing status returns as it is, with no confirmation
  // line.
  if (auto st = (client.*call)(ctx, args[0], name); !st) return st;
  Out() << base::Sprintf(done_format, args[0], name) << "\n";
  return FinishOutput();
}

}  // namespace

// Builds two views of the worker list: live holds the names of workers whose status is idle or
// working, and staffing maps each non-empty metadata role to one worker name, whatever that
// worker's status. When several named workers hold a role, the greatest last_heartbeat wins, and
// on a tie the first listed keeps it, since a heartbeat not greater than the held one is skipped.
// Example: role "lead" held by a (100), then b (200), then c (200) ends with b.
std::pair<presence::Staffing, presence::LiveWorkers> staffingFrom(
    const std::vector<record::Worker>& workers) {
  presence::Staffing staffing;
  presence::LiveWorkers live;
  // The current holder's heartbeat per role, used only for that comparison.
  std::map<std::string, int64_t, std::less<>> held_since;
  for (const record::Worker& w : workers) {
    if (w.status == "idle" || w.status == "working") live.insert(w.name);
    if (w.name.empty()) continue;
    auto role = w.metadata.find("role");
    if (role == w.metadata.end() || role->second.empty()) continue;
    auto held = held_since.find(role->second);
    if (held != held_since.end() && w.last_heartbeat <= held->second) continue;
    held_since[role->second] = w.last_heartbeat;
    staffing[role->second] = w.name;
  }
  return {std::move(staffing), std::move(live)};
}

// Returns the worker name a message will reach, or an error when nothing would match. "all" passes
// without a request, and a failed worker listing is an error too.
base::Result<std::string> requireAddressableRecipient(
    const base::Context& ctx, const apiclient::Client& client,
    std::string_view address) {
  if (address == "all") return std::string(address);
  auto workers = client.ListWorkers(ctx);
  if (!workers) {
    return base::Fail("cannot confirm %q is a deliverable address: %w", address,
                      workers.error());
  }
  auto [staffing, live] = staffingFrom(*workers);
  // An address that ParseAddress accepts has a role as its second part: it passes when it is
  // exactly a live worker's name, or else resolves to the holder staffingFrom picked for that
  // role, live or not.
  if (auto parsed = presence::ParseAddress(address)) {
    const std::string& role = parsed->second;
    if (live.contains(address)) return std::string(address);
    auto holder = staffing.find(role);
    if (holder != staffing.end()) return holder->second;
    return base::Fail(
        "refusing to send: %q names the role %q, which no registered worker "
        "holds — no live inbox can match it; run `kelvo workers` to see "
        "which roles are staffed",
        address, role);
  }
  // Otherwise the address is a bare name or role: an exact name among all registered workers wins,
  // whatever its status, and names ending in ":" plus the address are kept as suggestions, so
  // "lead" would suggest "x:lead".
  std::vector<std::string> near;
  KELVO_GCC12_STRING_REPLACE_BEGIN  // ":" is a literal
  std::string suffix = ":" + std::string(address);
  KELVO_GCC12_STRING_REPLACE_END
  for (const record::Worker& w : *workers) {
    if (w.name == address) return std::string(address);
    if (w.name.ends_with(suffix)) near.push_back(w.name);
  }
  // A bare address that is a staffed role resolves to its holder.
  auto holder = staffing.find(address);
  if (holder != staffing.end()) return holder->second;
  std::string hint =
      near.empty()
          ? base::Sprintf("run `kelvo workers` to see the %d registered names",
                          workers->size())
          : "did you mean " + base::Join(near, " or ") + "?";
  return base::Fail(
      "refusing to send: %q is not a deliverable address — no registered "
      "session is named that, and no registered worker holds that role; %s",
      address, hint);
}

// Trims first so leading blank lines cannot make the first line empty: "  \n fix login\nmore"
// gives "fix login". The line is then shortened by truncate to 100, and an empty or all-space
// brief gives "(no brief)".
std::string firstBriefLine(std::string_view brief) {
  std::string_view line = base::TrimSpace(brief);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
  }
  std::string out = truncate(line, 100);
  return out.empty() ? "(no brief)" : out;
}

base::Status CmdMsgSend(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  std::string file, kind;
  std::vector<std::string> positional;
  // Parsed by hand: --file and --kind take the next word wherever they appear, "-" alone counts as
  // a positional, and any other word starting with "-", "--kind=task" included, is refused.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--file" || a == "--kind") {
      // A trailing --file or --kind with no word after it fails here.
      if (i + 1 >= args.size()) return base::Fail("missing value for %s", a);
      (a == "--file" ? file : kind) = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return base::Fail(
          "msg send: unknown flag %q (want --kind or --file); refusing "
          "rather than sending it as the recipient or the body",
          a);
    } else {
      positional.push_back(a);
    }
  }
  std::string recipient, body;
  if (!file.empty()) {
    // With --file there must be exactly one positional, the recipient.
    if (positional.size() > 1) {
      return base::Fail("msg send: pass a body or --file, not both");
    }
    if (positional.empty()) {
      return base::Fail("usage: kelvo msg send <to> --file <path>");
    }
    // "-" reads standard input to its end; only a bad stream is a failure, so end of file is
    // normal.
    if (file == "-") {
      body.assign(std::istreambuf_iterator<char>(In()),
                  std::istreambuf_iterator<char>());
      if (In().bad()) {
        return base::Fail("msg send: --file %s: %w", file,
                          base::Errorf("read standard input failed"));
      }
    } else {
      auto content = base::ReadFile(file);
      if (!content) {
        return base::Fail("msg send: --file %s: %w", file, content.error());
      }
      body = std::move(*content);
    }
    // An empty file or empty input is refused, so no empty message is sent.
    if (body.empty())
      return base::Fail("msg send: --file %s: body is empty", file);
    recipient = positional[0];
  } else {
    // Without --file the first two positionals are recipient and body; any further ones are
    // ignored.
    if (positional.size() < 2) {
      return base::Fail(
          "usage: kelvo msg send <to> \"<body>\" [--kind task], or <to> "
          "--file <path>");
    }
    recipient = positional[0];
    body = positional[1];
  }
  // The body is read before the config loads and before the address check, so input errors are
  // reported first.
  auto cfg = SessionConfig();
  if (!cfg) return base::Unexpected(cfg.error());
  // The address must resolve before sending, yet the message keeps the address as typed; the
  // resolved name is used only in the confirmation.
  auto resolved = requireAddressableRecipient(ctx, client, recipient);
  if (!resolved) return base::Unexpected(resolved.error());
  record::Message m;
  m.project = cfg->project;
  m.sender = SessionNameOrId(ctx, client, cfg->worker);
  m.recipient = recipient;
  m.body = body;
  m.kind = kind;
  // The client's errors already name their call ("send message: ..."), here
  // and in msg status and inbox; they are returned as they are.
  auto id = client.SendMessage(ctx, m);
  if (!id) return base::Unexpected(id.error());
  // When resolution changed the address, as when a role resolves to its holder, the line names
  // both.
  if (*resolved == recipient) {
    Out() << base::Sprintf("sent to %s (id %s)\n", recipient, *id);
  } else {
    Out() << base::Sprintf("sent to %s (addressed as %s) (id %s)\n", *resolved,
                           recipient, *id);
  }
  return FinishOutput();
}

base::Status CmdMsgShow(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo msg show <id>");
  const std::string& id = args[0];
  // The task list, fetched with both string arguments empty, is searched for this id, because
  // OpenMessage below POSTs and a task id must not reach it.
  auto tasks = client.ListTasks(ctx, "", "");
  // Without a completed lookup a task id cannot be ruled out, so the command refuses.
  if (!tasks) {
    return base::Fail(
        "refusing to open %s: the task lookup did not complete, so this id's "
        "kind is unknown and `msg show` POSTs.\n  task lookup: %v\nRetry, or "
        "use `kelvo task show %s` if it is a task.",
        id, tasks.error(), id);
  }
  for (const record::Task& t : *tasks) {
    // Ids match exactly, with no case folding.
    if (t.id != id) continue;
    return base::Fail(
        "%s is a TASK, not a message — refusing to open it, because `msg "
        "show` POSTs and would mark a message read.\n  type=%s status=%s "
        "project=%s\n  brief: %s\nUse `kelvo task show %s` to read it.",
        id, t.type, t.status, t.project, firstBriefLine(t.brief), id);
  }
  auto cfg = SessionConfig();
  if (!cfg) return base::Unexpected(cfg.error());
  std::string name = SessionNameOrId(ctx, client, cfg->worker);
  auto m = client.OpenMessage(ctx, id, name);
  // Reaching this point means no task had this id, so the error reports both lookups.
  if (!m) {
    return base::Fail(
        "%s resolves as neither a task nor a message.\n  task lookup:    "
        "completed, %d task(s) returned, none with that id\n  message "
        "lookup: %v",
        id, tasks->size(), m.error());
  }
  // A read_at of zero or less shows as unread before this open.
  std::string state = m->read_at > 0 ? "already read " + ago(m->read_at)
                                     : "unread before this open";
  Out() << base::Sprintf(
      "id       %s\nfrom     %s\nto       %s\nkind     %s\nsent     "
      "%s\ndelivered %s\nacked    %s\nstate    %s\n\n%s\n",
      m->id, m->sender, m->recipient, m->kind, ago(m->ts),
      AgoOrDash(m->delivered_at), m->acked ? "yes" : "no", state, m->body);
  return FinishOutput();
}

base::Status CmdMsgAck(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  // ack, read and unread differ only in the client call, the usage line and the confirmation
  // wording.
  return MessageMark(ctx, client, args, "usage: kelvo msg ack <id>",
                     &apiclient::Client::AckMessage, "acked %s (for %s)");
}

base::Status CmdMsgMarkRead(const base::Context& ctx, apiclient::Client& client,
                            const Args& args) {
  return MessageMark(ctx, client, args, "usage: kelvo msg read <id>",
                     &apiclient::Client::MarkReadMessage,
                     "marked %s read (for %s)");
}

base::Status CmdMsgUnread(const base::Context& ctx, apiclient::Client& client,
                          const Args& args) {
  return MessageMark(ctx, client, args, "usage: kelvo msg unread <id>",
                     &apiclient::Client::UnreadMessage,
                     "marked %s unread (for %s)");
}

base::Status CmdMsgStatus(const base::Context& ctx, apiclient::Client& client,
                          const Args& args) {
  if (args.empty()) return base::Fail("usage: kelvo msg status <id>");
  auto cfg = SessionConfig();
  if (!cfg) return base::Unexpected(cfg.error());
  std::string name = SessionNameOrId(ctx, client, cfg->worker);
  // The status call carries the session name as well as the id.
  auto st = client.MessageStatus(ctx, args[0], name);
  if (!st) return base::Unexpected(st.error());
  const record::Message& m = st->message;
  Out() << base::Sprintf("message %s  from %s  to %s  kind %s  sent %s\n", m.id,
                         m.sender, m.recipient, m.kind, ago(m.ts));
  // A message with no delivery rows prints the warning, yet the command still succeeds.
  if (st->deliveries.empty()) {
    Out() << "\n⛔ NO DELIVERY ROWS — this message was stored but delivered "
             "to nobody.\n";
    return FinishOutput();
  }
  // A delivery counts as read or acked when that time is positive.
  int read = 0, acked = 0;
  base::TabWriter tw(&Out());
  tw.Write("RECIPIENT\tDELIVERED\tREAD\tACKED\n");
  for (const record::MessageDelivery& d : st->deliveries) {
    if (d.read_at > 0) ++read;
    if (d.acked_at > 0) ++acked;
    tw.Printf("%s\t%s\t%s\t%s\n", CleanCell(d.recipient),
              AgoOrDash(d.delivered_at), AgoOrDash(d.read_at),
              d.acked_at > 0 ? "✓" : "—");
  }
  tw.Flush();
  // The first count is the number of delivery rows.
  Out() << base::Sprintf("\n%d delivered · %d read · %d acked\n",
                         st->deliveries.size(), read, acked);
  return FinishOutput();
}

base::Status CmdInbox(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  bool all = false;
  // "--all" anywhere sets the last Inbox argument to false; other words are ignored.
  for (const std::string& a : args) all = all || a == "--all";
  auto cfg = SessionConfig();
  if (!cfg) return base::Unexpected(cfg.error());
  std::string name = SessionNameOrId(ctx, client, cfg->worker);
  auto msgs = client.Inbox(ctx, cfg->project, name, !all);
  if (!msgs) return base::Unexpected(msgs.error());
  if (msgs->empty()) {
    Out() << "(no messages)\n";
    return FinishOutput();
  }
  base::TabWriter tw(&Out());
  tw.Write("ID\tFROM\tTO\tKIND\tACK\tWHEN\tBODY\n");
  for (const record::Message& m : *msgs) {
    // The body goes out as stored, line breaks included.
    tw.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\n", CleanCell(m.id),
              CleanCell(m.sender), CleanCell(m.recipient), CleanCell(m.kind),
              m.acked ? "✓" : "", ago(m.ts), m.body);
  }
  tw.Flush();
  return FinishOutput();
}

}  // namespace kelvo::cli

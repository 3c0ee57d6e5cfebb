// Directed messages: resolution of the recipient at send time, one
// delivery row per actual addressee, and the per-recipient read and
// acknowledgement marks.

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "presence/presence.h"
#include "store/store.h"
#include "store/ttl_text.h"

namespace kelvo::store {

namespace {

// The recipient that means every live worker. It is stored as-is in messages.recipient, while the
// delivery rows carry the real names.
constexpr std::string_view kAll = "all";

// Liveness here is read from status alone; the age of the heartbeat is not consulted.
bool IsLiveStatus(std::string_view status) { return status == "idle" || status == "working"; }

// Bare names used before "host:role" addresses existed, and the address
// that receives their mail now. Specific to one fleet; this one has none.
const Store::LegacyAliases& legacyRecipientAliases() {
  // Allocated once and never freed, so the reference stays valid through static destruction. It is
  // value-initialised with no entries, so the one-argument BackfillLegacyDeliveries adds nothing.
  static const Store::LegacyAliases* const kAliases = new Store::LegacyAliases();
  return *kAliases;
}

// The message columns of a row that starts with them, acked, delivery and
// read times after.
constexpr std::string_view kMessageColumns =
    "m.id, m.project, m.sender, m.recipient, m.body, m.kind, m.ts";

// Reads the seven kMessageColumns in order, so every caller's SELECT must begin with them.
record::Message ScanMessage(const sqlite::Row& r) {
  record::Message m;
  m.id = r[0].AsText();
  m.project = r[1].AsText();
  m.sender = r[2].AsText();
  m.recipient = r[3].AsText();
  m.body = r[4].AsText();
  m.kind = r[5].AsText();
  m.ts = r[6].AsInt();
  return m;
}

// ScanMessage plus the recipient's columns: ack time, delivery time, read
// time.
record::Message ScanDelivered(const sqlite::Row& r) {
  record::Message m = ScanMessage(r);
  // acked is true when the joined ack time is positive; the queries turn a missing ack row into 0
  // with COALESCE.
  m.acked = r[7].AsInt() > 0;
  m.delivered_at = r[8].AsInt();
  m.read_at = r[9].AsInt();
  return m;
}

}  // namespace

// Example: alice (role lead, heartbeat 100) and then bob (role lead, heartbeat 200) give lead to
// bob. If bob's heartbeat were also 100, alice, who comes first in the list, would keep the role.
// The live set is built in a separate pass over every named worker, whatever its role.
Store::presenceViews Store::roleStaffing(const std::vector<record::Worker>& workers) {
  presenceViews v;
  // A role goes to the holder with the strictly latest heartbeat; on a tie
  // the name that sorts first keeps it. Liveness plays no part.
  std::map<std::string, int64_t, std::less<>> holder_heartbeat;
  for (const record::Worker& w : workers) {
    if (w.name.empty()) continue;
    auto role = w.metadata.find("role");
    if (role == w.metadata.end() || role->second.empty()) continue;
    auto held = holder_heartbeat.find(role->second);
    // The check is <=, so an equal heartbeat never displaces the holder already recorded.
    if (held != holder_heartbeat.end() && w.last_heartbeat <= held->second) continue;
    holder_heartbeat[role->second] = w.last_heartbeat;
    v.staffing[role->second] = w.name;
  }
  for (const record::Worker& w : workers) {
    if (!w.name.empty() && IsLiveStatus(w.status)) v.live.insert(w.name);
  }
  return v;
}

void Store::touchSenderLiveness(const base::Context& ctx, std::string_view sender) {
  if (sender.empty()) return;
  // A session that only talks still counts as alive. Best effort: a
  // failure here must not cost the message.
  (void)Exec(ctx, "UPDATE workers SET last_heartbeat = ? WHERE name = ?", unixNow(), sender);
}

// Only ErrRoleUnheld gets a detailed message. For a worker registered under the name, it says
// whether the last heartbeat is older than the stale TTL or the status is not live. Example: a 60s
// TTL and a heartbeat 200s ago give the OFFLINE text. A failed TTL read, a TTL of 0 or a heartbeat
// of 0 give the status text.
base::Error Store::explainUnresolved(const base::Context& ctx,
                                     const std::vector<record::Worker>& workers,
                                     std::string_view name, std::string_view role,
                                     const base::Error& err) {
  if (!base::Is(err, presence::ErrRoleUnheld)) return err;
  auto ttl = WorkerStaleTTL(ctx);
  const int64_t now = unixNow();
  for (const record::Worker& w : workers) {
    if (w.name != name) continue;
    const int64_t ago = now - w.last_heartbeat;
    if (ttl && ttl->count() > 0 && w.last_heartbeat > 0 && ttl->count() < ago) {
      return base::Errorf(
          "%w: %q is registered but has derived OFFLINE (last heartbeat %ds ago, older than "
          "the %s stale TTL), so it left the live set and no session holds role %q",
          err, name, ago, TTLText(*ttl), role);
    }
    return base::Errorf(
        "%w: %q is registered with status %q, which is not live, so no session holds role %q",
        err, name, w.status, role);
  }
  // No worker has that name, so the original error is returned unchanged.
  return err;
}

// Handles two forms: a non-empty bare name with no colon, and anything else, which goes to
// ParseAddress as host:role. An empty r therefore reaches ParseAddress.
base::Result<std::string> Store::resolveRecipient(const base::Context& ctx, std::string_view r) {
  auto workers = ListWorkers(ctx);
  if (!workers) return base::Fail("send message: resolve %q: %w", r, workers.error());
  const presenceViews views = roleStaffing(*workers);

  if (!r.empty() && r.find(':') == std::string_view::npos) {
    // An exact worker name wins over a role of the same name, live or not.
    for (const record::Worker& w : *workers) {
      if (w.name == r) return std::string(r);
    }
    // Next comes a role held under roleStaffing, which picks by heartbeat and does not filter by
    // liveness.
    if (auto it = views.staffing.find(r); it != views.staffing.end() && !it->second.empty()) {
      return it->second;
    }
    // For a bare name, the same text is passed as both the name and the role.
    return base::Fail("send message to %q: %w", r,
                      explainUnresolved(ctx, *workers, r, r, presence::ErrRoleUnheld));
  }

  auto parsed = presence::ParseAddress(r);
  if (!parsed) return base::Fail("send message: %w", parsed.error());
  const auto& [host, role] = *parsed;
  // Resolve gets both the role holders and the live names, so the result can depend on liveness
  // for this form.
  auto name = presence::Resolve(host, role, views.staffing, views.live);
  if (!name) {
    return base::Fail("send message to %q: %w", r,
                      explainUnresolved(ctx, *workers, r, role, name.error()));
  }
  return *name;
}

base::Result<std::string> Store::SendMessage(const base::Context& ctx,
                                             const record::Message& msg) {
  // A caller-supplied id is kept, so a resend with the same id reuses it.
  const std::string id = msg.id.empty() ? genID() : msg.id;
  touchSenderLiveness(ctx, msg.sender);

  // "all" skips resolution and stays literal in the message row.
  std::string recipient(kAll);
  if (msg.recipient != kAll) {
    auto resolved = resolveRecipient(ctx, msg.recipient);
    if (!resolved) return base::Unexpected(resolved.error());
    recipient = *std::move(resolved);
  }
  const int64_t now = unixNow();

  // The addressees are fixed before anything is written, so the message,
  // its deliveries and its event go in together or not at all.
  std::vector<std::string> addressees;
  // The fan-out reaches only workers live at send time; a worker that comes alive later gets no
  // delivery row for this message.
  if (recipient == kAll) {
    auto workers = ListWorkers(ctx);
    if (!workers) return base::Fail("send message: fan out %q: %w", recipient, workers.error());
    const presenceViews views = roleStaffing(*workers);
    addressees.assign(views.live.begin(), views.live.end());  // by name
  } else if (!recipient.empty()) {
    addressees.push_back(recipient);
  }

  auto tx = BeginTx(ctx);
  if (!tx) return base::Fail("send message: %w", tx.error());
  auto ins = tx->Exec(
      "INSERT INTO messages (id, project, sender, recipient, body, kind, ts) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      id, msg.project.empty() ? std::string_view("default") : std::string_view(msg.project),
      msg.sender, recipient, msg.body,
      msg.kind.empty() ? std::string_view("msg") : std::string_view(msg.kind), now);
  if (!ins) return base::Fail("send message: %w", ins.error());
  for (const std::string& to : addressees) {
    auto d = tx->Exec(
        "INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts) VALUES (?, ?, ?)", id,
        to, now);
    if (!d) return base::Fail("send message: fan out %q: %w", recipient, d.error());
  }
  // The event records the resolved recipient, or "all", with an empty task id.
  if (auto st = appendEventTx(*tx, record::kEventMessageSent, "", msg.sender, recipient); !st) {
    return base::Fail("send message event: %w", st.error());
  }
  if (auto st = tx->Commit(); !st) return base::Fail("send message: commit: %w", st.error());
  return id;
}

// With no recipient, every message is listed without delivery columns, and asking for unacked
// messages gives an empty list. With a recipient, only messages that have a delivery row for it
// are listed, newest first.
base::Result<std::vector<record::Message>> Store::Inbox(const base::Context& ctx,
                                                        std::string_view /*project*/,
                                                        std::string_view recipient,
                                                        bool unacked_only) {
  std::vector<record::Message> out;
  if (recipient.empty()) {
    if (unacked_only) return out;
    auto rows = Query(ctx, base::Sprintf("SELECT %s FROM messages m ORDER BY m.ts DESC",
                                         kMessageColumns));
    if (!rows) return base::Fail("inbox: %w", rows.error());
    out.reserve(rows->size());
    for (const sqlite::Row& r : *rows) out.push_back(ScanMessage(r));
    return out;
  }
  std::string sql = base::Sprintf(
      "SELECT %s, COALESCE(a.ts, 0), d.ts, d.read_at FROM messages m "
      "JOIN message_delivery d ON d.message_id = m.id AND d.recipient = ? "
      "LEFT JOIN message_ack a ON a.message_id = m.id AND a.recipient = d.recipient",
      kMessageColumns);
  // The LEFT JOIN leaves a.message_id NULL exactly when this recipient has no ack.
  if (unacked_only) sql += " WHERE a.message_id IS NULL";
  sql += " ORDER BY m.ts DESC";
  auto rows = Query(ctx, sql, recipient);
  if (!rows) return base::Fail("inbox: %w", rows.error());
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(ScanDelivered(r));
  return out;
}

// The ack time stored is the message's own ts, not the time of the ack.
base::Status Store::AckMessage(const base::Context& ctx, std::string_view id,
                               std::string_view recipient) {
  // Selected through the delivery row, so a message that never reached the
  // recipient gains no acknowledgement.
  auto ins = Exec(ctx,
                  "INSERT OR IGNORE INTO message_ack (message_id, recipient, ts) "
                  "SELECT m.id, d.recipient, m.ts FROM messages m "
                  "JOIN message_delivery d ON d.message_id = m.id AND d.recipient = ? "
                  "WHERE m.id = ?",
                  recipient, id);
  if (!ins) return base::Fail("ack message: %w", ins.error());
  // No row inserted means either the message was already acked or it was never delivered. The
  // count tells the two apart, so acking twice succeeds.
  if (ins->rows_affected > 0) return base::Ok();
  auto n = QueryRow(ctx, "SELECT COUNT(*) FROM message_ack WHERE message_id = ? AND recipient = ?",
                    id, recipient);
  if (!n) return base::Fail("ack message: %w", n.error());
  if ((*n)[0].AsInt() > 0) return base::Ok();
  return base::Fail("ack message %q for %s: %w", id, recipient, ErrNoRows);
}

// The row is read before SetRead, so the returned read_at is the value before this open: 0 the
// first time.
base::Result<record::Message> Store::OpenMessage(const base::Context& ctx, std::string_view id,
                                                 std::string_view recipient) {
  auto row = QueryRow(
      ctx,
      base::Sprintf(
          "SELECT %s, COALESCE(a.ts, 0), d.ts, d.read_at FROM messages m "
          "JOIN message_delivery d ON d.message_id = m.id AND d.recipient = ? "
          "LEFT JOIN message_ack a ON a.message_id = m.id AND a.recipient = d.recipient "
          "WHERE m.id = ?",
          kMessageColumns),
      recipient, id);
  if (!row) {
    if (IsNotFound(row.error())) {
      return base::Fail("message %q was not delivered to %s: %w", id, recipient, row.error());
    }
    return base::Fail("open message: %w", row.error());
  }
  record::Message m = ScanDelivered(*row);
  if (auto st = SetRead(ctx, id, recipient); !st) {
    return base::Fail("open message: mark read: %w", st.error());
  }
  return m;
}

// Only a read_at of 0 is overwritten, so the first read time is kept.
base::Status Store::SetRead(const base::Context& ctx, std::string_view id,
                            std::string_view recipient) {
  auto up = Exec(ctx,
                 "UPDATE message_delivery SET read_at = ? "
                 "WHERE message_id = ? AND recipient = ? AND read_at = 0",
                 unixNow(), id, recipient);
  if (!up) return base::Fail("set read: %w", up.error());
  if (up->rows_affected > 0) return base::Ok();
  // No row changed, so the count separates a message already read, which succeeds, from a missing
  // delivery, which returns ErrNoRows.
  auto n = QueryRow(ctx,
                    "SELECT COUNT(*) FROM message_delivery WHERE message_id = ? AND recipient = ?",
                    id, recipient);
  if (!n) return base::Fail("set read: %w", n.error());
  if ((*n)[0].AsInt() > 0) return base::Ok();  // read already; the first time stays
  return base::Fail("set read for message %q and recipient %s: %w", id, recipient, ErrNoRows);
}

// Resets read_at to 0 so that the next SetRead stamps a new time. No matching delivery row gives
// ErrNoRows.
base::Status Store::ClearRead(const base::Context& ctx, std::string_view id,
                              std::string_view recipient) {
  auto up = Exec(ctx,
                 "UPDATE message_delivery SET read_at = 0 WHERE message_id = ? AND recipient = ?",
                 id, recipient);
  if (!up) return base::Fail("clear read: %w", up.error());
  if (up->rows_affected > 0) return base::Ok();
  return base::Fail("clear read for message %q and recipient %s: %w", id, recipient, ErrNoRows);
}

// The message row is read first, so an unknown id reports not-found before the sender check. Only
// the sender may see the deliveries, and an empty asker is refused.
base::Result<record::MessageStatus> Store::MessageStatus(const base::Context& ctx,
                                                         std::string_view id,
                                                         std::string_view asker) {
  auto row = QueryRow(ctx, base::Sprintf("SELECT %s FROM messages m WHERE m.id = ?",
                                         kMessageColumns),
                      id);
  if (!row) {
    if (IsNotFound(row.error())) return base::Fail("message %q: %w", id, row.error());
    return base::Fail("message status: %w", row.error());
  }
  record::MessageStatus status;
  status.message = ScanMessage(*row);
  if (asker.empty()) {
    return base::Fail("message status for %q: no sender given: %w", id,
                      record::ErrMessageSentByAnother);
  }
  if (asker != status.message.sender) {
    return base::Fail("message %q was sent by %s, not %s: %w", id, status.message.sender, asker,
                      record::ErrMessageSentByAnother);
  }
  auto rows = Query(ctx,
                    "SELECT d.recipient, d.ts, d.read_at, COALESCE(a.ts, 0) "
                    "FROM message_delivery d LEFT JOIN message_ack a "
                    "ON a.message_id = d.message_id AND a.recipient = d.recipient "
                    "WHERE d.message_id = ? ORDER BY d.recipient",
                    id);
  if (!rows) return base::Fail("message status deliveries: %w", rows.error());
  status.deliveries.reserve(rows->size());
  for (const sqlite::Row& r : *rows) {
    // Per delivery: recipient, delivery time, read time (0 if unread) and ack time (0 if unacked).
    status.deliveries.push_back({r[0].AsText(), r[1].AsInt(), r[2].AsInt(), r[3].AsInt()});
  }
  return status;
}

base::Result<int64_t> Store::BackfillLegacyDeliveries(const base::Context& ctx) {
  return BackfillLegacyDeliveries(ctx, legacyRecipientAliases());
}

// For each pair, copies a delivery row under the address for every message stored with the legacy
// name as recipient.
base::Result<int64_t> Store::BackfillLegacyDeliveries(const base::Context& ctx,
                                                      const LegacyAliases& aliases) {
  // The same row the open-time back-fill writes for a named recipient
  // (message ts, NULL read as 0), under the address instead of the name.
  int64_t added = 0;
  for (const auto& [legacy, address] : aliases) {
    auto r = Exec(ctx,
                  "INSERT OR IGNORE INTO message_delivery (message_id, recipient, ts) "
                  "SELECT id, ?, COALESCE(ts, 0) FROM messages WHERE recipient = ?",
                  address, legacy);
    if (!r) {
      // Rows added before stay; the next start repeats the pass.
      return base::Fail("backfill %q -> %q: %w", legacy, address, r.error());
    }
    // Counts only rows actually inserted, so rows that already existed add 0.
    added += r->rows_affected;
  }
  return added;
}

// Counts, for the worker holding the role (latest heartbeat, live or not), the messages in the
// project strictly newer than since that were delivered to it and not acked by it. Example: since
// 100 with messages at ts 100 and 150, both unacked, gives 1.
base::Result<int64_t> Store::UnackedSince(const base::Context& ctx, std::string_view project,
                                          std::string_view role, int64_t since) {
  auto workers = ListWorkers(ctx);
  if (!workers) return base::Fail("unacked since: %w", workers.error());
  const presenceViews views = roleStaffing(*workers);
  auto it = views.staffing.find(role);
  // An unstaffed role is an error rather than a count of 0.
  if (it == views.staffing.end() || it->second.empty()) {
    return base::Fail("unacked since: role %q is not staffed by any worker", role);
  }
  const std::string& holder = it->second;
  auto row = QueryRow(ctx,
                      "SELECT COUNT(*) FROM messages m "
                      "JOIN message_delivery d ON d.message_id = m.id AND d.recipient = ? "
                      "WHERE m.project = ? AND m.ts > ? AND NOT EXISTS ("
                      "SELECT 1 FROM message_ack a WHERE a.message_id = m.id AND a.recipient = ?)",
                      holder, project, since, holder);
  if (!row) return base::Fail("unacked since: %w", row.error());
  return (*row)[0].AsInt();
}

}  // namespace kelvo::store

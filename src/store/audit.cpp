// The hash-chained audit log: appends under audit_mu_, filtered queries and
// verification of the whole chain.

#include <mutex>

#include "base/crypto.h"
#include "base/format.h"
#include "store/store.h"

namespace kelvo::store {

namespace {

constexpr int kDefaultAuditLimit = 100;

constexpr char kAuditColumns[] =
    "id, ts, actor, action, target, status, project, prev_hash, hash";

// SHA-256 (lower-case hex) of the previous hash and the entry's ts, actor,
// action, target, status and project, one per line, fields unescaped, no
// line feed at the end.
std::string auditRowHash(std::string_view prev_hash,
                         const record::AuditEntry& e) {
  std::string text;
  text.reserve(prev_hash.size() + e.actor.size() + e.action.size() +
               e.target.size() + e.project.size() + 48);
  text.append(prev_hash).append("\n");
  text.append(std::to_string(e.ts)).append("\n");
  text.append(e.actor).append("\n");
  text.append(e.action).append("\n");
  text.append(e.target).append("\n");
  text.append(std::to_string(e.status)).append("\n");
  text.append(e.project);
  return base::Sha256Hex(text);
}

record::AuditEntry scanAudit(const sqlite::Row& r) {
  record::AuditEntry e;
  e.id = r[0].AsInt();
  e.ts = r[1].AsInt();
  e.actor = r[2].AsText();
  e.action = r[3].AsText();
  e.target = r[4].AsText();
  e.status = static_cast<int>(r[5].AsInt());
  e.project = r[6].AsText();
  e.prev_hash = r[7].AsText();
  e.hash = r[8].AsText();
  return e;
}

}  // namespace

base::Status Store::AppendAudit(const base::Context& ctx,
                                record::AuditEntry entry) {
  if (entry.ts == 0) entry.ts = unixNow();
  std::lock_guard<std::mutex> lock(audit_mu_);
  // Only an empty log starts a chain here: any other failure to read the
  // newest hash fails the append, since a fresh chain in the middle of the
  // log would hide whatever came before it from verification.
  std::string prev;
  auto newest =
      QueryRow(ctx, "SELECT hash FROM audit_log ORDER BY id DESC LIMIT 1");
  if (newest) {
    prev = (*newest)[0].AsText();
  } else if (!IsNotFound(newest.error())) {
    return base::Fail("append audit: read newest hash: %w", newest.error());
  }
  const std::string hash = auditRowHash(prev, entry);
  auto r = Exec(ctx,
                "INSERT INTO audit_log (ts, actor, action, target, status, "
                "project, prev_hash, "
                "hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                entry.ts, entry.actor, entry.action, entry.target, entry.status,
                entry.project, prev, hash);
  if (!r) return base::Fail("append audit: %w", r.error());
  return base::Ok();
}

base::Result<std::vector<record::AuditEntry>> Store::QueryAudit(
    const base::Context& ctx, const record::AuditFilter& filter) {
  std::string sql =
      std::string("SELECT ") + kAuditColumns + " FROM audit_log WHERE 1 = 1";
  std::vector<sqlite::Arg> args;
  if (!filter.actor.empty()) {
    sql += " AND actor = ?";
    args.emplace_back(filter.actor);
  }
  if (!filter.action.empty()) {
    sql += " AND action = ?";
    args.emplace_back(filter.action);
  }
  if (filter.since > 0) {
    sql += " AND ts >= ?";
    args.emplace_back(filter.since);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.emplace_back(filter.limit > 0 ? filter.limit : kDefaultAuditLimit);
  auto rows = QueryArgs(ctx, sql, sqlite::Args(args));
  if (!rows) return base::Fail("query audit: %w", rows.error());
  std::vector<record::AuditEntry> out;
  out.reserve(rows->size());
  for (const sqlite::Row& r : *rows) out.push_back(scanAudit(r));
  return out;
}

base::Result<std::vector<record::AuditEntry>> Store::ListAudit(
    const base::Context& ctx, int limit) {
  record::AuditFilter filter;
  filter.limit = limit;
  return QueryAudit(ctx, filter);
}

base::Result<record::AuditVerification> Store::VerifyAudit(
    const base::Context& ctx) {
  auto rows = Query(ctx, std::string("SELECT ") + kAuditColumns +
                             " FROM audit_log ORDER BY id");
  if (!rows) return base::Fail("verify audit: %w", rows.error());
  record::AuditVerification v;
  std::string running;
  for (const sqlite::Row& r : *rows) {
    record::AuditEntry e = scanAudit(r);
    if (e.hash.empty()) {
      ++v.legacy;
      running.clear();
      continue;
    }
    ++v.entries;
    if (!base::ConstantTimeEqual(e.prev_hash, running) ||
        !base::ConstantTimeEqual(e.hash, auditRowHash(running, e))) {
      v.broken_at = e.id;
      return v;
    }
    running = std::move(e.hash);
  }
  v.ok = true;
  return v;
}

}  // namespace kelvo::store

// The audit log read back by administrators: a filtered listing, a check of
// the hash chain and an export as a JSON or CSV attachment.
#include <charconv>
#include <cstdint>

#include "api/reply.h"
#include "api/routes.h"
#include "api/server.h"
#include "record/audit.h"

namespace kelvo::api {
namespace {

// The listing returns 100 rows when "limit" is absent, not a positive integer or not a number at
// all.
constexpr int kDefaultAuditLimit = 100;
// Exports never return fewer rows than this, whatever "limit" asks for.
constexpr int kMinExportLimit = 100000;

// Accepts a whole decimal string only: one leading "+" is dropped because std::from_chars does not
// take it, and trailing text or an empty string fails, so "+5" gives 5, "5x" fails and "+" fails.
template <typename T>
bool ParseInt(std::string_view text, T* out) {
  if (text.starts_with('+')) text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

record::AuditFilter AuditFilterFrom(const net::ServerRequest& r) {
  record::AuditFilter f;
  f.actor = std::string(r.QueryValue("actor"));
  f.action = std::string(r.QueryValue("action"));
  f.limit = kDefaultAuditLimit;
  // A "-5" parses but fails the positive check, so it and "0" both keep the default of 100.
  if (int limit = 0; ParseInt(r.QueryValue("limit"), &limit) && limit > 0) f.limit = limit;
  // An unparsable "since" leaves the filter's own default in place, so "?since=abc" filters
  // nothing.
  if (int64_t since = 0; ParseInt(r.QueryValue("since"), &since)) f.since = since;
  return f;
}

base::OrderedJson EntriesJSON(const std::vector<record::AuditEntry>& entries) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::AuditEntry& e : entries) list.push_back(record::ToJson(e));
  return list;
}

void ListAudit(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto entries = s.Store(r).QueryAudit(r.context(), AuditFilterFrom(r));
  if (!entries) {
    net::WriteError(w, 500, entries.error().text());
    return;
  }
  WriteJSON(w, 200, EntriesJSON(*entries));
}

void VerifyAudit(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  auto verification = s.Store(r).VerifyAudit(r.context());
  if (!verification) {
    net::WriteError(w, 500, verification.error().text());
    return;
  }
  WriteJSON(w, 200, record::ToJson(*verification));
}

void ExportAudit(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  record::AuditFilter f = AuditFilterFrom(r);
  // A larger limit is kept as it is; "?limit=5" is raised to 100000.
  if (f.limit < kMinExportLimit) f.limit = kMinExportLimit;
  auto entries = s.Store(r).QueryAudit(r.context(), f);
  if (!entries) {
    net::WriteError(w, 500, entries.error().text());
    return;
  }
  // The comparison is case-sensitive, so "format=CSV" gets the JSON attachment.
  if (r.QueryValue("format") == "csv") {
    w.header().Set("Content-Type", "text/csv");
    w.header().Set("Content-Disposition", "attachment; filename=\"audit.csv\"");
    // The headers are set before WriteHeader, which sends them with the status.
    w.WriteHeader(200);
    (void)w.Write(record::AuditCSV(*entries));
    return;
  }
  w.header().Set("Content-Disposition", "attachment; filename=\"audit.json\"");
  WriteJSON(w, 200, EntriesJSON(*entries));
}

}  // namespace

void RegisterAuditRoutes(RouteTable& t) {
  t.Handle("GET /audit", ListAudit);
  t.Handle("GET /audit/verify", VerifyAudit);
  t.Handle("GET /audit/export", ExportAudit);
}

}  // namespace kelvo::api

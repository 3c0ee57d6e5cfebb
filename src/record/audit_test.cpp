/*
 * Pins the exact text of AuditCSV and of the JSON forms of the audit and account records. Entry
 * fills every AuditEntry field positionally, so each case reads as one row. Tests compare whole
 * strings from base::DumpJson, which fixes key order and the omission rules, then parse them back
 * with base::ParseJson and FromJson to check the round trip.
 */
#include "record/audit.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "record/account.h"

namespace kelvo::record {
namespace {

AuditEntry Entry(int64_t id, int64_t ts, std::string actor, std::string action,
                 std::string target, int status, std::string project,
                 std::string prev_hash, std::string hash) {
  AuditEntry e;
  e.id = id;
  e.ts = ts;
  e.actor = std::move(actor);
  e.action = std::move(action);
  e.target = std::move(target);
  e.status = status;
  e.project = std::move(project);
  e.prev_hash = std::move(prev_hash);
  e.hash = std::move(hash);
  return e;
}

TEST(AuditCSVTest, Quoting) {
  // An empty list still yields the header line with its line feed.
  EXPECT_EQ(AuditCSV({}), "id,ts,actor,action,target,status,project,hash\n");
  struct Case {
    std::string target, want;
  };
  // Only the target field varies between cases, so the expected line is the fixed prefix, the
  // quoted form and the fixed suffix. The negative ts shows numbers are written with their sign
  // and never quoted.
  const Case cases[] = {
      {"/tasks", "/tasks"},
      {"/a,b", "\"/a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere",
       "\"cr\rhere\""},  // a bare CR would end the row for many readers
      {"", ""},
  };
  for (const auto& c : cases) {
    AuditEntry e =
        Entry(7, -3, "admin", "POST", c.target, 201, "p", "prev", "h");
    std::string want =
        "id,ts,actor,action,target,status,project,hash\n7,-3,admin,POST,";
    want.append(c.want).append(",201,p,h\n");
    EXPECT_EQ(AuditCSV({e}), want) << c.target;
  }
  AuditEntry a = Entry(1, 0, "x,y", "", "", 0, "", "", "");
  AuditEntry b = Entry(2, 0, "", "", "", 0, "q\"", "", "h2");
  // Rows come out in the order given, b before a, not sorted by id. Empty fields leave adjacent
  // commas, and prev_hash never appears.
  EXPECT_EQ(AuditCSV({b, a}),
            "id,ts,actor,action,target,status,project,hash\n"
            "2,0,,,,0,\"q\"\"\",h2\n"
            "1,0,\"x,y\",,,0,,\n");
}

TEST(AuditJsonTest, EmptyHashesAndZeroCountsAreLeftOut) {
  // A legacy row has both hashes empty, so its JSON ends after project, which is still written
  // though empty.
  AuditEntry legacy = Entry(3, 9, "a", "PUT", "/t", 204, "", "", "");
  EXPECT_EQ(
      base::DumpJson(ToJson(legacy)),
      R"({"id":3,"ts":9,"actor":"a","action":"PUT","target":"/t","status":204,)"
      R"("project":""})");
  AuditEntry chained = Entry(3, 9, "a", "PUT", "/t", 204, "", "p", "h");
  const std::string text = base::DumpJson(ToJson(chained));
  // Only the adjacent pair is searched, since the rest of the text matches the legacy form.
  EXPECT_NE(text.find(R"("prevHash":"p","hash":"h")"), std::string::npos)
      << text;
  AuditEntry back;
  auto parsed = base::ParseJson(text);
  ASSERT_TRUE(parsed.has_value());
  // The status from FromJson is tested as a boolean. The round trip must keep prev_hash and the
  // status number.
  ASSERT_TRUE(FromJson(*parsed, &back));
  EXPECT_EQ(back.prev_hash, "p");
  EXPECT_EQ(back.status, 204);

  AuditVerification ok;
  ok.ok = true;
  // Zero entries are still written, while legacy and brokenAt at 0 are left out.
  EXPECT_EQ(base::DumpJson(ToJson(ok)), R"({"ok":true,"entries":0})");
  AuditVerification broken;
  broken.entries = 4;
  broken.legacy = 2;
  broken.broken_at = 9;
  EXPECT_EQ(base::DumpJson(ToJson(broken)),
            R"({"ok":false,"entries":4,"legacy":2,"brokenAt":9})");
}

TEST(AccountJsonTest, KeysAndRoundTrip) {
  Account a;
  a.id = "0123456789abcdef";
  a.username = "ada";
  a.display_name = "Ada";
  a.role = "admin";
  a.created = 5;
  a.disabled = true;
  const std::string text = base::DumpJson(ToJson(a));
  // The project is empty yet still written, unlike an empty hash on an audit entry.
  EXPECT_EQ(
      text,
      R"({"id":"0123456789abcdef","username":"ada","displayName":"Ada","role":"admin",)"
      R"("project":"","created":5,"disabled":true})");
  Account back;
  ASSERT_TRUE(FromJson(*base::ParseJson(text), &back));
  EXPECT_EQ(back.display_name, "Ada");
  EXPECT_TRUE(back.disabled);

  Principal p;
  p.id = "t";
  p.name = "ada";
  p.role = "user";
  p.expires = 28800;
  p.account = "a1";
  // An empty project is written here too, and expires appears as a plain number of seconds.
  EXPECT_EQ(
      base::DumpJson(ToJson(p)),
      R"({"id":"t","name":"ada","role":"user","project":"","expires":28800,"account":"a1"})");
  TokenInfo t;
  t.id = "t";
  t.name = "ci";
  t.role = "runner";
  t.created = 1;
  t.revoked = true;
  EXPECT_EQ(
      base::DumpJson(ToJson(t)),
      R"({"id":"t","name":"ci","role":"runner","project":"","created":1,"revoked":true})");
  TokenInfo t_back;
  // Round-trips through text, so revoked must survive both dumping and parsing.
  ASSERT_TRUE(FromJson(*base::ParseJson(base::DumpJson(ToJson(t))), &t_back));
  EXPECT_TRUE(t_back.revoked);
}

}  // namespace
}  // namespace kelvo::record

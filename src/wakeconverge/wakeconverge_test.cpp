#include "wakeconverge/wakeconverge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "base/json.h"

namespace kelvo::wakeconverge {
namespace {

namespace fs = std::filesystem;

// A made-up payload of the five names, so shipped-version rules can be
// tested with texts of our choosing.
rolewake::File MakeFile(std::string name, rolewake::Dir dir, std::string base,
                        mode_t mode, std::string data) {
  rolewake::File f;
  f.Name = std::move(name);
  f.Dir = dir;
  f.Base = std::move(base);
  f.Mode = mode;
  f.Data = std::move(data);
  return f;
}

std::vector<rolewake::File> Build(std::string_view tag) {
  std::string t(tag);
  return {
      MakeFile("role-wake-tick.sh", rolewake::kBinDir, "role-wake-tick.sh",
               0755, "#!/usr/bin/env bash\necho tick " + t + "\n"),
      MakeFile("role-wake.sh", rolewake::kBinDir, "role-wake.sh", 0755,
               "#!/usr/bin/env bash\necho check " + t + "\n"),
      MakeFile("systemd/role-wake.service", rolewake::kUnitDir,
               "role-wake.service", 0644, "# service " + t + "\n[Service]\n"),
      MakeFile("systemd/role-wake.timer", rolewake::kUnitDir, "role-wake.timer",
               0644, "# timer " + t + "\n[Timer]\n"),
      MakeFile("wake-role.sh", rolewake::kBinDir, "wake-role.sh", 0755,
               "#!/usr/bin/env bash\necho wake " + t + "\n"),
  };
}

class ConvergeTest : public ::testing::Test {
 protected:
  ConvergeTest() {
    std::string tmpl = ::testing::TempDir() + "kelvo-wakeconverge-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    fs::create_directories(home_ + "/.local/bin");
    fs::create_directories(home_ + "/.config/systemd/user");
  }
  ~ConvergeTest() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  ConvergeOptions Opts(std::string_view version = "2000-abc",
                       std::string_view tag = "current") {
    ConvergeOptions o = DefaultOptions(home_, version);
    o.files = Build(tag);
    o.known_prior = [this](std::string_view name, std::string_view digest) {
      auto it = prior_.find(std::string(name));
      return it != prior_.end() &&
             std::find(it->second.begin(), it->second.end(), digest) !=
                 it->second.end();
    };
    o.clock = [this] { return now_; };
    return o;
  }

  std::string PathOf(std::string_view name) {
    for (const auto& f : Build("x")) {
      if (f.Name == name) return destOf(Opts(), f);
    }
    ADD_FAILURE() << "no file " << name;
    return "";
  }
  void Put(std::string_view name, std::string_view text) {
    ASSERT_TRUE(base::WriteFile(PathOf(name), text, 0644));
  }
  // Every payload file on disk holding `text_of(file)`.
  void PutAll(std::string_view tag, std::string_view version) {
    for (const auto& f : Build(tag)) Put(f.Name, stamp(f.Data, version));
  }
  std::string Read(const std::string& path) {
    auto r = base::ReadFile(path);
    return r ? *r : "<" + r.error().text() + ">";
  }
  mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  std::vector<Result> Run(const ConvergeOptions& o, bool want_ok = true) {
    std::vector<Result> results;
    auto st = Converge(o, &results);
    EXPECT_EQ(st.has_value(), want_ok) << (st ? "" : st.error().text());
    return results;
  }
  std::string ReceiptPath() { return Opts().receipt_path; }

  std::string home_;
  base::SystemTime now_ =
      base::FromUnix(1765800000) + std::chrono::nanoseconds(123456000);
  std::map<std::string, std::vector<std::string>> prior_;
};

std::vector<Outcome> Outcomes(const std::vector<Result>& rs) {
  std::vector<Outcome> out;
  for (const auto& r : rs) out.push_back(r.Outcome);
  return out;
}

TEST_F(ConvergeTest, SeatWithoutPayloadIsAbsentAndStillGetsAReceipt) {
  auto rs = Run(Opts());
  ASSERT_EQ(rs.size(), 5u);
  for (const auto& r : rs) {
    EXPECT_EQ(r.Outcome, kAbsent) << r.Name;
    EXPECT_EQ(r.Detail,
              "not present on this seat — role-wake is not installed here, and "
              "a converge does not install it");
    EXPECT_FALSE(fs::exists(r.Path)) << "a converge never creates a file";
  }
  auto receipt = base::ParseJson(Read(ReceiptPath()));
  ASSERT_TRUE(receipt) << Read(ReceiptPath());
  EXPECT_EQ((*receipt)["version"], "2000-abc");
  EXPECT_TRUE((*receipt)["files"].is_object());
  EXPECT_TRUE((*receipt)["files"].empty());
  EXPECT_EQ(ModeOf(ReceiptPath()), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/.local/state/kelvo"), 0700u);
}

TEST_F(ConvergeTest, TableOverOnDiskStates) {
  prior_["role-wake.sh"] = {
      rolewake::SHA256("#!/usr/bin/env bash\nold check\n")};
  auto files = Build("current");
  // tick: exactly the stamped text, no receipt: up to date.
  Put("role-wake-tick.sh", stamp(files[0].Data, "2000-abc"));
  // check: a shipped prior text under an older stamp: rewritten.
  Put("role-wake.sh", stamp("#!/usr/bin/env bash\nold check\n", "1500-old"));
  // service: the current source under an older stamp: rewritten.
  Put("systemd/role-wake.service", stamp(files[2].Data, "1999-zzz"));
  // timer: edited by hand.
  Put("systemd/role-wake.timer",
      "# timer current\n[Timer]\nOnCalendar=daily\n");
  // wake-role.sh: absent.

  auto rs = Run(Opts());
  EXPECT_EQ(Outcomes(rs), (std::vector<Outcome>{kUpToDate, kWritten, kWritten,
                                                kLocallyModified, kAbsent}));
  EXPECT_EQ(rs[1].Detail, "refreshed from the embedded payload");
  std::string edited_digest =
      rolewake::SHA256("# timer current\n[Timer]\nOnCalendar=daily\n");
  EXPECT_EQ(rs[3].Detail,
            "on-disk sha256 " + edited_digest.substr(0, 12) +
                " matches no version this repository has shipped; left "
                "untouched. Diff it against "
                "tooling/role-wake/systemd/role-wake.timer and fold the change "
                "in, or delete it to accept the shipped copy");
  EXPECT_EQ(Read(rs[1].Path), stamp(files[1].Data, "2000-abc"));
  EXPECT_EQ(ModeOf(rs[1].Path), 0755u);
  EXPECT_EQ(Read(rs[2].Path), stamp(files[2].Data, "2000-abc"));
  EXPECT_EQ(ModeOf(rs[2].Path), 0644u);
  EXPECT_EQ(Read(rs[3].Path), "# timer current\n[Timer]\nOnCalendar=daily\n");
  EXPECT_FALSE(fs::exists(rs[4].Path));

  auto receipt = loadReceipt(ReceiptPath());
  EXPECT_EQ(receipt.files.size(), 3u);
  EXPECT_EQ(receipt.files["role-wake.sh"],
            rolewake::SHA256(stamp(files[1].Data, "2000-abc")));
  EXPECT_EQ(receipt.files.count("systemd/role-wake.timer"), 0u);
  EXPECT_EQ(receipt.files.count("wake-role.sh"), 0u);

  // The edit stays alone on every run; undone, the next run rewrites it.
  rs = Run(Opts());
  EXPECT_EQ(rs[3].Outcome, kLocallyModified);
  Put("systemd/role-wake.timer", files[3].Data);
  rs = Run(Opts());
  EXPECT_EQ(Outcomes(rs), (std::vector<Outcome>{kUpToDate, kUpToDate, kUpToDate,
                                                kWritten, kAbsent}));
  // A deleted file stays deleted.
  fs::remove(rs[0].Path);
  rs = Run(Opts());
  EXPECT_EQ(rs[0].Outcome, kAbsent);
  EXPECT_FALSE(fs::exists(rs[0].Path));
}

TEST_F(ConvergeTest, ReceiptRuleRecognisesAnyTextItRecorded) {
  Put("wake-role.sh", "#!/bin/sh\nsomething another build wrote\n");
  Receipt r;
  r.files["wake-role.sh"] =
      rolewake::SHA256("#!/bin/sh\nsomething another build wrote\n");
  ASSERT_TRUE(saveReceipt(ReceiptPath(), r));
  auto rs = Run(Opts());
  EXPECT_EQ(rs[4].Outcome, kWritten);
  // Without the receipt the same text is a local edit.
  Put("wake-role.sh", "#!/bin/sh\nsomething another build wrote\n");
  rs = Run(Opts());
  EXPECT_EQ(rs[4].Outcome, kLocallyModified);
}

TEST_F(ConvergeTest, ReadAndWriteFailuresAreThatFilesError) {
  PutAll("current", "1999-old");
  // A directory where the tick should be cannot be read.
  fs::remove(PathOf("role-wake-tick.sh"));
  fs::create_directory(PathOf("role-wake-tick.sh"));
  auto o = Opts();
  o.write_file = [](const std::string& path, std::string_view,
                    mode_t) -> base::Status {
    if (path.ends_with("wake-role.sh")) {
      return base::Unexpected(base::Error("disk full"));
    }
    return writeAtomic(path, "written\n", 0644);
  };
  auto rs = Run(o);
  EXPECT_EQ(Outcomes(rs), (std::vector<Outcome>{kError, kWritten, kWritten,
                                                kWritten, kError}));
  EXPECT_NE(rs[0].Detail.find("is a directory"), std::string::npos)
      << rs[0].Detail;
  EXPECT_EQ(rs[4].Detail, "disk full");
  EXPECT_EQ(Read(rs[4].Path), stamp(Build("current")[4].Data, "1999-old"));
  auto receipt = loadReceipt(ReceiptPath());
  EXPECT_EQ(receipt.files.count("wake-role.sh"), 0u);
  EXPECT_EQ(receipt.files.count("role-wake-tick.sh"), 0u);
  EXPECT_EQ(receipt.files.size(), 3u);
  EXPECT_EQ(OutcomeKey("v", rs),
            "role-wake converge (v): 3 written, 0 up-to-date, 0 absent, 0 "
            "locally modified, 2 failed | "
            "ERROR:role-wake-tick.sh,ERROR:wake-role.sh");
}

TEST_F(ConvergeTest, EmptyVersionIsRefusedBeforeAnythingIsTouched) {
  PutAll("current", "1999-old");
  std::vector<Result> rs;
  auto st = Converge(Opts(""), &rs);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "wakeconverge: refusing to write an unversioned payload — a file "
            "nobody can identify is the problem this exists to fix");
  EXPECT_TRUE(rs.empty());
  EXPECT_FALSE(fs::exists(ReceiptPath()));
  EXPECT_EQ(stampedVersion(Read(PathOf("role-wake.sh"))), "1999-old");
}

TEST_F(ConvergeTest, DryRunTouchesNothing) {
  PutAll("current", "1999-old");
  Put("systemd/role-wake.timer", "edited\n");
  auto o = Opts();
  o.dry_run = true;
  auto before = Read(PathOf("role-wake.sh"));
  auto rs = Run(o);
  EXPECT_EQ(Outcomes(rs), (std::vector<Outcome>{kWritten, kWritten, kWritten,
                                                kLocallyModified, kWritten}));
  EXPECT_EQ(rs[0].Detail, "dry run — not written");
  EXPECT_EQ(Read(PathOf("role-wake.sh")), before);
  EXPECT_FALSE(fs::exists(ReceiptPath()));
  EXPECT_FALSE(fs::exists(OutcomePath(o)));
  for (const auto& e : fs::directory_iterator(home_ + "/.local/bin")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".role-wake-"))
        << "temporary file left: " << e.path();
  }
}

TEST_F(ConvergeTest, TwoBuildsFlipFlopEachToItsOwnCopy) {
  // Build A ships "a"; build B ships "b" and lists A's texts as shipped.
  auto a = Opts("100-aaa", "a");
  auto b = Opts("200-bbb", "b");
  b.known_prior = [](std::string_view name, std::string_view digest) {
    for (const auto& f : Build("a")) {
      if (f.Name == name && f.SourceDigest() == digest) return true;
    }
    return false;
  };
  PutAll("a", "100-aaa");
  for (int round = 0; round < 2; ++round) {
    auto rs = Run(b);
    EXPECT_EQ(Outcomes(rs), std::vector<Outcome>(5, kWritten)) << round;
    EXPECT_EQ(Read(PathOf("role-wake.sh")),
              stamp(Build("b")[1].Data, "200-bbb"));
    // A knows B's text only through the receipt B left.
    rs = Run(a);
    EXPECT_EQ(Outcomes(rs), std::vector<Outcome>(5, kWritten)) << round;
    EXPECT_EQ(Read(PathOf("role-wake.sh")),
              stamp(Build("a")[1].Data, "100-aaa"));
  }
  // Without a receipt B still knows A's text through its shipped table.
  fs::remove(ReceiptPath());
  EXPECT_EQ(Outcomes(Run(b)), std::vector<Outcome>(5, kWritten));
}

TEST_F(ConvergeTest, ReceiptShapeAndTime) {
  PutAll("current", "1999-old");
  ASSERT_EQ(setenv("TZ", "XYZ-05:30", 1), 0);
  tzset();
  Run(Opts());
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  std::string text = Read(ReceiptPath());
  auto files = Build("current");
  std::string want =
      "{\n  \"version\": \"2000-abc\",\n  \"written\": "
      "\"2025-12-15T17:30:00.123456+05:30\",\n  \"files\": {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    want += "    \"" + files[i].Name + "\": \"" +
            rolewake::SHA256(stamp(files[i].Data, "2000-abc")) + "\"" +
            (i + 1 < files.size() ? ",\n" : "\n");
  }
  want += "  }\n}\n";
  EXPECT_EQ(text, want);
  EXPECT_EQ(ModeOf(ReceiptPath()), 0600u);
  // The receipt's digests are of the bytes now on disk.
  auto receipt = loadReceipt(ReceiptPath());
  EXPECT_EQ(receipt.files["wake-role.sh"],
            rolewake::SHA256(Read(PathOf("wake-role.sh"))));
}

TEST_F(ConvergeTest, UnsavableReceiptReturnsResultsAndError) {
  PutAll("current", "1999-old");
  // A file where the receipt's directory should be.
  fs::create_directories(home_ + "/.local/state");
  ASSERT_TRUE(base::WriteFile(home_ + "/.local/state/kelvo", "x", 0644));
  std::vector<Result> rs;
  auto st = Converge(Opts(), &rs);
  EXPECT_FALSE(st);
  EXPECT_EQ(Outcomes(rs), std::vector<Outcome>(5, kWritten));
}

TEST_F(ConvergeTest, StatusReadsOnly) {
  prior_["role-wake.sh"] = {
      rolewake::SHA256("#!/usr/bin/env bash\nold check\n")};
  auto files = Build("current");
  Put("role-wake-tick.sh", stamp(files[0].Data, "2000-abc"));
  Put("role-wake.sh", "#!/usr/bin/env bash\nold check\n");
  Put("systemd/role-wake.timer", "edited\n");
  Put("wake-role.sh", stamp(files[4].Data, "1999-zz"));
  auto rows = Status(Opts());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].State, "shipped");
  EXPECT_EQ(rows[0].Version, "2000-abc");
  EXPECT_EQ(rows[1].State, "unstamped prior release");
  EXPECT_TRUE(rows[1].Present);
  EXPECT_EQ(rows[2].State, "absent");
  EXPECT_FALSE(rows[2].Present);
  EXPECT_EQ(rows[3].State, "locally modified");
  EXPECT_EQ(rows[4].Version, "1999-zz");
  EXPECT_FALSE(fs::exists(ReceiptPath()));
  EXPECT_EQ(StatusReport({rows[2]}),
            "  systemd/role-wake.service  -                  absent            "
            "       " +
                rows[2].Path + "\n");
}

TEST(Stamp, HeaderAfterShebangElseAtTop) {
  const std::string header =
      "# kelvo-role-wake: version 7-abc — written by kelvo-runner from the "
      "embedded payload.\n"
      "# Do not edit here: edit tooling/role-wake/ and ship a build. A local "
      "edit is\n"
      "# DETECTED and this file is then left alone, so your change survives "
      "but stops\n"
      "# receiving fixes.\n";
  EXPECT_EQ(stamp("#!/bin/bash\necho\n", "7-abc"),
            "#!/bin/bash\n" + header + "echo\n");
  EXPECT_EQ(stamp("# unit\n[Unit]\n", "7-abc"), header + "# unit\n[Unit]\n");
  // A shebang without a newline is not a first line to keep.
  EXPECT_EQ(stamp("#!/bin/bash", "7-abc"), header + "#!/bin/bash");
  for (std::string_view text : {"#!/bin/bash\necho\n", "# unit\n", "", "#!x"}) {
    EXPECT_EQ(unstamp(stamp(text, "7-abc")), text);
    EXPECT_EQ(stampedVersion(stamp(text, "7-abc")), "7-abc");
  }
}

TEST(Stamp, UnstampAndStampedVersionEdges) {
  EXPECT_EQ(unstamp("no marker\n"), "no marker\n");
  // Fewer than four newlines after the marker: unchanged.
  std::string short_header = "a\n# kelvo-role-wake: version 1 x\nb\nc\n";
  EXPECT_EQ(unstamp(short_header), short_header);
  EXPECT_EQ(unstamp("a\n# kelvo-role-wake: version 1\n1\n2\n3\nrest"),
            "a\nrest");
  EXPECT_EQ(stampedVersion("# kelvo-role-wake: version 12-ab\n"), "12-ab");
  EXPECT_EQ(stampedVersion("# kelvo-role-wake: version 12-ab"), "");
  EXPECT_EQ(stampedVersion("plain"), "");
}

TEST(Outcome, TextsAndLines) {
  EXPECT_EQ(String(kAbsent), "ABSENT");
  EXPECT_EQ(String(kUpToDate), "up-to-date");
  EXPECT_EQ(String(kWritten), "written");
  EXPECT_EQ(String(kLocallyModified), "LOCALLY MODIFIED");
  EXPECT_EQ(String(kError), "ERROR");
  EXPECT_EQ(String(static_cast<Outcome>(9)), "ERROR");
  std::vector<Result> rs = {
      {"wake-role.sh", "/p/w", kLocallyModified, "d1"},
      {"role-wake.sh", "/p/r", kWritten, "refreshed from the embedded payload"},
      {"role-wake-tick.sh", "/p/t", kLocallyModified, ""},
      {"systemd/role-wake.timer", "/p/x", static_cast<Outcome>(7), "odd"},
  };
  EXPECT_EQ(Report({rs[1]}),
            "  role-wake role-wake.sh               written          refreshed "
            "from the embedded payload\n");
  EXPECT_EQ(
      OutcomeKey("9-x", rs),
      "role-wake converge (9-x): 1 written, 0 up-to-date, 0 absent, 2 "
      "locally modified, 1 failed | ERROR:systemd/role-wake.timer,LOCALLY "
      "MODIFIED:role-wake-tick.sh,LOCALLY MODIFIED:wake-role.sh");
  EXPECT_EQ(OutcomeKey("9-x", {rs[1]}),
            "role-wake converge (9-x): 1 written, 0 up-to-date, 0 absent, 0 "
            "locally modified, 0 failed | ");
  ConvergeOptions o = DefaultOptions("/h", "v");
  EXPECT_EQ(o.bin_dir, "/h/.local/bin");
  EXPECT_EQ(o.unit_dir, "/h/.config/systemd/user");
  EXPECT_EQ(o.receipt_path, "/h/.local/state/kelvo/role-wake.receipt.json");
  EXPECT_FALSE(o.dry_run);
  EXPECT_EQ(OutcomePath(o), "/h/.local/state/kelvo/role-wake.converge.last");
  o.receipt_path = "";
  EXPECT_EQ(OutcomePath(o), "");
}

class NoteTest : public ConvergeTest {};

TEST_F(NoteTest, UnchangedStickyOutcomeRepeatsOncePerPeriod) {
  const std::string path = home_ + "/state/role-wake.converge.last";
  const auto day = std::chrono::hours(24);
  base::SystemTime t0 = base::FromUnix(1765800000);
  bool report = false;
  ASSERT_TRUE(
      NoteOutcome(path, "k | LOCALLY MODIFIED:x", true, t0, day, &report));
  EXPECT_TRUE(report);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/state"), 0700u);
  auto note = base::ParseJson(Read(path));
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["summary"], "k | LOCALLY MODIFIED:x");
  EXPECT_EQ(Read(path).back(), '\n');
  EXPECT_EQ(Read(path).find("\n"), Read(path).size() - 1) << "compact";

  ASSERT_TRUE(NoteOutcome(path, "k | LOCALLY MODIFIED:x ", true,
                          t0 + std::chrono::hours(23), day, &report));
  EXPECT_FALSE(report) << "23 h after the report";
  ASSERT_TRUE(NoteOutcome(path, "k | LOCALLY MODIFIED:x", true,
                          t0 + std::chrono::hours(25), day, &report));
  EXPECT_TRUE(report) << "25 h after the report";
  auto at = ParseTime(
      (*base::ParseJson(Read(path)))["reportedAt"].get<std::string>());
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, t0 + std::chrono::hours(25));

  // Not sticky: an unchanged key is never reported again.
  ASSERT_TRUE(NoteOutcome(path, "k | LOCALLY MODIFIED:x", false,
                          t0 + std::chrono::hours(100), day, &report));
  EXPECT_FALSE(report);
  // A changed key is reported at once.
  ASSERT_TRUE(NoteOutcome(path, "k | ", false, t0 + std::chrono::hours(100),
                          day, &report));
  EXPECT_TRUE(report);
  // A malformed note counts as empty.
  ASSERT_TRUE(base::WriteFile(path, "{not json", 0600));
  ASSERT_TRUE(NoteOutcome(path, "k | ", false, t0, day, &report));
  EXPECT_TRUE(report);
  // No path: report, write nothing.
  ASSERT_TRUE(NoteOutcome("", "k | ", false, t0, day, &report));
  EXPECT_TRUE(report);
}

TEST_F(NoteTest, FailedWriteStillReports) {
  ASSERT_TRUE(base::WriteFile(home_ + "/file", "x", 0644));
  bool report = false;
  auto st = NoteOutcome(home_ + "/file/role-wake.converge.last", "k", false,
                        base::FromUnix(1), std::chrono::hours(24), &report);
  EXPECT_FALSE(st);
  EXPECT_TRUE(report);
}

TEST(Time, FormatAndParse) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  EXPECT_EQ(FormatTime(base::FromUnix(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(base::FromUnix(0) + std::chrono::nanoseconds(500000000)),
            "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(FormatTime(base::FromUnix(0) + std::chrono::nanoseconds(1)),
            "1970-01-01T00:00:00.000000001Z");
  ASSERT_EQ(setenv("TZ", "XYZ+03:00", 1), 0);  // three hours west
  tzset();
  EXPECT_EQ(FormatTime(base::FromUnix(0)), "1969-12-31T21:00:00-03:00");
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
  tzset();
  EXPECT_EQ(ParseTime("1969-12-31T21:00:00-03:00"), base::FromUnix(0));
  EXPECT_EQ(ParseTime("1970-01-01T05:30:00.25+05:30"),
            base::FromUnix(0) + std::chrono::milliseconds(250));
  EXPECT_FALSE(ParseTime("1970-01-01 00:00:00Z"));
  EXPECT_FALSE(ParseTime("1970-01-01T00:00:00"));
  EXPECT_FALSE(ParseTime("yesterday"));
}

TEST(WriteAtomic, ReplacesAndCleansUp) {
  std::string tmpl = ::testing::TempDir() + "kelvo-wa-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string path = tmpl + "/f";
  ASSERT_TRUE(writeAtomic(path, "one", 0755));
  ASSERT_TRUE(writeAtomic(path, "two", 0640));
  EXPECT_EQ(*base::ReadFile(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A rename onto a non-empty directory fails; the temporary file goes.
  fs::create_directories(tmpl + "/d/inner");
  EXPECT_FALSE(writeAtomic(tmpl + "/d", "x", 0644));
  int entries = 0;
  for (const auto& e : fs::directory_iterator(tmpl)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2) << "only f and d remain";
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace kelvo::wakeconverge

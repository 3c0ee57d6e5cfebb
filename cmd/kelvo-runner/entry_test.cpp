#include "entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "rolewake/rolewake.h"
#include "version/version.h"
#include "wakeconverge/wakeconverge.h"

namespace kelvo::runnercmd {
namespace {

namespace fs = std::filesystem;

class EntryTest : public ::testing::Test {
 protected:
  EntryTest() {
    std::string tmpl = ::testing::TempDir() + "kelvo-runner-main-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
    fs::create_directories(home_ + "/.local/bin");
    fs::create_directories(home_ + "/.config/systemd/user");
    base::DefaultLogger().SetTimePrefix(false);
    base::DefaultLogger().SetSink([this](std::string_view l) { log_ += l; });
  }
  ~EntryTest() override {
    base::DefaultLogger().SetSink({});
    base::DefaultLogger().SetTimePrefix(true);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  int Run(std::vector<std::string> args, EntrySeams seams = {}) {
    out_.str("");
    err_.str("");
    log_.clear();
    auto getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return Main(args, getenv, out_, err_, seams);
  }
  std::string PathOf(const rolewake::File& f) {
    return wakeconverge::destOf(wakeconverge::DefaultOptions(home_, "v"), f);
  }
  void InstallAll(std::string_view v) {
    for (const auto& f : rolewake::Files()) {
      ASSERT_TRUE(
          base::WriteFile(PathOf(f), wakeconverge::stamp(f.Data, v), 0644));
    }
  }
  std::string WriteConfig(std::string_view coordinator = "http://127.0.0.1:9") {
    std::string path = home_ + "/r.json";
    EXPECT_TRUE(base::WriteFile(
        path,
        "{\"coordinator\":\"" + std::string(coordinator) +
            "\",\"token\":\"file-token\",\"name\":\"box\",\"autoDetectModels\":"
            "false,"
            "\"endpoints\":[{\"provider\":\"openai-compatible\",\"baseURL\":"
            "\"http://127.0.0.1:9/v1\",\"model\":\"m\"}]}",
        0600));
    return path;
  }

  int Count(std::string_view needle) {
    std::string text = out_.str();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  std::string home_;
  std::ostringstream out_, err_;
  std::string log_;
  std::map<std::string, std::string> env_;
};

TEST_F(EntryTest, VersionIsAnsweredWithoutReadingTheConfig) {
  EXPECT_EQ(Run({"-config", home_ + "/missing.json", "version"}), 0);
  EXPECT_EQ(out_.str(), version::String() + "\n");
  EXPECT_EQ(Run({"--version"}), 0);
}

TEST_F(EntryTest, WakeStatusNeedsNoConfig) {
  EXPECT_EQ(Run({"-wake-status"}), 0);
  EXPECT_TRUE(
      out_.str().starts_with("role-wake payload on this seat (binary build " +
                             version::String() + "):\n"))
      << out_.str();
  EXPECT_NE(out_.str().find("absent"), std::string::npos);
  EXPECT_TRUE(log_.empty()) << log_;
}

TEST_F(EntryTest, DryRunConvergeOnOlderShippedFilesChangesNothing) {
  InstallAll("1-old");
  std::string before = *base::ReadFile(PathOf(rolewake::Files()[1]));
  EXPECT_EQ(Run({"-wake-converge", "-wake-dry-run"}), 0) << err_.str();
  EXPECT_EQ(Count("written          dry run — not written"), 5) << out_.str();
  EXPECT_NE(out_.str().find("role-wake converge (" + version::String() +
                            "): 5 written, 0 up-to-date, 0 absent, 0 locally "
                            "modified, 0 failed\n"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(*base::ReadFile(PathOf(rolewake::Files()[1])), before);
  EXPECT_FALSE(
      fs::exists(home_ + "/.local/state/kelvo/role-wake.receipt.json"));
}

TEST_F(EntryTest, WakeExitStatuses) {
  InstallAll("1-old");
  ASSERT_TRUE(
      base::WriteFile(PathOf(rolewake::Files()[0]), "#!/bin/sh\nmine\n", 0755));
  EXPECT_EQ(Run({"-wake-converge"}), 2) << out_.str();
  EXPECT_NE(out_.str().find("LOCALLY MODIFIED"), std::string::npos);
  EXPECT_EQ(Run({"-wake-status", "-wake-dry-run"}), 2);
  EXPECT_NE(out_.str().find("locally modified"), std::string::npos);
  // An unwritable receipt: a file where its directory should be.
  fs::remove_all(home_ + "/.local/state");
  ASSERT_TRUE(base::WriteFile(home_ + "/.local/state", "x", 0644));
  EXPECT_EQ(Run({"-wake-converge"}), 1);
  EXPECT_TRUE(err_.str().starts_with("role-wake converge: ")) << err_.str();
  EXPECT_TRUE(out_.str().empty()) << "no per-file report after an error";
}

TEST_F(EntryTest, FlagAndConfigErrors) {
  EXPECT_EQ(Run({}), 1);
  EXPECT_EQ(log_, "--config is required\n");
  EXPECT_EQ(Run({"-no-such-flag"}), 2);
  EXPECT_NE(err_.str().find("flag provided but not defined: -no-such-flag"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_NE(err_.str().find("path to the runner config JSON (required)"),
            std::string::npos);
  EXPECT_EQ(Run({"-config", home_ + "/missing.json"}), 1);
  EXPECT_TRUE(log_.starts_with("load config: ")) << log_;
}

TEST_F(EntryTest, TokenPrecedenceAndCoordinatorOverride) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Row rows[] = {
      {{{"KELVO_TOKEN", "k"}, {"CORVANT_TOKEN", "c"}}, "k"},
      {{{"KELVO_TOKEN", ""}, {"CORVANT_TOKEN", "c"}}, "c"},
      {{{"KELVO_TOKEN", ""}, {"CORVANT_TOKEN", ""}}, "file-token"},
      {{}, "file-token"},
  };
  const std::string path = WriteConfig();
  for (const Row& row : rows) {
    env_ = row.env;
    std::string token;
    EntrySeams seams;
    seams.inspect_config = [&](const runner::Config& c) { token = c.token; };
    seams.dry_start = true;
    seams.stop_context = [] { return base::Context(); };
    EXPECT_EQ(Run({"-config", path}, seams), 0) << log_;
    EXPECT_EQ(token, row.want);
    EXPECT_EQ(
        log_,
        "kelvo-runner starting: coordinator=http://127.0.0.1:9 name=box\n");
  }
  EntrySeams seams;
  seams.dry_start = true;
  seams.stop_context = [] { return base::Context(); };
  EXPECT_EQ(
      Run({"-config", path, "--coordinator=http://u:secret@10.0.0.1:8080/x"},
          seams),
      0);
  EXPECT_EQ(log_,
            "kelvo-runner starting: coordinator=http://u:***@10.0.0.1:8080/x "
            "name=box\n");
}

// A stop that comes while the runner registers (the context is cancelled
// before registration, here) ends the process cleanly; a registration that
// fails while nobody stops the runner is a run error, status 1, for the
// service manager to start it again.
TEST_F(EntryTest, StopAtStartIsCleanAndRefusedRegistrationIsFatal) {
  const std::string path = WriteConfig();
  struct Row {
    const char* name;
    bool stopped;
    int want_status;
    const char* want_log;
  };
  const Row rows[] = {
      {"stopped", true, 0, ""},
      // The configured coordinator's port is closed.
      {"refused", false, 1, "runner: register worker: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EntrySeams seams;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    if (row.stopped) cancel();
    seams.stop_context = [c = ctx] { return c; };
    EXPECT_EQ(Run({"-config", path}, seams), row.want_status) << log_;
    if (*row.want_log != '\0') {
      EXPECT_NE(log_.find(row.want_log), std::string::npos) << log_;
    } else {
      EXPECT_EQ(log_.find("runner: "), std::string::npos) << log_;
    }
  }
}

}  // namespace
}  // namespace kelvo::runnercmd

// Running one command in-process against a FakeServer coordinator, with
// its streams captured and a configuration directory of its own.
#ifndef KELVO_CLI_CMD_TEST_UTIL_H_
#define KELVO_CLI_CMD_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/files.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/dispatch.h"
#include "net/testkit.h"

namespace kelvo::cli {

struct CmdRun {
  base::Status status;
  std::string out;
  std::string err;
  // The error text, "" on success.
  std::string Error() const { return status ? "" : status.error().text(); }
};

class CmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "kelvo-cli-cmd-XXXXXX")
            .string();
    dir_ = mkdtemp(tmpl.data());
    SetConfigDirOverride(dir_);
    WriteConfig(R"({"project":"proj","worker":"w-1"})");
  }
  void TearDown() override {
    SetConfigDirOverride("");
    std::filesystem::remove_all(dir_);
  }

  void WriteConfig(const std::string& json) {
    std::ofstream(dir_ + "/config.json") << json;
  }

  CmdRun Call(Handler h, const Args& args, const std::string& in = "") {
    apiclient::Client client = apiclient::NewClient(server_.URL(), "");
    std::istringstream is(in);
    std::ostringstream os, es;
    StreamsOverride io(&is, &os, &es);
    base::Status st = h(base::Context(), client, args);
    return CmdRun{std::move(st), os.str(), es.str()};
  }

  // The requests other than `method path-prefix` ones, in order.
  std::vector<net::testkit::RecordedRequest> Sent(
      const std::string& method, const std::string& path) const {
    std::vector<net::testkit::RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.method == method && r.path == path) out.push_back(r);
    }
    return out;
  }

  std::string dir_;
  net::testkit::FakeServer server_;
};

// The permission bits of `path`; 0 when it cannot be read.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The contents of `path`, or a placeholder naming why it cannot be read.
inline std::string Slurp(const std::string& path) {
  auto text = base::ReadFile(path);
  return text ? *text : "<unreadable: " + text.error().text() + ">";
}

}  // namespace kelvo::cli

#endif  // KELVO_CLI_CMD_TEST_UTIL_H_

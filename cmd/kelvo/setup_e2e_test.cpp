// Machine set-up with the built kelvo against a real coordinator with
// authentication on: init, runner join with its user service (systemctl
// and loginctl are stubs on the search path that log their arguments), and
// the endpoint and worker commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/host.h"
#include "fakes/cli_harness.h"
#include "fakes/fake_ollama.h"
#include "proc/proc.h"

namespace kelvo::fakes {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads a whole file into a string; a missing file yields an empty string because the stream fails
// to open.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Returns the permission and special bits (07777) of a path, or 0 when stat fails, which no
// expected mode equals.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Prepends a shebang to body. owner_all leaves the file at 0700, so the stub is executable by the
// seat's user.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

class SetupE2ETest : public CliE2ETest {
 protected:
  // A seat acting as the administrator, with service-manager stubs and a
  // runner program on its search path.
  Seat* AdminSeat() {
    Seat* seat = NewSeat("admin");
    if (seat == nullptr) return nullptr;
    stubs_ = seat->Home() + "/stubs";
    fs::create_directories(stubs_);
    log_ = seat->Home() + "/stub.log";
    for (const char* tool : {"systemctl", "loginctl"}) {
      WriteScript(stubs_ + "/" + tool,
                  std::string("echo \"") + tool + " $*\" >> '" + log_ + "'\n");
    }
    WriteScript(stubs_ + "/kelvo-runner", "exit 0\n");
    return seat;
  }
  // The caller's env is applied first; KELVO_TOKEN and PATH then overwrite any values it gave. The
  // stubs directory is put first on PATH so the stubs shadow any real systemctl or loginctl.
  RunOptions Opts(Seat& seat, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.env = std::move(env);
    o.env["KELVO_TOKEN"] = Coord().AdminToken();
    o.env["PATH"] = stubs_ + ":" + seat.BaseEnv()["PATH"];
    return o;
  }
  // Calls with the admin token unless another token is given. A failed call or any status other
  // than 200 records a failure and returns a null json.
  json Get(const std::string& path, const std::string& token = "") {
    auto reply = Coord().Call("GET", path, "",
                              token.empty() ? Coord().AdminToken() : token);
    if (!reply || reply->status != 200) {
      ADD_FAILURE() << "GET " << path;
      return json();
    }
    return json::parse(reply->body);
  }
  // Scans the endpoint list for a matching id; it returns null when none matches, which the tests
  // use to prove a removal.
  json Endpoint(const std::string& id) {
    for (const json& e : Get("/endpoints"))
      if (e.value("id", "") == id) return e;
    return json();
  }

  std::string stubs_;
  std::string log_;
};

TEST_F(SetupE2ETest, InitThenJoinWithInstall) {
  Seat* seat = AdminSeat();
  ASSERT_NE(seat, nullptr);
  // The fake serves two models, and both are expected as endpoints in runner.json.
  FakeOllama ollama({{.name = "qwen:7b"}, {.name = "llama3:8b"}});
  const std::string url = Coord().URL();

  // With OPENAI_API_KEY in the environment, init is expected to put openai into the enrollment
  // profile's frontier providers before it registers the first local model.
  auto run = seat->Run({"init", "--ollama", ollama.URL()},
                       Opts(*seat, {{"OPENAI_API_KEY", "sk-E2E-SECRET"}}));
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  EXPECT_EQ(run->out.rfind("enrollment profile set (frontier providers: "
                           "[openai])\nregistered ollama/qwen:7b (id ",
                           0),
            0u)
      << run->out;
  EXPECT_NE(run->out.find("Run this on every other machine:\n  kelvo runner "
                          "join " +
                          url + " --token "),
            std::string::npos);
  // The API key must appear on neither stream of init.
  EXPECT_EQ(run->out.find("sk-E2E-SECRET"), std::string::npos);
  EXPECT_EQ(run->err.find("sk-E2E-SECRET"), std::string::npos);

  // "--token -" reads the admin token from stdin; the lambda builds those options in place.
  run = seat->Run({"runner", "join", url, "--token", "-", "--ollama",
                   ollama.URL(), "--install"},
                  [&] {
                    RunOptions o = Opts(*seat);
                    o.stdin_text = Coord().AdminToken() + "\n";
                    return o;
                  }());
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->exit_code, 0) << *run;
  const std::string dir = seat->Home() + "/.kelvo";
  const std::string path = dir + "/runner.json";
  // The minted token id sits between "(id " and the next ")": the substring starts four characters
  // after at and runs up to that parenthesis.
  const size_t at = run->out.find("(id ");
  ASSERT_NE(at, std::string::npos) << run->out;
  const std::string minted =
      run->out.substr(at + 4, run->out.find(')', at) - at - 4);
  // "3 endpoints" means the two local models plus the openai frontier entry taken from the
  // profile.
  EXPECT_EQ(run->out, "wrote runner config to " + path +
                          " (3 endpoints)\nstored a runner-role token (id " +
                          minted +
                          "); the admin token was not written\n✓ installed + "
                          "started the kelvo-runner systemd service\n");
  EXPECT_EQ(run->out.find(Coord().AdminToken()), std::string::npos);
  EXPECT_EQ(run->out.find("sk-E2E-SECRET"), std::string::npos);

  // runner.json, byte for byte, readable by its owner alone.
  const std::string text = Slurp(path);
  json written = json::parse(text);
  // The token is read from the written file; it is used in the byte-for-byte comparison and then
  // to check the token's role.
  const std::string token = written.value("token", "");
  auto host = base::Hostname();
  ASSERT_TRUE(host);
  // Renders one local-model endpoint exactly as kelvo writes it, with nested two-space
  // indentation. Local models carry tier 3, while the openai entry below carries tier 5 and the
  // key.
  auto ollama_entry = [&](const std::string& model) {
    return "    {\n      \"provider\": \"ollama\",\n      \"baseURL\": \"" +
           ollama.URL() + "\",\n      \"model\": \"" + model +
           "\",\n      \"apiKey\": \"\",\n      \"tier\": 3,\n"
           "      \"costInPerMtok\": 0,\n      \"costOutPerMtok\": 0\n    }";
  };
  EXPECT_EQ(text,
            "{\n  \"coordinator\": \"" + url + "\",\n  \"token\": \"" + token +
                "\",\n  \"name\": \"" + *host + "\",\n  \"host\": \"" + *host +
                "\",\n  \"capabilities\": [\n    \"can-execute\"\n  ],\n"
                "  \"endpoints\": [\n" +
                ollama_entry("qwen:7b") + ",\n" + ollama_entry("llama3:8b") +
                ",\n    {\n      \"provider\": \"openai\",\n"
                "      \"baseURL\": \"\",\n      \"model\": \"gpt-4o\",\n"
                "      \"apiKey\": \"sk-E2E-SECRET\",\n      \"tier\": 5,\n"
                "      \"costInPerMtok\": 0,\n      \"costOutPerMtok\": 0\n"
                "    }\n  ],\n  \"pollIntervalSec\": 3,\n"
                "  \"heartbeatIntervalSec\": 30,\n"
                "  \"frontierRefInPerMtok\": 3,\n"
                "  \"frontierRefOutPerMtok\": 15\n}");
  // The file contains the API key, so owner-only 0600 is expected.
  EXPECT_EQ(ModeOf(path), 0600u);

  // The stored token is a runner's: it may not read the profile.
  ASSERT_NE(token, Coord().AdminToken());
  // The stored runner token gets 403 from /enroll, the endpoint that join read with the admin
  // token.
  auto enroll = Coord().Call("GET", "/enroll", "", token);
  ASSERT_TRUE(enroll);
  EXPECT_EQ(enroll->status, 403) << enroll->body;
  bool found = false;
  // The token list must hold an entry named "runner <hostname>" whose role is runner.
  for (const json& t : Get("/tokens")) {
    if (t.value("name", "") == "runner " + *host) {
      found = true;
      EXPECT_EQ(t.value("role", ""), "runner");
    }
  }
  EXPECT_TRUE(found);

  // The exact call order: lingering is enabled first, then the unit files are reloaded, then the
  // service is enabled and started.
  EXPECT_EQ(Slurp(log_),
            "loginctl enable-linger\nsystemctl --user daemon-reload\n"
            "systemctl --user enable --now kelvo-runner\n");

  // systemd accepts the unit as written.
  const std::string unit =
      seat->Home() + "/.config/systemd/user/kelvo-runner.service";
  EXPECT_EQ(ModeOf(unit), 0644u);
  // ExecStart uses the kelvo-runner found on the search path (the stub) and the absolute path of
  // runner.json.
  EXPECT_NE(Slurp(unit).find("ExecStart=" + stubs_ + "/kelvo-runner --config " +
                             path + "\n"),
            std::string::npos);
  // systemd-analyze --user needs a runtime directory; a private 0700 directory under the seat's
  // home is made for it.
  fs::create_directories(seat->Home() + "/run");
  fs::permissions(seat->Home() + "/run", fs::perms::owner_all);
  proc::Command verify;
  verify.argv = {"systemd-analyze", "--user", "verify", unit};
  // A minimal environment: the stubs are not on this PATH, and HOME points at the seat.
  verify.env = {"HOME=" + seat->Home(),
                "XDG_RUNTIME_DIR=" + seat->Home() + "/run",
                "PATH=/usr/bin:/bin"};
  auto verdict = proc::Run(base::Context(), verify);
  ASSERT_TRUE(verdict) << verdict.error().text();
  EXPECT_EQ(verdict->exit_code, 0) << verdict->output;
  // verify prints nothing when it accepts the unit.
  EXPECT_EQ(verdict->output, "");
}

TEST_F(SetupE2ETest, JoinRefusalsAndDegradedMachines) {
  Seat* seat = AdminSeat();
  ASSERT_NE(seat, nullptr);
  const std::string url = Coord().URL();
  FakeOllama ollama;
  const std::string path = seat->Home() + "/.kelvo/runner.json";

  // A wrong token: the coordinator's 401 text, nothing written.
  auto run =
      seat->Run({"runner", "join", url, "--token", "klv_nope"}, Opts(*seat));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->err.rfind("kelvo runner: get enroll profile from " + url +
                               ": get enroll profile: GET /enroll: 401",
                           0),
            0u)
      << *run;
  // No runner.json is created when join fails.
  EXPECT_FALSE(fs::exists(path));

  // No systemctl at all: a warning, the manual start line, success. A file
  // left readable by others ends at 0600.
  fs::create_directories(seat->Home() + "/.kelvo");
  // A stale file at mode 0644 is left in place, so the test can check that join tightens it to
  // 0600.
  std::ofstream(path) << "{}";
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write |
                            fs::perms::group_read | fs::perms::others_read);
  // The search path holds the stubs alone, so no real service manager is
  // found either; the model server is down.
  fs::remove(stubs_ + "/systemctl");
  // The URL is taken before GoDown and is passed to join as an address with no server behind it.
  const std::string down = ollama.URL();
  ollama.GoDown();
  RunOptions bare = Opts(*seat);
  // Only the stubs directory is on the search path, so no systemctl can be found anywhere.
  bare.env["PATH"] = stubs_;
  run = seat->Run({"runner", "join", url, "--token", Coord().AdminToken(),
                   "--ollama", down, "--install", "--name", "r2"},
                  bare);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  EXPECT_NE(
      run->out.find("systemd not available (exec: \"systemctl\": "
                    "executable file not found in $PATH); run manually:\n"),
      std::string::npos)
      << run->out;
  EXPECT_NE(run->out.find("start it with:  " + stubs_ +
                          "/kelvo-runner --config " + path + "\n"),
            std::string::npos);
  EXPECT_EQ(ModeOf(path), 0600u);
  // The warning about the unreachable model server is the first thing printed.
  EXPECT_EQ(run->out.rfind("warning: no local Ollama at " + down, 0), 0u);
  // Only the profile's frontier entries, if another test published any.
  const json rewritten = json::parse(Slurp(path));
  // With the server down, no ollama endpoint may be written.
  for (const json& e : rewritten["endpoints"]) {
    EXPECT_NE(e.value("provider", ""), "ollama");
  }
  // The server is brought back for the next join.
  ollama.ComeUp();

  // A failing enable.
  WriteScript(stubs_ + "/systemctl",
              "case \"$*\" in *enable*) exit 1;; esac\nexit 0\n");
  run = seat->Run({"runner", "join", url, "--token", Coord().AdminToken(),
                   "--ollama", ollama.URL(), "--install", "--name", "r3"},
                  Opts(*seat));
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->exit_code, 0) << *run;
  // A failed enable still exits 0, but prints the command to run by hand followed by the manual
  // start line.
  EXPECT_NE(run->out.find(
                "could not start service (exit status 1); run:\n  "
                "systemctl --user enable --now kelvo-runner\nstart it with:"),
            std::string::npos)
      << run->out;
}

TEST_F(SetupE2ETest, EndpointAndWorkerCommands) {
  Seat* seat = AdminSeat();
  ASSERT_NE(seat, nullptr);
  // Runs with the admin options, expects exit 0 and returns stdout. A launch failure returns a
  // message that no expectation matches.
  auto ok = [&](std::vector<std::string> args) -> std::string {
    auto run = seat->Run(args, Opts(*seat));
    if (!run) return "run failed: " + run.error().text();
    EXPECT_EQ(run->exit_code, 0) << *run;
    return run->out;
  };
  // Same "(id <id>)" extraction as above, returning an empty string when the marker is missing.
  auto id_of = [](const std::string& out) {
    size_t at = out.find("(id ");
    return at == std::string::npos
               ? std::string()
               : out.substr(at + 4, out.find(')', at) - at - 4);
  };

  std::string out =
      ok({"endpoint", "add", "--provider", "openai", "--model", "m1"});
  const std::string id = id_of(out);
  // The double space before "(id" is the empty machine name, since no --machine was given.
  EXPECT_EQ(out, "registered openai/m1 on  (id " + id + ")\n");
  json e = Endpoint(id);
  // Without --tier, this openai endpoint is registered at tier 90.
  EXPECT_EQ(e["capabilityTier"], 90);
  EXPECT_EQ(e["address"], "");

  // The same four-tuple again is an update of the same endpoint.
  out = ok({"endpoint", "add", "--provider", "openai", "--model", "m1",
            "--tier", "70", "--cost-in", "1.5"});
  EXPECT_EQ(id_of(out), id);
  e = Endpoint(id);
  EXPECT_EQ(e["capabilityTier"], 70);
  EXPECT_EQ(e["costInPerMtok"], 1.5);

  // Tiers are sent as given, without a range check.
  const std::string zero =
      id_of(ok({"endpoint", "add", "--provider", "p", "--model", "m",
                "--machine", "a", "--tier", "0"}));
  const std::string big =
      id_of(ok({"endpoint", "add", "--provider", "p", "--model", "m",
                "--machine", "b", "--tier", "150"}));
  EXPECT_EQ(Endpoint(zero)["capabilityTier"], 0);
  EXPECT_EQ(Endpoint(big)["capabilityTier"], 150);

  FakeOllama empty;
  // A server with no models is not an error: exit 0 and a message.
  EXPECT_EQ(ok({"endpoint", "add-ollama", "--url", empty.URL()}),
            "no models found at " + empty.URL() + "\n");
  const std::string gone = empty.URL();
  empty.GoDown();
  // An unreachable server makes add-ollama exit 1 with the connection error on stderr.
  auto run = seat->Run({"endpoint", "add-ollama", "--url", gone}, Opts(*seat));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(
      run->err.rfind("kelvo endpoint: detect ollama models: reach ollama at " +
                         gone + ": ",
                     0),
      0u)
      << *run;

  // A runner may not delete.
  Seat* runner = NewSeat("runner");
  ASSERT_NE(runner, nullptr);
  run = runner->Run({"endpoint", "rm", zero});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_NE(run->err.find("remove endpoint " + zero + ": DELETE /endpoints/" +
                          zero + ": 403"),
            std::string::npos)
      << *run;

  // The first failure stops; what came before stays done.
  run = seat->Run({"endpoint", "rm", zero, "no-such", big}, Opts(*seat));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
  // zero was removed before no-such failed, and big was never attempted.
  EXPECT_EQ(run->out, "removed endpoint " + zero + "\n");
  EXPECT_EQ(run->err.rfind("kelvo endpoint: remove endpoint no-such: DELETE "
                           "/endpoints/no-such: not found",
                           0),
            0u)
      << *run;
  EXPECT_TRUE(Endpoint(zero).is_null());
  EXPECT_FALSE(Endpoint(big).is_null());

  // workers rm without an id is a usage error with exit 1.
  run = seat->Run({"workers", "rm"}, Opts(*seat));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->err, "kelvo workers: usage: kelvo workers rm <id>\n");
}

}  // namespace
}  // namespace kelvo::fakes

// init and runner join in-process, against FakeServer stand-ins for the
// coordinator and the local model server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "cli/cmd_test_util.h"
#include "cli/endpoints.h"
#include "cli/setup.h"

namespace kelvo::cli::setup_cmd_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Token passed to runner join in the admin-token cases. Unlike the plain join strings used
// elsewhere, passing this value makes join send POST /tokens. Tests check that it never reaches
// standard output or runner.json.
constexpr char kAdmin[] =
    "klv_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Sets or clears a process variable for one scope.
class ScopedEnv {
 public:
  // Records any previous value before changing it so the destructor can put it back. A null value
  // unsets the variable, while "" sets it to empty. The difference matters: KeysNeverShown relies
  // on an empty key being treated as unset.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  // Restores the value seen at construction, or removes the variable if it was absent then.
  // Instances on the same name undo in reverse order of construction. So the per-case instances in
  // KeysNeverShown restore the fixture's cleared state before the fixture members restore the
  // process's own values.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the caller's pointer is kept, so the name must outlive the object; every use in this file
  // passes a string literal.
  const char* name_;
  // Empty means the variable was unset at construction, as distinct from set to an empty string.
  std::optional<std::string> old_;
};

// Scripts GET /api/tags to answer {"models":[{"name":...},...]} in the given order; an empty
// vector yields an empty models array.
void ServeModels(net::testkit::FakeServer& server,
                 const std::vector<std::string>& models) {
  json list = json::array();
  for (const auto& m : models) list.push_back({{"name", m}});
  server.On("GET /api/tags", {.body = json{{"models", list}}.dump()});
}

// Each test starts from a config.json holding an old coordinator and token, an enrollment route
// answering 204, and two scripted endpoint ids. Both provider key variables are cleared for the
// fixture's lifetime, so init sees no frontier providers unless a test sets them.
class InitTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    // The old token is what the tests expect in every Authorization header; the old coordinator
    // URL is replaced by the --coordinator flag.
    WriteConfig(R"({"coordinator":"http://old","token":"old-token"})");
    server_.On("PUT /enroll", {.status = 204});
    // Successive POSTs get these answers in order, which is where the "(id ep-1)" and "(id ep-2)"
    // lines of the output come from.
    server_.OnSequence("POST /endpoints", {{.body = R"({"id":"ep-1"})"},
                                           {.body = R"({"id":"ep-2"})"}});
  }
  // Parses with exceptions turned off, so an unreadable or malformed file yields a discarded value
  // instead of throwing; Slurp maps an unreadable file to "".
  json SavedConfig() const {
    return json::parse(Slurp(dir_ + "/config.json"), nullptr, false);
  }
  static std::string Slurp(const std::string& path) {
    auto text = base::ReadFile(path);
    return text ? *text : "";
  }
  CmdRun Init(std::vector<std::string> extra = {}) {
    // Both URLs point at the scripted servers; extra arguments go after them.
    Args args = {"--coordinator", server_.URL(), "--ollama", ollama_.URL()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Call(CmdInit, args);
  }
  // The tail init prints after a successful run. For example, coordinator URL U and token T end
  // with "kelvo runner join U --token T --install".
  std::string JoinBlock(const std::string& token) const {
    return "\n✓ coordinator: " + server_.URL() + "\n✓ join token:  " + token +
           "\n\nRun this on every other machine:\n  kelvo runner join " +
           server_.URL() + " --token " + token + " --install\n";
  }

  // Model server init queries for /api/tags; each test scripts its list with ServeModels.
  net::testkit::FakeServer ollama_;
  // As members, these clear both keys before every test body and restore them after it.
  ScopedEnv openai_{"OPENAI_API_KEY", nullptr};
  ScopedEnv xai_{"XAI_API_KEY", nullptr};
};

TEST_F(InitTest, NoKeysTwoModels) {
  ServeModels(ollama_, {"qwen:7b", "llama3:8b"});
  CmdRun run = Init();
  ASSERT_EQ(run.Error(), "") << run.out;

  json saved = SavedConfig();
  const std::string token = saved.value("token", "");
  // Init replaces the old token with a generated 32-character join token; the test reads it back
  // because it cannot predict the value.
  EXPECT_EQ(token.size(), 32u);
  // The saved config holds exactly these five keys, with worker and workerName written empty and
  // the coordinator taken from the flag.
  EXPECT_EQ(saved, (json{{"coordinator", server_.URL()},
                         {"project", "default"},
                         {"token", token},
                         {"worker", ""},
                         {"workerName", ""}}));
  // Output order: the profile line, one registration line per model in /api/tags order, then the
  // join block.
  EXPECT_EQ(run.out,
            "enrollment profile set (no frontier providers — set "
            "OPENAI_API_KEY/XAI_API_KEY to add)\n"
            "registered ollama/qwen:7b (id ep-1)\n"
            "registered ollama/llama3:8b (id ep-2)\n" +
                JoinBlock(token));

  auto enroll = Sent("PUT", "/enroll");
  ASSERT_EQ(enroll.size(), 1u);
  // With no keys, frontierEndpoints is null rather than an empty array. The remaining values are
  // the defaults init sends: reference costs 3 in and 15 out per Mtok, a 3 s poll, a 30 s
  // heartbeat and a 300 s stale TTL.
  EXPECT_EQ(json::parse(enroll[0].body),
            (json{{"capabilities", {"can-execute"}},
                  {"frontierRefInPerMtok", 3},
                  {"frontierRefOutPerMtok", 15},
                  {"pollIntervalSec", 3},
                  {"heartbeatIntervalSec", 30},
                  {"workerStaleTtlSec", 300},
                  {"frontierEndpoints", nullptr}}));
  auto eps = Sent("POST", "/endpoints");
  ASSERT_EQ(eps.size(), 2u);
  // A local endpoint is posted with an empty id (the server's answer supplies it), zero costs and
  // capability tier 3, at the model server's URL.
  EXPECT_EQ(json::parse(eps[1].body), (json{{"id", ""},
                                            {"provider", "ollama"},
                                            {"address", ollama_.URL()},
                                            {"model", "llama3:8b"},
                                            {"costInPerMtok", 0},
                                            {"costOutPerMtok", 0},
                                            {"capabilityTier", 3},
                                            {"context", 0},
                                            {"machine", ""},
                                            {"available", true}}));
  // Every call carries the token configured before the run, never the new
  // join token.
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.headers.Get("Authorization"), "Bearer old-token") << r.target;
  }
}

// Provider keys reach the coordinator inside the enrollment body but must never appear on standard
// output or standard error.
TEST_F(InitTest, KeysNeverShown) {
  struct Case {
    std::string name;
    const char* openai;
    const char* xai;
    std::string want_line;
    json want_frontier;
  };
  // Expected frontier entry for the OpenAI key; grok is derived from it by changing provider,
  // model and key.
  const json openai = {
      {"provider", "openai"},         {"baseURL", ""}, {"model", "gpt-4o"},
      {"apiKey", "sk-OPENAI-SECRET"}, {"tier", 5},     {"costInPerMtok", 0},
      {"costOutPerMtok", 0}};
  json grok = openai;
  grok["provider"] = "grok";
  grok["model"] = "grok-2";
  grok["apiKey"] = "xai-GROK-SECRET";
  // Both keys give [openai grok] in that order. An empty OPENAI_API_KEY counts as unset, leaving
  // only grok.
  const std::vector<Case> cases = {
      {"both keys", "sk-OPENAI-SECRET", "xai-GROK-SECRET",
       "enrollment profile set (frontier providers: [openai grok])\n",
       json::array({openai, grok})},
      {"an empty key is unset", "", "xai-GROK-SECRET",
       "enrollment profile set (frontier providers: [grok])\n",
       json::array({grok})},
  };
  ServeModels(ollama_, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so Sent sees only this iteration's requests.
    server_.ClearRequests();
    // These override the fixture's cleared values for one iteration and are undone before the next
    // case starts.
    ScopedEnv o("OPENAI_API_KEY", c.openai);
    ScopedEnv x("XAI_API_KEY", c.xai);
    CmdRun run = Init();
    ASSERT_EQ(run.Error(), "");
    // An empty model list registers nothing and warns about nothing.
    EXPECT_EQ(run.out, c.want_line + JoinBlock(SavedConfig()["token"]));
    EXPECT_EQ(run.err, "");
    // Both secrets contain "SECRET", so one search covers both keys.
    EXPECT_EQ(run.out.find("SECRET"), std::string::npos);
    auto enroll = Sent("PUT", "/enroll");
    ASSERT_EQ(enroll.size(), 1u);
    EXPECT_EQ(json::parse(enroll[0].body)["frontierEndpoints"],
              c.want_frontier);
    // With an empty model list, no registration request is sent.
    EXPECT_TRUE(Sent("POST", "/endpoints").empty());
  }
}

TEST_F(InitTest, Failures) {
  {
    SCOPED_TRACE("model server down: a warning, set-up goes on");
    const std::string gone = ollama_.URL();
    // A server that is started and then stopped yields a URL that refuses connections.
    net::testkit::FakeServer down;
    const std::string down_url = down.URL();
    down.Stop();
    CmdRun run =
        Call(CmdInit, {"--coordinator", server_.URL(), "--ollama", down_url});
    ASSERT_EQ(run.Error(), "");
    // The warning embeds the detection error, which starts with "reach ollama at <url>: ". The
    // connection reason in between varies, so only the two ends are matched.
    EXPECT_NE(run.out.find("warning: no local Ollama at " + down_url +
                           " (reach ollama at " + down_url + ": "),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(") — skipping local endpoint registration\n"),
              std::string::npos);
    // Set-up still reaches the join block without any local models.
    EXPECT_NE(run.out.find("Run this on every other machine"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("the second registration fails");
    server_.ClearRequests();
    ServeModels(ollama_, {"a", "b", "c"});
    // Rescripted so the first registration succeeds and the second gets a 500.
    server_.OnSequence(
        "POST /endpoints",
        {{.body = R"({"id":"ep-1"})"}, {.status = 500, .body = "disk full\n"}});
    CmdRun run = Init();
    // Init stops at the first failed registration; the error wraps the server body with its
    // trailing newline dropped.
    EXPECT_EQ(
        run.Error(),
        "register ollama/b: add endpoint: POST /endpoints: 500: disk full");
    // The line for "a" stays, but the join block is not printed after a failed registration.
    EXPECT_EQ(run.out,
              "enrollment profile set (no frontier providers — set "
              "OPENAI_API_KEY/XAI_API_KEY to add)\n"
              "registered ollama/a (id ep-1)\n");
    // Two posts mean "c" was never attempted.
    EXPECT_EQ(Sent("POST", "/endpoints").size(), 2u);
  }
  {
    SCOPED_TRACE("the profile is refused after config.json was written");
    server_.ClearRequests();
    // A config without a coordinator; the old token is still sent.
    WriteConfig(R"({"token":"old-token"})");
    server_.On("PUT /enroll", {.status = 403, .body = "admin role required\n"});
    CmdRun run = Init();
    EXPECT_EQ(run.Error(),
              "set enroll profile: PUT /enroll: 403: admin role required");
    // Nothing is printed, because the refusal comes before the profile line.
    EXPECT_EQ(run.out, "");
    // config.json is written before PUT /enroll, so the refusal leaves the new coordinator and a
    // fresh 32-character token on disk.
    json saved = SavedConfig();
    EXPECT_EQ(saved["coordinator"], server_.URL());
    EXPECT_EQ(saved["token"].get<std::string>().size(), 32u);
    // The rewritten config keeps owner-only mode 0600.
    EXPECT_EQ(ModeOf(dir_ + "/config.json"), 0600u);
    EXPECT_TRUE(Sent("POST", "/endpoints").empty());
  }
}

TEST_F(InitTest, OtherCoordinatorGetsTheOldToken) {
  net::testkit::FakeServer other;
  other.On("PUT /enroll", {.status = 204});
  ServeModels(ollama_, {});
  // A stray positional word does not cause an error.
  CmdRun run = Call(CmdInit, {"--coordinator", other.URL(), "--ollama",
                              ollama_.URL(), "stray"});
  ASSERT_EQ(run.Error(), "");
  // Only the coordinator named by the flag is contacted. Its single request is the enrollment,
  // because the empty model list registers nothing.
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(other.Requests()[0].headers.Get("Authorization"),
            "Bearer old-token");
  EXPECT_EQ(SavedConfig()["coordinator"], other.URL());
}

// Gives each test a home directory under dir_ and a SetupHost backed by a scripted machine,
// installed through SetupHostOverride. The coordinator serves a fixed enrollment profile and a
// minted runner token. The model server lists two models.
class JoinTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    home_ = dir_ + "/home";
    // Kept on the heap so its address stays fixed for the lambdas in host_, which capture it.
    machine_ = std::make_unique<FakeMachine>(home_);
    host_ = machine_->Host();
    // Built from host_'s address; TearDown releases it before the base TearDown runs.
    override_ = std::make_unique<SetupHostOverride>(&host_);
    server_.On("GET /enroll", {.body = Profile()});
    server_.On("POST /tokens",
               {.body = R"({"id":"tok-7","secret":"klv_RUNNER"})"});
    ServeModels(ollama_, {"qwen:7b", "llama3:8b"});
  }
  void TearDown() override {
    // Released first so the override ends before CmdTest tears down.
    override_.reset();
    CmdTest::TearDown();
  }
  // The profile has two capabilities, a fractional out cost (15.5) that must survive into
  // runner.json, and one frontier endpoint carrying the key sk-KEY.
  static std::string Profile() {
    return R"({"capabilities":["can-execute","can-review"],)"
           R"("frontierRefInPerMtok":3,"frontierRefOutPerMtok":15.5,)"
           R"("pollIntervalSec":3,"heartbeatIntervalSec":30,)"
           R"("workerStaleTtlSec":300,"frontierEndpoints":[{"provider":"openai",)"
           R"("baseURL":"","model":"gpt-4o","apiKey":"sk-KEY","tier":5,)"
           R"("costInPerMtok":2.5,"costOutPerMtok":10}]})";
  }
  // `in` becomes standard input, which is where --token - reads the token.
  CmdRun Join(Args args, const std::string& in = "") {
    return Call(CmdRunnerJoin, args, in);
  }
  std::string RunnerJSON() const {
    auto text = base::ReadFile(dir_ + "/runner.json");
    return text ? *text : "";
  }

  // A machine whose service managers answer as scripted.
  struct FakeMachine {
    explicit FakeMachine(std::string h) : home(std::move(h)) {}
    // Each callback captures this, so hostname and fail_prefix are read at call time and tests may
    // change them between runs. run records every command joined by spaces and fails, with "exit
    // status 1", any command that starts with fail_prefix. An empty prefix fails nothing.
    SetupHost Host() {
      SetupHost s;
      s.home = [this] { return home; };
      s.hostname = [this] { return hostname; };
      s.run = [this](const base::Context&,
                     const std::vector<std::string>& argv) -> base::Status {
        std::string line = base::Join(argv, " ");
        calls.push_back(line);
        // rfind with position 0 matches only at the start, making this a prefix test.
        if (!fail_prefix.empty() && line.rfind(fail_prefix, 0) == 0)
          return base::Fail("exit status 1");
        return base::Ok();
      };
      return s;
    }
    std::string home;
    // Becomes both name and host in runner.json unless --name is given.
    std::string hostname = "box1";
    std::string fail_prefix;
    // Accumulates across runs until a test clears it.
    std::vector<std::string> calls;
  };

  std::string home_;
  std::unique_ptr<FakeMachine> machine_;
  SetupHost host_;
  std::unique_ptr<SetupHostOverride> override_;
  net::testkit::FakeServer ollama_;
};

TEST_F(JoinTest, WritesRunnerConfigAndInstalls) {
  // A file left by an earlier join, readable by all, ends at 0600.
  std::ofstream(dir_ + "/runner.json") << "{}";
  // The earlier file starts at mode 0644.
  fs::permissions(dir_ + "/runner.json",
                  fs::perms::owner_read | fs::perms::owner_write |
                      fs::perms::group_read | fs::perms::others_read);
  CmdRun run = Join({server_.URL(), "--token", "join-string", "--ollama",
                     ollama_.URL(), "--install", "--runner-bin", "/opt/kr"});
  ASSERT_EQ(run.Error(), "") << run.out;
  const std::string path = dir_ + "/runner.json";
  // Endpoints list the local models in /api/tags order (tier 3, zero cost, empty key), then the
  // profile's frontier entries. The profile's workerStaleTtlSec is not copied.
  EXPECT_EQ(RunnerJSON(),
            "{\n"
            "  \"coordinator\": \"" +
                server_.URL() +
                "\",\n"
                "  \"token\": \"join-string\",\n"
                "  \"name\": \"box1\",\n"
                "  \"host\": \"box1\",\n"
                "  \"capabilities\": [\n"
                "    \"can-execute\",\n"
                "    \"can-review\"\n"
                "  ],\n"
                "  \"endpoints\": [\n"
                "    {\n"
                "      \"provider\": \"ollama\",\n"
                "      \"baseURL\": \"" +
                ollama_.URL() +
                "\",\n"
                "      \"model\": \"qwen:7b\",\n"
                "      \"apiKey\": \"\",\n"
                "      \"tier\": 3,\n"
                "      \"costInPerMtok\": 0,\n"
                "      \"costOutPerMtok\": 0\n"
                "    },\n"
                "    {\n"
                "      \"provider\": \"ollama\",\n"
                "      \"baseURL\": \"" +
                ollama_.URL() +
                "\",\n"
                "      \"model\": \"llama3:8b\",\n"
                "      \"apiKey\": \"\",\n"
                "      \"tier\": 3,\n"
                "      \"costInPerMtok\": 0,\n"
                "      \"costOutPerMtok\": 0\n"
                "    },\n"
                "    {\n"
                "      \"provider\": \"openai\",\n"
                "      \"baseURL\": \"\",\n"
                "      \"model\": \"gpt-4o\",\n"
                "      \"apiKey\": \"sk-KEY\",\n"
                "      \"tier\": 5,\n"
                "      \"costInPerMtok\": 2.5,\n"
                "      \"costOutPerMtok\": 10\n"
                "    }\n"
                "  ],\n"
                "  \"pollIntervalSec\": 3,\n"
                "  \"heartbeatIntervalSec\": 30,\n"
                "  \"frontierRefInPerMtok\": 3,\n"
                "  \"frontierRefOutPerMtok\": 15.5\n"
                "}");
  EXPECT_EQ(ModeOf(path), 0600u);
  // Three endpoints are the two local models plus the one frontier entry.
  EXPECT_EQ(run.out, "wrote runner config to " + path +
                         " (3 endpoints)\n✓ installed + started the "
                         "kelvo-runner systemd service\n");
  // The frontier key is written to the file but never printed.
  EXPECT_EQ(run.out.find("sk-KEY"), std::string::npos);
  // Lingering is enabled first, then systemd reloads, then the service is enabled and started in
  // one step.
  EXPECT_EQ(machine_->calls,
            (std::vector<std::string>{
                "loginctl enable-linger", "systemctl --user daemon-reload",
                "systemctl --user enable --now kelvo-runner"}));
  auto unit =
      base::ReadFile(home_ + "/.config/systemd/user/kelvo-runner.service");
  ASSERT_TRUE(unit);
  // ExecStart uses the --runner-bin path and the absolute config path.
  EXPECT_NE(unit->find("ExecStart=/opt/kr --config " + path + "\n"),
            std::string::npos);
  // A join string is no issued token: nothing minted, the token goes to the
  // coordinator as given.
  EXPECT_TRUE(Sent("POST", "/tokens").empty());
  auto get = Sent("GET", "/enroll");
  ASSERT_EQ(get.size(), 1u);
  // The profile is fetched once, with the join string as the bearer token.
  EXPECT_EQ(get[0].headers.Get("Authorization"), "Bearer join-string");
}

TEST_F(JoinTest, AdminTokenIsReplacedByARunnerToken) {
  // --token - reads the token from standard input; the header check below shows the trailing
  // newline is stripped.
  CmdRun run = Join({server_.URL(), "--token", "-", "--ollama", ollama_.URL(),
                     "--name", "gpu-1", "--runner-bin", "/opt/kr"},
                    std::string(kAdmin) + "\n");
  ASSERT_EQ(run.Error(), "") << run.out;
  auto mint = Sent("POST", "/tokens");
  ASSERT_EQ(mint.size(), 1u);
  // The minted token is named "runner <name>", has role runner and an empty project.
  EXPECT_EQ(
      json::parse(mint[0].body),
      (json{{"name", "runner gpu-1"}, {"role", "runner"}, {"project", ""}}));
  EXPECT_EQ(mint[0].headers.Get("Authorization"),
            std::string("Bearer ") + kAdmin);
  json written = json::parse(RunnerJSON());
  // runner.json holds only the minted secret; the name comes from --name and the host from the
  // machine's hostname.
  EXPECT_EQ(written["token"], "klv_RUNNER");
  EXPECT_EQ(written["name"], "gpu-1");
  EXPECT_EQ(written["host"], "box1");
  EXPECT_EQ(RunnerJSON().find(kAdmin), std::string::npos);
  const std::string path = dir_ + "/runner.json";
  EXPECT_EQ(run.out, "wrote runner config to " + path +
                         " (3 endpoints)\n"
                         "stored a runner-role token (id tok-7); the admin "
                         "token was not written\n"
                         "start it with:  /opt/kr --config " +
                         path + "\n");
  EXPECT_EQ(run.out.find(kAdmin), std::string::npos);
  // Without --install no service commands run, and the output gives the start command instead.
  EXPECT_TRUE(machine_->calls.empty());
}

TEST_F(JoinTest, Refusals) {
  struct Case {
    std::string name;
    Args args;
    std::string in;
    std::function<void()> arrange;
    std::string want_error;
    size_t want_requests;
  };
  const std::string url = server_.URL();
  // The URL must be the first word: flags before it count as no URL. Standard input holding only
  // "\n" reads as an empty token. A rejected token costs one request. A refused mint costs two:
  // the profile fetch and the mint.
  const std::vector<Case> cases = {
      {"flags before the URL",
       {"--token", "t", url},
       "",
       nullptr,
       "coordinator URL is required: kelvo runner join <url> --token <t>",
       0},
      {"no words",
       {},
       "",
       nullptr,
       "coordinator URL is required: kelvo runner join <url> --token <t>",
       0},
      {"empty token",
       {url, "--token", ""},
       "",
       nullptr,
       "--token is required",
       0},
      {"empty token on standard input",
       {url, "--token", "-"},
       "\n",
       nullptr,
       "--token is required",
       0},
      {"wrong token",
       {url, "--token", "bad"},
       "",
       [this] {
         server_.On("GET /enroll",
                    {.status = 401, .body = "invalid or missing token\n"});
       },
       "get enroll profile from " + url +
           ": get enroll profile: GET /enroll: 401: invalid or missing token",
       1},
      {"the mint refused",
       {url, "--token", kAdmin},
       "",
       [this] {
         server_.On("POST /tokens",
                    {.status = 403, .body = "admin role required\n"});
       },
       "create runner token: POST /tokens: 403: admin role required",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // Both routes are rescripted every iteration because an earlier case's arrange replaced one of
    // them.
    server_.On("GET /enroll", {.body = Profile()});
    server_.On("POST /tokens",
               {.body = R"({"id":"tok-7","secret":"klv_RUNNER"})"});
    if (c.arrange) c.arrange();
    Args args = c.args;
    // --ollama is added only when the URL leads, so cases refused during argument parsing keep
    // their argument lists exactly as written.
    if (!args.empty() && args[0] == url) {
      args.insert(args.end(), {"--ollama", ollama_.URL()});
    }
    CmdRun run = Join(args, c.in);
    EXPECT_EQ(run.Error(), c.want_error);
    // Counts coordinator requests; the count is 0 when the command refuses before any network
    // call.
    EXPECT_EQ(server_.Requests().size(), c.want_requests);
    // No refusal leaves a runner.json behind.
    EXPECT_FALSE(fs::exists(dir_ + "/runner.json"));
    EXPECT_EQ(run.out.find(kAdmin), std::string::npos);
  }
}

TEST_F(JoinTest, DegradedMachines) {
  {
    SCOPED_TRACE("no model server: frontier entries only");
    net::testkit::FakeServer down;
    const std::string down_url = down.URL();
    down.Stop();
    CmdRun run = Join({server_.URL(), "--token", "j", "--ollama", down_url,
                       "--runner-bin", "/opt/kr"});
    ASSERT_EQ(run.Error(), "");
    // rfind at position 0 checks that the output begins with the warning.
    EXPECT_EQ(run.out.rfind("warning: no local Ollama at " + down_url +
                                " (reach ollama at " + down_url + ": ",
                            0),
              0u)
        << run.out;
    // Join continues with only the frontier entry, so the count is 1.
    EXPECT_NE(run.out.find(") — no local endpoints added\nwrote runner config "
                           "to " +
                           dir_ + "/runner.json (1 endpoints)\n"),
              std::string::npos)
        << run.out;
    json written = json::parse(RunnerJSON());
    ASSERT_EQ(written["endpoints"].size(), 1u);
    EXPECT_EQ(written["endpoints"][0]["provider"], "openai");
  }
  {
    SCOPED_TRACE("no name, no host name, no endpoints at all");
    // Empty hostname, a profile with null capabilities, and no local models.
    machine_->hostname = "";
    server_.On("GET /enroll", {.body = R"({"capabilities":null})"});
    ServeModels(ollama_, {});
    CmdRun run = Join({server_.URL(), "--token", "j", "--ollama", ollama_.URL(),
                       "--runner-bin", "/opt/kr"});
    ASSERT_EQ(run.Error(), "");
    // The name falls back to "runner" and host is omitted when empty. Absent profile fields come
    // out as null or 0, and an empty endpoint list is written as null.
    EXPECT_EQ(RunnerJSON(),
              "{\n  \"coordinator\": \"" + server_.URL() +
                  "\",\n  \"token\": \"j\",\n  \"name\": \"runner\",\n"
                  "  \"capabilities\": null,\n  \"endpoints\": null,\n"
                  "  \"pollIntervalSec\": 0,\n  \"heartbeatIntervalSec\": 0,\n"
                  "  \"frontierRefInPerMtok\": 0,\n"
                  "  \"frontierRefOutPerMtok\": 0\n}");
  }
  {
    SCOPED_TRACE("no systemctl: the command still succeeds");
    machine_->hostname = "box1";
    // A failed reload still lets the command succeed; it prints the manual commands followed by
    // the start line.
    machine_->fail_prefix = "systemctl --user daemon-reload";
    CmdRun run = Join({server_.URL(), "--token", "j", "--ollama", ollama_.URL(),
                       "--install", "--runner-bin", "/opt/kr"});
    ASSERT_EQ(run.Error(), "");
    EXPECT_NE(run.out.find("systemd not available (exit status 1); run "
                           "manually:\n  systemctl --user daemon-reload && "
                           "systemctl --user enable --now kelvo-runner\n"
                           "start it with:  /opt/kr --config " +
                           dir_ + "/runner.json\n"),
              std::string::npos)
        << run.out;
  }
  {
    SCOPED_TRACE("enable fails");
    // Cleared so the count below covers this run only.
    machine_->calls.clear();
    machine_->fail_prefix = "systemctl --user enable";
    CmdRun run = Join({server_.URL(), "--token", "j", "--ollama", ollama_.URL(),
                       "--install", "--runner-bin", "/opt/kr"});
    ASSERT_EQ(run.Error(), "");
    EXPECT_NE(run.out.find("could not start service (exit status 1); run:\n"
                           "  systemctl --user enable --now kelvo-runner\n"
                           "start it with:  /opt/kr --config "),
              std::string::npos)
        << run.out;
    // The reload succeeded here, so all three commands were attempted before enable failed.
    EXPECT_EQ(machine_->calls.size(), 3u);
  }
}

TEST_F(JoinTest, EndpointCommandsFromAModelServer) {
  server_.OnSequence(
      "POST /endpoints",
      {{.body = R"({"id":"e1"})"}, {.status = 403, .body = "forbidden\n"}});
  // --tier 20 replaces the default tier 3, and the trailing word is ignored. The second model's
  // 403 stops the command after the first one registered.
  CmdRun run = Call(CmdEndpointAddOllama,
                    {"--url", ollama_.URL(), "--tier", "20", "ignored"});
  EXPECT_EQ(run.Error(),
            "register ollama/llama3:8b: add endpoint: POST /endpoints: 403: "
            "forbidden");
  EXPECT_EQ(run.out, "registered ollama/qwen:7b (id e1)\n");
  auto sent = Sent("POST", "/endpoints");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body)["capabilityTier"], 20);
  EXPECT_EQ(json::parse(sent[0].body)["address"], ollama_.URL());

  // Each removal and add command refuses missing arguments with its usage line and no error from
  // the server.
  run = Call(CmdEndpointRm, {});
  EXPECT_EQ(run.Error(), "usage: kelvo endpoint rm <id>");
  run = Call(CmdWorkerRm, {});
  EXPECT_EQ(run.Error(), "usage: kelvo workers rm <id>");
  run = Call(CmdEndpointAdd, {"--provider", "openai"});
  EXPECT_EQ(run.Error(),
            "usage: kelvo endpoint add --provider <p> --model <m> [--address "
            "--machine --tier --cost-in --cost-out]");
  // Ids are one path segment each.
  server_.ClearRequests();
  server_.On("DELETE /workers/{id}", {.status = 204});
  // Each id gets its own DELETE. The space becomes %20 and ? becomes %3F, while = stays literal,
  // so the query-like text stays inside one path segment.
  run = Call(CmdWorkerRm, {"w 1?x=y", "w2"});
  ASSERT_EQ(run.Error(), "");
  EXPECT_EQ(run.out, "removed worker w 1?x=y\nremoved worker w2\n");
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(server_.Requests()[0].target, "/workers/w%201%3Fx=y");
}

}  // namespace
}  // namespace kelvo::cli::setup_cmd_test

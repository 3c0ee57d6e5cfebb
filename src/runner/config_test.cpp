/*
 * Tests LoadConfig by writing JSON text to a scratch file and checking the loaded values or the
 * refusal text. It also covers the capability warnings, the session-transport checks, For's
 * per-project overrides and ToJson's output. The refusal cases also check that no error echoes a
 * secret from the file, and the round trip checks that ToJson's output loads back to an equal
 * Config.
 */
#include "runner/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "runner/test_util.h"

namespace kelvo::runner {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ScratchDir;

// The "-SECRET" markers in token and key values let the refusal tests check that no error text
// quotes them.
constexpr char kMinimal[] =
    R"({"coordinator": "http://c:7000", "token": "tok-SECRET",
  "name": "box", "endpoints": [{"provider": "ollama", "baseURL": "http://127.0.0.1:11434",
  "model": "qwen", "apiKey": "key-SECRET"}]})";

// Every call rewrites the same runner.json with mode 0600, so the cases in a table run one after
// another over a single file.
base::Result<Config> LoadText(const ScratchDir& dir, std::string_view text) {
  std::string path = dir.File("runner.json");
  if (auto st = base::WriteFile(path, text, 0600); !st)
    return base::Unexpected(st.error());
  return LoadConfig(path);
}

TEST(LoadConfigTest, Loads) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"defaults", kMinimal,
       [](const Config& c) {
         EXPECT_EQ(c.coordinator, "http://c:7000");
         EXPECT_EQ(c.name, "box");
         ASSERT_EQ(c.endpoints.size(), 1u);
         EXPECT_EQ(c.endpoints[0].base_url, "http://127.0.0.1:11434");
         EXPECT_EQ(c.endpoints[0].api_key, "key-SECRET");
         EXPECT_FALSE(c.endpoints[0].local.has_value());
         EXPECT_EQ(c.poll_interval_sec, 3);
         EXPECT_EQ(c.heartbeat_interval_sec, 30);
         EXPECT_EQ(c.update_check_interval_sec, 86400);
         EXPECT_EQ(c.frontier_ref_in_per_mtok, 3.0);
         EXPECT_EQ(c.frontier_ref_out_per_mtok, 15.0);
         EXPECT_TRUE(c.capabilities.empty());
         EXPECT_FALSE(c.capabilities.nil());
         EXPECT_TRUE(c.autoDetectModels());
         EXPECT_FALSE(c.executor || c.render || c.sd || c.session);
       }},
      {"only exact zeros are defaulted",
       R"({"pollIntervalSec": 0, "heartbeatIntervalSec": -1, "updateCheckIntervalSec": -1,
           "frontierRefInPerMtok": 0.5, "frontierRefOutPerMtok": 0})",
       [](const Config& c) {
         // Only the exact zeros change: -1 and 0.5 survive, and pollIntervalSec 0 becomes 3 and
         // frontierRefOutPerMtok 0 becomes 15.
         EXPECT_EQ(c.poll_interval_sec, 3);
         EXPECT_EQ(c.heartbeat_interval_sec, -1);
         EXPECT_EQ(c.update_check_interval_sec, -1);
         EXPECT_EQ(c.frontier_ref_in_per_mtok, 0.5);
         EXPECT_EQ(c.frontier_ref_out_per_mtok, 15.0);
       }},
      {"negative poll kept", R"({"pollIntervalSec": -1})",
       [](const Config& c) { EXPECT_EQ(c.poll_interval_sec, -1); }},
      {"autoDetectModels null", R"({"autoDetectModels": null})",
       [](const Config& c) { EXPECT_TRUE(c.autoDetectModels()); }},
      {"autoDetectModels false", R"({"autoDetectModels": false})",
       [](const Config& c) {
         EXPECT_FALSE(c.autoDetectModels());
         EXPECT_EQ(c.auto_detect_models, false);
       }},
      {"session null loads", R"({"session": null})",
       [](const Config& c) { EXPECT_FALSE(c.session.has_value()); }},
      {"top-level null", "null",
       [](const Config& c) {
         // A bare null decodes to an empty Config, yet the defaults still apply.
         EXPECT_EQ(c.name, "");
         EXPECT_TRUE(c.endpoints.empty());
         EXPECT_EQ(c.poll_interval_sec, 3);
         EXPECT_EQ(c.frontier_ref_out_per_mtok, 15.0);
       }},
      {"keys in any case",
       R"({"COORDINATOR": "http://x", "PollIntervalSec": 7, "autodetectmodels": false,
           "Endpoints": [{"BASEURL": "http://o", "NumCtx": 8192, "LOCAL": false}],
           "SD": {"Endpoint": "http://comfy", "SharedGpu": true}})",
       [](const Config& c) {
         // Mixed-case keys such as "BASEURL" and "SharedGpu" still reach their fields.
         EXPECT_EQ(c.coordinator, "http://x");
         EXPECT_EQ(c.poll_interval_sec, 7);
         EXPECT_FALSE(c.autoDetectModels());
         ASSERT_EQ(c.endpoints.size(), 1u);
         EXPECT_EQ(c.endpoints[0].base_url, "http://o");
         EXPECT_EQ(c.endpoints[0].num_ctx, 8192);
         EXPECT_EQ(c.endpoints[0].local, false);
         ASSERT_TRUE(c.sd.has_value());
         EXPECT_EQ(c.sd->endpoint, "http://comfy");
         EXPECT_TRUE(c.sd->shared_gpu);
       }},
      {"text after the first value is not read",
       R"({"name": "a"} {"name": "b"} not json)",
       [](const Config& c) { EXPECT_EQ(c.name, "a"); }},
      {"sections",
       R"({"executor": {"repoDir": "/r", "maxIters": 30, "projects": {"p": {"baseRef": "dev"}}},
           "render": {"sshHost": "gpu1", "sshOpts": ["-p", "2222"], "timeoutSec": 60},
           "modelByType": {"default": "m1", "review": "m2"}})",
       [](const Config& c) {
         ASSERT_TRUE(c.executor.has_value());
         EXPECT_EQ(c.executor->repo_dir, "/r");
         EXPECT_EQ(c.executor->max_iters, 30);
         // The project entry sets only baseRef; its other fields stay empty and are not filled
         // from the executor.
         EXPECT_EQ(c.executor->projects.at("p").base_ref, "dev");
         ASSERT_TRUE(c.render.has_value());
         EXPECT_THAT(c.render->ssh_opts, ElementsAre("-p", "2222"));
         EXPECT_EQ(c.render->timeout_sec, 60);
         EXPECT_EQ(c.model_by_type.at("review"), "m2");
       }},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadText(dir, c.text);
    // ASSERT inside the loop stops the whole test at the first case that fails to load.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    c.check(*cfg);
  }
}

TEST(LoadConfigTest, Refuses) {
  struct Case {
    const char* name;
    std::string text;
    // Matched as a substring, so a case may give only the distinctive part of the message.
    std::string want;  // after the quoted path
  };
  const Case cases[] = {
      {"malformed", R"({"token": "tok-SECRET", "name": })",
       ": invalid character '}' looking for beginning of value"},
      {"empty file", "", ": EOF"},
      {"wrong type", R"({"token": "tok-SECRET", "pollIntervalSec": "3"})",
       ": json: cannot unmarshal string into Go struct field "
       "Config.pollIntervalSec of type int64"},
      {"fraction for an integer", R"({"pollIntervalSec": 1.5})",
       "cannot unmarshal number 1.5"},
      {"nested wrong type", R"({"endpoints": [{"tier": "high"}]})",
       "EndpointConfig.tier"},
      {"top-level list", "[]",
       ": json: cannot unmarshal array into Go value of type Config"},
      {"transport in session", R"({"session": {"Transport": {}}})",
       "cannot unmarshal object into Go struct field SessionConfig.Transport"},
      {"session without transport", R"({"session": {}})",
       ": \"session\" is set but has no transport: a SessionTransport is an "
       "interface, so it "
       "cannot come from a config file and must be supplied by the process "
       "that builds this "
       "Config"},
      {"session with a null transport",
       R"({"session": {"Transport": null, "AckTimeout": 5}})",
       "\"session\" is set but has no transport"},
      {"can-session capability",
       R"({"token": "tok-SECRET", "capabilities": [" can-session "]})",
       ": capability \"can-session\" is declared but this runner has no "
       "session transport: it "
       "would advertise can-session to the coordinator, be dispatched session "
       "tasks, and fail "
       "every one"},
  };
  ScratchDir dir;
  // The same path LoadText writes, used to build the expected prefix.
  std::string path = dir.File("runner.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadText(dir, c.text);
    ASSERT_FALSE(cfg.has_value());
    const std::string& text = cfg.error().text();
    // Cases named with "session" fail in validateSessionCapability, which LoadConfig prefixes with
    // "config". "transport in session" is the exception: it fails while decoding and gets "decode
    // config".
    bool session_check =
        std::string_view(c.name).find("session") != std::string_view::npos &&
        std::string_view(c.name) != "transport in session";
    std::string prefix =
        (session_check ? "config \"" : "decode config \"") + path + "\"";
    EXPECT_THAT(text, ::testing::StartsWith(prefix));
    EXPECT_THAT(text, HasSubstr(c.want));
    // The refused texts include the token "tok-SECRET", which must never appear in the error.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("SECRET")));
  }

  auto missing = LoadConfig(dir.File("absent.json"));
  ASSERT_FALSE(missing.has_value());
  // The open error wraps the PathError, so the system's message appears after the path.
  EXPECT_EQ(missing.error().text(), "open config \"" + dir.File("absent.json") +
                                        "\": open " + dir.File("absent.json") +
                                        ": no such file or directory");
  // ENOENT survives the wrapping, so callers can tell a missing file from a broken one.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(LoadConfigTest, CapabilitiesTrimmedAndWarned) {
  ScratchDir dir;
  LogCapture log;
  auto cfg =
      LoadText(dir, R"({"capabilities": [" can-review\t", "", "  ", "can-code",
      "frontier", "gpu-render", "image-model:flux-dev", "can-land", "can-review"]})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_THAT(cfg->capabilities,
              ElementsAre("can-review", "can-code", "frontier", "gpu-render",
                          "image-model:flux-dev", "can-land", "can-review"));
  // Exactly three warnings: gpu-render is known, the image-model: word passes by prefix, and the
  // repeated can-review is not warned about.
  EXPECT_THAT(
      log.lines(),
      ElementsAre(
          "warn: capability \"can-code\" is retired -- use \"can-execute\"",
          "warn: capability \"frontier\" is retired and has no replacement",
          "warn: unsupported capability \"can-land\""));
}

TEST(SessionTest, UsableTransportAllowsCanSession) {
  struct NullTransport : SessionTransport {
    // Each method just succeeds; only the presence of the transport matters to these checks.
    SessionAck Ack(const base::Context&, std::string_view id,
                   base::Duration) override {
      return {std::string(id), true};
    }
    base::Status CreateSession(const base::Context&) override {
      return base::Ok();
    }
    base::Status Deliver(const base::Context&, std::string_view,
                         std::string_view) override {
      return base::Ok();
    }
  };
  Config cfg;
  cfg.capabilities = {"can-session"};
  EXPECT_FALSE(hasUsableSessionTransport(cfg));
  // With no session block at all, "can-session" is refused; has_value() false means an error.
  EXPECT_FALSE(validateSessionCapability(cfg).has_value());
  cfg.session = SessionConfig{};
  EXPECT_TRUE(isNilTransport(cfg.session->transport));
  // An empty session block is still refused, now by the missing-transport check.
  EXPECT_FALSE(validateSessionCapability(cfg).has_value());
  cfg.session->transport = std::make_shared<NullTransport>();
  EXPECT_TRUE(hasUsableSessionTransport(cfg));
  // Once a transport is set, both the block and "can-session" are accepted.
  EXPECT_TRUE(validateSessionCapability(cfg).has_value());
}

TEST(ExecutorForTest, Cases) {
  ExecutorConfig exec;
  exec.repo_dir = "/r";
  exec.build_test = "make test";
  exec.max_iters = 5;
  exec.max_tokens = 1000;
  exec.projects["only-base"] = {"", "", "dev"};
  exec.projects["all-empty"] = {"", "", ""};
  exec.projects["paths"] = {"/p", "ctest", ""};
  struct Case {
    std::optional<ExecutorConfig> exec;
    const char* project;
    const char* repo;
    const char* build;
    const char* base;
  };
  // Each row gives the project's expected repo, build and base. The nullopt row shows that absent
  // settings still get base "main", and the unknown project falls back to the executor's own
  // values.
  const Case cases[] = {
      {std::nullopt, "any", "", "", "main"},
      {exec, "only-base", "/r", "make test", "dev"},
      {exec, "all-empty", "/r", "make test", "main"},
      {exec, "paths", "/p", "ctest", "main"},
      {exec, "unknown", "/r", "make test", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    ExecutorConfig got = For(c.exec, c.project);
    EXPECT_EQ(got.repo_dir, c.repo);
    EXPECT_EQ(got.build_test, c.build);
    EXPECT_EQ(got.base_ref, c.base);
    // The other fields, the projects map included, are copied whole from the executor.
    EXPECT_EQ(got.max_iters, c.exec ? 5 : 0);
    EXPECT_EQ(got.projects.size(), c.exec ? 3u : 0u);
  }
}

TEST(ConfigJsonTest, OmitsEmptyKeys) {
  Config cfg;
  cfg.coordinator = "http://c";
  cfg.token = "t";
  cfg.name = "n";
  EndpointConfig ep;
  ep.provider = "ollama";
  ep.base_url = "http://o";
  ep.model = "m";
  cfg.endpoints.push_back(ep);
  cfg.executor.emplace().repo_dir = "/r";
  cfg.executor->projects["p"] = {"/p", "", ""};
  cfg.render.emplace().ssh_host = "gpu1";
  cfg.sd.emplace().endpoint = "http://comfy";
  // The expected output shows which keys are always written (the endpoint's zero fields, the
  // intervals, every executor field) and which are dropped when empty. Capabilities was never set,
  // so it is written as null.
  EXPECT_EQ(
      base::DumpJson(ToJson(cfg)),
      R"({"coordinator":"http://c","token":"t","name":"n","capabilities":null,)"
      R"("endpoints":[{"provider":"ollama","baseURL":"http://o","model":"m","apiKey":"",)"
      R"("tier":0,"costInPerMtok":0,"costOutPerMtok":0}],"pollIntervalSec":0,)"
      R"("heartbeatIntervalSec":0,"frontierRefInPerMtok":0,"frontierRefOutPerMtok":0,)"
      R"("executor":{"repoDir":"/r","buildTest":"","baseRef":"","maxIters":0,)"
      R"("maxTokens":0,"projects":{"p":{"repoDir":"/p","buildTest":""}}},)"
      R"("render":{"sshHost":"gpu1"},"sd":{"endpoint":"http://comfy"}})");
}

TEST(ConfigJsonTest, RoundTrip) {
  Config cfg;
  cfg.coordinator = "http://coord:7000/";
  cfg.token = "tok";
  cfg.name = "box";
  cfg.host = "box.lan";
  cfg.capabilities = {"can-review", "image-model:flux"};
  // Positional initialisers in member order: provider, base URL, model, key, tier, in and out
  // costs, local and num_ctx.
  cfg.endpoints = {
      {"ollama", "http://127.0.0.1:11434", "qwen", "", 30, 0, 0, std::nullopt,
       16384},
      {"anthropic", "", "big", "sk-x", 90, 3, 15, false, 0},
  };
  cfg.poll_interval_sec = 5;
  cfg.heartbeat_interval_sec = 10;
  // A negative value survives the reload because only an exact 0 is defaulted.
  cfg.update_check_interval_sec = -1;
  cfg.frontier_ref_in_per_mtok = 2.5;
  cfg.frontier_ref_out_per_mtok = 12.25;
  cfg.executor = ExecutorConfig{"/r", "make", "trunk",
                                40,   200000, {{"p", {"/p", "ctest", "dev"}}}};
  cfg.render =
      RenderConfig{"gpu1", "me", {"-p", "22"}, "/w", {"blender"}, 120, "RTX"};
  cfg.sd =
      SDConfig{"http://comfy:8188", "flux.safetensors", 4, "1024x1024", true};
  cfg.model_by_type = {{"default", "qwen"}, {"review", "big"}};
  // Every field is non-zero, so nothing is omitted or defaulted. No session block is set, since
  // one would reload with a nil transport and be refused.
  cfg.auto_detect_models = false;

  ScratchDir dir;
  auto loaded = LoadText(dir, base::DumpJsonIndent(ToJson(cfg), "", "  "));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // The defaulted operator== compares every member, nested records and maps included.
  EXPECT_TRUE(*loaded == cfg) << base::DumpJson(ToJson(*loaded));
}

}  // namespace
}  // namespace kelvo::runner

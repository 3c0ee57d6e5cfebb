/*
 * Tests context calibration, both on its own and as used by the runner. A fake Ollama server
 * records requests, and a model's fit_num_ctx sets how far it can grow before spilling. A stepping
 * clock makes every probe last exactly one step, so latencies are exact. CalibRunner gives each
 * runner a fixed accelerator and a calibration file in a scratch directory. The NumCtxFor tests
 * then check when the runner probes, when it saves or reads the file, and when it uses a
 * configured size instead.
 */
#include "runner/calib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "fakes/fake_ollama.h"
#include "net/testkit.h"
#include "runner/harness_for_test.h"
#include "runner/ollama_server.h"
#include "runner/runner.h"

namespace kelvo::runner {
namespace {

using testing::Harness;
using testing::LogCount;
using testing::ScratchDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Moves on by `step` every time it is read, so each probe (read at its
// start and at its end) lasts exactly one step.
class SteppingClock : public base::Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  // fetch_add returns the count before adding. A probe's start read returning k and its end read
  // returning k+1 give a latency of one step, for example 812 ms.
  base::SystemTime Now() const override {
    return base::FromUnix(1700000000) + step_ * reads_.fetch_add(1);
  }

 private:
  std::chrono::milliseconds step_;
  mutable std::atomic<int> reads_{0};
};

// The exact bytes probeLoad sends, with keys in its insertion order. Request bodies are compared
// as strings.
std::string ProbeBody(const std::string& model, int num_ctx) {
  return R"({"model":")" + model +
         R"(","prompt":"ping","stream":false,"keep_alive":"10m","options":{"num_ctx":)" +
         std::to_string(num_ctx) + R"(,"num_predict":1}})";
}

std::vector<std::string> Bodies(
    const std::vector<net::testkit::RecordedRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) out.push_back(r.body);
  return out;
}

// 8 GiB free allows candidates 4096 through 32768. 24 GiB total gives keys ending in ":24576MiB".
const AccelInfo kNvidia8{"nvidia", 24 * kGiB, 8 * kGiB};

// "//" after the URL shows that extra slashes still reach /api/generate. Sizes up to fit_num_ctx
// 8192 fit and 16384 spills, so calibration stops after three probes, each followed by one
// /api/ps.
TEST(CalibrateTest, StopsAtFirstSpill) {
  fakes::FakeOllama ollama({{.name = "coder:7b", .fit_num_ctx = 8192}});
  SteppingClock clock(std::chrono::milliseconds(812));
  CalibOptions opts{.clock = &clock};
  auto [n, probes] = CalibrateNumCtx(base::Context(), ollama.URL() + "//",
                                     "coder:7b", kNvidia8, opts);
  EXPECT_EQ(n, 8192);
  EXPECT_EQ(probes,
            (std::vector<ProbeResult>{
                {4096, true, 812}, {8192, true, 812}, {16384, false, 812}}));
  EXPECT_EQ(FormatProbes(probes),
            "[{4096 true 812} {8192 true 812} {16384 false 812}]");
  EXPECT_EQ(Bodies(ollama.RequestsTo("/api/generate")),
            (std::vector<std::string>{ProbeBody("coder:7b", 4096),
                                      ProbeBody("coder:7b", 8192),
                                      ProbeBody("coder:7b", 16384)}));
  for (const auto& r : ollama.RequestsTo("/api/generate")) {
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }
  EXPECT_EQ(ollama.RequestsTo("/api/ps").size(), 3u);
}

TEST(CalibrateTest, FailuresAndCPU) {
  fakes::FakeOllama ollama({{.name = "coder:7b"}});
  SteppingClock clock(std::chrono::milliseconds(5));
  CalibOptions opts{.clock = &clock};

  // A model the server does not have: the first probe fails, latency kept.
  auto [n, probes] =
      CalibrateNumCtx(base::Context(), ollama.URL(), "ghost", kNvidia8, opts);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(probes, (std::vector<ProbeResult>{{4096, false, 5}}));
  ProbeResult p;
  auto got = probeLoad(base::Context(), ollama.URL(), "ghost", 4096, opts, &p);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "probe num_ctx=4096: status 404");
  EXPECT_EQ(p.LatencyMs, 5);

  // An unreachable server.
  fakes::FakeOllama down;
  down.GoDown();
  // A server that is down also ends after one failed probe.
  auto [dn, dprobes] =
      CalibrateNumCtx(base::Context(), down.URL(), "coder:7b", kNvidia8, opts);
  EXPECT_EQ(dn, 0);
  EXPECT_EQ(dprobes.size(), 1u);

  // "cpu": the largest candidate, nothing asked.
  ollama.ClearRequests();
  // 16 GiB free gives a limit of 65536, which becomes the answer with no request at all.
  auto [cn, cprobes] =
      CalibrateNumCtx(base::Context(), ollama.URL(), "coder:7b",
                      AccelInfo{"cpu", 32 * kGiB, 16 * kGiB}, opts);
  EXPECT_EQ(cn, 65536);
  EXPECT_TRUE(cprobes.empty());
  EXPECT_TRUE(ollama.Requests().empty());
}

TEST(CalibrateTest, ProbeSharesOneLimit) {
  fakes::FakeOllama ollama({{.name = "coder:7b"}});
  // /api/ps is held, so the probe can only end on the shared 300 ms deadline. The release
  // afterwards frees the held request.
  ollama.controls().Hold("/api/ps");
  CalibOptions opts{.probe_timeout = std::chrono::milliseconds(300)};
  ProbeResult p;
  auto got =
      probeLoad(base::Context(), ollama.URL(), "coder:7b", 4096, opts, &p);
  ollama.controls().Release("/api/ps");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded))
      << got.error().text();
}

TEST(ModelFullyOnGPUTest, Table) {
  struct Case {
    const char* name;
    std::string ps;
    bool want;
    bool fails = false;
  };
  // Covers the 98 % boundary, a zero size, a match by "model", the first matching entry deciding,
  // and the maximum uint64 sizes that need 128-bit arithmetic. Bodies that cannot be decoded fail
  // with a "decode /api/ps: " prefix.
  const Case cases[] = {
      {"exactly 98 %", R"({"models":[{"name":"m","size":100,"size_vram":98}]})",
       true},
      {"97 %", R"({"models":[{"name":"m","size":100,"size_vram":97}]})", false},
      {"size 0", R"({"models":[{"name":"m","size":0,"size_vram":0}]})", false},
      {"by model",
       R"({"models":[{"name":"x","model":"m","size":5,"size_vram":5}]})", true},
      {"first entry wins",
       R"({"models":[{"name":"m","size":9,"size_vram":0},{"name":"m","size":9,"size_vram":9}]})",
       false},
      {"not listed", R"({"models":[{"name":"mm","size":9,"size_vram":9}]})",
       false},
      {"no models", R"({})", false},
      {"largest sizes",
       R"({"models":[{"name":"m","size":18446744073709551615,"size_vram":18446744073709551615}]})",
       true},
      {"not json", "<html>", false, true},
      {"size as text", R"({"models":[{"name":"m","size":"9"}]})", false, true},
  };
  for (const auto& c : cases) {
    net::testkit::FakeServer server;
    server.On("GET /api/ps", {.body = c.ps});
    auto got = modelFullyOnGPU(base::Context(), server.URL() + "/", "m", {});
    if (c.fails) {
      EXPECT_FALSE(got.has_value()) << c.name;
      if (!got) {
        EXPECT_TRUE(got.error().text().starts_with("decode /api/ps: "));
      }
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CalibrationFileTest, SaveKeepsOthersAndFormat) {
  ScratchDir dir;
  const std::string path = dir.File("calibration.json");
  // "bad" is text and "half" is 1.5. Strict loading rejects the whole file, while saving keeps the
  // two integer entries.
  ASSERT_TRUE(base::WriteFile(path,
                              R"({"z@cpu:1MiB": 4096, "bad": "x", "half": 1.5,
                                  "a@nvidia:24576MiB": 8192})",
                              0644)
                  .has_value());
  // A file with an unreadable entry reads as nothing.
  EXPECT_EQ(loadCalibration(path, "z@cpu:1MiB"), 0);

  saveCalibration(path, "m@amdgpu:16384MiB", 16384);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value());
  // Keys sorted, two-space indentation, no final newline. Mode 0600 even though the file was
  // created 0644.
  EXPECT_EQ(*text,
            "{\n"
            "  \"a@nvidia:24576MiB\": 8192,\n"
            "  \"m@amdgpu:16384MiB\": 16384,\n"
            "  \"z@cpu:1MiB\": 4096\n"
            "}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(loadCalibration(path, "m@amdgpu:16384MiB"), 16384);
  EXPECT_EQ(loadCalibration(path, "z@cpu:1MiB"), 4096);
  EXPECT_EQ(loadCalibration(path, "other"), 0);

  // Overwrites its own key; a corrupt file starts over.
  saveCalibration(path, "z@cpu:1MiB", 32768);
  EXPECT_EQ(loadCalibration(path, "z@cpu:1MiB"), 32768);
  // Truncated JSON reads as 0, and the next save starts from an empty object.
  ASSERT_TRUE(base::WriteFile(path, "{\"a\": 4096, tru", 0600).has_value());
  EXPECT_EQ(loadCalibration(path, "a"), 0);
  saveCalibration(path, "b", 1);
  EXPECT_EQ(*base::ReadFile(path), "{\n  \"b\": 1\n}");

  // The directory is never created.
  const std::string nested = dir.File("missing/calibration.json");
  saveCalibration(nested, "b", 1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
  EXPECT_EQ(loadCalibration(nested, "b"), 0);
}

TEST(CalibrationFileTest, LoadRefusesWhatIsNotAnObjectOfIntegers) {
  ScratchDir dir;
  const std::string path = dir.File("c.json");
  // An array, a bare number, an empty file, a null value, trailing text, and an integer beyond
  // int32 all read as 0. Surrounding whitespace is still accepted.
  const char* bad[] = {"[4096]",
                       "4096",
                       "",
                       "{\"k\": null}",
                       "{\"k\": 4096} trailing",
                       "{\"k\": 99999999999}"};
  for (const char* text : bad) {
    ASSERT_TRUE(base::WriteFile(path, text, 0600).has_value());
    EXPECT_EQ(loadCalibration(path, "k"), 0) << text;
  }
  ASSERT_TRUE(base::WriteFile(path, " {\"k\": 4096}\n", 0600).has_value());
  EXPECT_EQ(loadCalibration(path, "k"), 4096);
}

TEST(CalibKeyTest, NamesModelKindAndMemory) {
  // The extra 5 bytes disappear in the MiB division.
  EXPECT_EQ(calibKey("coder:7b", {"nvidia", 24 * kGiB + 5, 0}),
            "coder:7b@nvidia:24576MiB");
  EXPECT_EQ(calibKey("m", {"cpu", 0, 0}), "m@cpu:0MiB");
}

// A runner on an Ollama base endpoint with a fixed accelerator.
struct CalibRunner {
  Harness h;
  ScratchDir dir;
  SteppingClock clock{std::chrono::milliseconds(812)};

  // One Ollama endpoint at tier 10 unless another provider is given.
  Config Cfg(const std::string& url, const std::string& model,
             const std::string& provider = "ollama") {
    Config cfg = h.BaseConfig();
    cfg.endpoints = {EndpointConfig{
        .provider = provider, .base_url = url, .model = model, .tier = 10}};
    return cfg;
  }
  // A fixed accelerator, a file in the scratch directory, and the stepping clock, so no real
  // hardware is detected.
  RunnerOptions Opts(AccelInfo accel = kNvidia8) {
    RunnerOptions opts = h.Options();
    opts.accel = accel;
    opts.calib_path = dir.File("calibration.json");
    opts.calib.clock = &clock;
    return opts;
  }
};

TEST(NumCtxForTest, CalibratesSavesAndReuses) {
  fakes::FakeOllama ollama({{.name = "coder:7b", .fit_num_ctx = 8192},
                            {.name = "big:70b", .fit_num_ctx = 16384}});
  CalibRunner c;
  // Building the runner calibrates the endpoint's model (three generate requests), logs the probes
  // and saves 8192 under its key.
  auto r = NewRunner(c.Cfg(ollama.URL(), "coder:7b"), c.Opts());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The base client was built with the calibrated size.
  EXPECT_EQ(ollama.RequestsTo("/api/generate").size(), 3u);
  EXPECT_EQ(LogCount(c.h.logs,
                     "calibrated num_ctx=8192 for coder:7b on nvidia (24576 "
                     "MiB total, 8192 MiB free); probes=[{4096 true 812} "
                     "{8192 true 812} {16384 false 812}]"),
            1);
  EXPECT_EQ(loadCalibration(c.dir.File("calibration.json"),
                            "coder:7b@nvidia:24576MiB"),
            8192);
  ollama.ClearRequests();
  // coder:7b comes from memory. big:70b probes 4096 through 32768 once, and the second call reuses
  // the result.
  EXPECT_EQ((*r)->numCtxFor("coder:7b"), 8192);
  EXPECT_EQ((*r)->numCtxFor("big:70b"), 16384);
  EXPECT_EQ((*r)->numCtxFor("big:70b"), 16384);
  // big:70b only: 4096 to 16384 fit, 32768 spills.
  EXPECT_EQ(ollama.RequestsTo("/api/generate").size(), 4u);

  // A restarted runner reads the file and probes nothing.
  ollama.ClearRequests();
  // A new runner with the same file and key finds both models saved and sends no request.
  auto again = NewRunner(c.Cfg(ollama.URL(), "coder:7b"), c.Opts());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->numCtxFor("coder:7b"), 8192);
  EXPECT_EQ((*again)->numCtxFor("big:70b"), 16384);
  EXPECT_TRUE(ollama.Requests().empty());

  // Another accelerator size is another key.
  auto other = NewRunner(c.Cfg(ollama.URL(), "coder:7b"),
                         c.Opts({"nvidia", 12 * kGiB, 8 * kGiB}));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(ollama.RequestsTo("/api/generate").size(), 3u);
}

TEST(NumCtxForTest, FailedCalibrationIsKeptInMemoryOnly) {
  fakes::FakeOllama ollama({{.name = "coder:7b"}});
  CalibRunner c;
  auto r = NewRunner(c.Cfg(ollama.URL(), "coder:7b"), c.Opts());
  ASSERT_TRUE(r.has_value());
  ollama.ClearRequests();
  // The failed result 0 is remembered, so the second call sends no probe. It is neither saved to
  // the file nor logged.
  EXPECT_EQ((*r)->numCtxFor("ghost"), 0);
  EXPECT_EQ(ollama.RequestsTo("/api/generate").size(), 1u);
  EXPECT_EQ((*r)->numCtxFor("ghost"), 0);
  EXPECT_EQ(ollama.RequestsTo("/api/generate").size(), 1u);
  EXPECT_EQ(
      loadCalibration(c.dir.File("calibration.json"), "ghost@nvidia:24576MiB"),
      0);
  EXPECT_EQ(LogCount(c.h.logs, "calibrated num_ctx=0"), 0);
  EXPECT_EQ(LogCount(c.h.logs, "for ghost"), 0);
}

TEST(NumCtxForTest, NoCalibration) {
  fakes::FakeOllama ollama({{.name = "coder:7b"}});
  CalibRunner c;
  const std::string file = c.dir.File("calibration.json");
  ASSERT_TRUE(
      base::WriteFile(file, R"({"coder:7b@nvidia:24576MiB": 4096})", 0600)
          .has_value());

  // A configured size serves every model; the file is not consulted.
  Config fixed = c.Cfg(ollama.URL(), "coder:7b");
  // A num_ctx on the first endpoint answers for every non-empty model name, and the empty name
  // gets 0.
  fixed.endpoints[0].num_ctx = 16384;
  auto r = NewRunner(fixed, c.Opts());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->numCtxFor("coder:7b"), 16384);
  EXPECT_EQ((*r)->numCtxFor("other"), 16384);
  EXPECT_EQ((*r)->numCtxFor(""), 0);

  // Only "ollama" spelt in lower case is calibrated; the client is built.
  for (const char* provider : {"Ollama", "openai"}) {
    // Other provider names, including "Ollama" with a capital, get 0 without any request, but the
    // runner still builds a provider.
    auto o = NewRunner(c.Cfg(ollama.URL(), "coder:7b", provider), c.Opts());
    ASSERT_TRUE(o.has_value()) << provider;
    EXPECT_NE((*o)->provider(), nullptr);
    EXPECT_EQ((*o)->numCtxFor("coder:7b"), 0) << provider;
  }
  EXPECT_TRUE(ollama.Requests().empty());

  // A num_ctx on a later endpoint counts for nothing: the model is
  // calibrated (every size fits on this server).
  Config later = c.Cfg(ollama.URL(), "coder:7b");
  later.endpoints.push_back(later.endpoints[0]);
  later.endpoints[1].num_ctx = 8192;
  // Only the first endpoint's num_ctx counts. 8 GiB free gives candidates up to 32768, and all
  // four fit on this server.
  auto l = NewRunner(later, c.Opts({"nvidia", 48 * kGiB, 8 * kGiB}));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ((*l)->numCtxFor("coder:7b"), 32768);
  EXPECT_EQ(ollama.RequestsTo("/api/generate").size(), 4u);
}

TEST(NumCtxForTest, SecondModelWaitsForFirst) {
  fakes::FakeOllama ollama({{.name = "a"}, {.name = "b"}, {.name = "base"}});
  CalibRunner c;
  // 1 GiB free: one candidate, one probe per model.
  auto r = NewRunner(c.Cfg(ollama.URL(), "base"),
                     c.Opts({"amdgpu", 16 * kGiB, kGiB}));
  ASSERT_TRUE(r.has_value());
  ollama.ClearRequests();
  ollama.controls().Hold("/api/generate");
  int got_a = -1, got_b = -1;
  std::thread ta([&] { got_a = (*r)->numCtxFor("a"); });
  ASSERT_TRUE(ollama.controls().WaitHeld("/api/generate", 1));
  // The lock is held across the probe.
  EXPECT_FALSE((*r)->calibMu.try_lock());
  // Thread b is started while a's probe is held under calibMu. The recorded bodies show a's probe
  // before b's.
  std::thread tb([&] { got_b = (*r)->numCtxFor("b"); });
  ollama.controls().Release("/api/generate");
  ta.join();
  tb.join();
  EXPECT_EQ(got_a, 4096);
  EXPECT_EQ(got_b, 4096);
  auto bodies = Bodies(ollama.RequestsTo("/api/generate"));
  EXPECT_EQ(bodies, (std::vector<std::string>{ProbeBody("a", 4096),
                                              ProbeBody("b", 4096)}));
}

}  // namespace
}  // namespace kelvo::runner

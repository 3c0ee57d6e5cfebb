/*
 * Tests the fake Ollama server through a real HTTP client. The fixture starts the fake with two
 * models, one with a fit limit and spill percent, and Call sends each request to the fake's URL.
 * Post also checks for a 200 reply and parses the body, keeping non-JSON text as a JSON string.
 * Probe builds a non-streaming generate request at a chosen num_ctx. The tests cover loading and
 * unloading, refusals, scripted chat turns and streaming, per-path failures, delays and holds, and
 * the server going down and coming back.
 */
#include "fakes/fake_ollama.h"

#include <gtest/gtest.h>

#include <future>

#include "base/json.h"
#include "net/client.h"
#include "net/client_errors.h"

namespace kelvo::fakes {
namespace {

using base::Json;

class FakeOllamaTest : public ::testing::Test {
 protected:
  // coder:7b has a fit limit of 8192 context tokens and a spill of 95 percent, so the first test
  // expects its size_vram to drop from 1000 to 950 once a probe asks for more than 8192; tiny:1b
  // has neither setting.
  FakeOllamaTest()
      : ollama_({{.name = "coder:7b",
                  .size = 1000,
                  .fit_num_ctx = 8192,
                  .spill_percent = 95},
                 {.name = "tiny:1b", .size = 200}}) {}

  base::Result<net::Response> Call(const std::string& method,
                                   const std::string& path,
                                   const std::string& body = "",
                                   const base::Context& ctx = base::Context()) {
    net::Request req(method, ollama_.URL() + path);
    // The Content-Type header is sent only with a body, so bodiless cases such as GET /api/chat
    // arrive without one.
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    return client_.Do(ctx, req);
  }

  Json Post(const std::string& path, const std::string& body) {
    auto resp = Call("POST", path, body);
    EXPECT_TRUE(resp) << resp.error().text();
    // On a transport error the test is already marked failed, and a null Json is returned in place
    // of a reply.
    if (!resp) return nullptr;
    EXPECT_EQ(resp->status, 200) << resp->body;
    auto j = base::ParseJson(resp->body);
    // A body that is not JSON comes back wrapped as a JSON string, so callers still get a value to
    // compare.
    return j ? *j : Json(resp->body);
  }

  // The probe asks for one predicted token with a ten-minute keep_alive, so the model stays loaded
  // for the /api/ps check that follows.
  std::string Probe(const std::string& model, int num_ctx) {
    return R"({"model":")" + model +
           R"(","prompt":"ping","stream":false,"keep_alive":"10m","options":{"num_ctx":)" +
           std::to_string(num_ctx) + R"(,"num_predict":1}})";
  }

  FakeOllama ollama_;
  net::Client client_;
};

TEST_F(FakeOllamaTest, ProbesLoadAtTheAskedSizeWithTheFitRule) {
  auto tags = Call("GET", "/api/tags");
  ASSERT_TRUE(tags);
  EXPECT_EQ(
      *base::ParseJson(tags->body),
      Json::parse(
          R"({"models":[{"name":"coder:7b","model":"coder:7b","size":1000},
                                      {"name":"tiny:1b","model":"tiny:1b","size":200}]})"));

  struct Case {
    int num_ctx;
    uint64_t want_vram;
  };
  // For 4096 and 8192, both within the fit limit, all 1000 bytes sit in VRAM. For 16384 only 1000
  // × 95 / 100 = 950 do. Each probe reloads the model at the asked size, so /api/ps always lists
  // it once.
  for (const Case& c : {Case{4096, 1000}, Case{8192, 1000}, Case{16384, 950}}) {
    Json reply = Post("/api/generate", Probe("coder:7b", c.num_ctx));
    EXPECT_EQ(reply["response"], "ok");
    EXPECT_EQ(reply["done"], true);
    auto ps = Call("GET", "/api/ps");
    ASSERT_TRUE(ps);
    EXPECT_EQ(
        *base::ParseJson(ps->body),
        Json::parse(
            R"({"models":[{"name":"coder:7b","model":"coder:7b","size":1000,"size_vram":)" +
            std::to_string(c.want_vram) + "}]}"))
        << c.num_ctx;
  }
  // Only the last load counts: coder:7b at 16384 with size 1000 and 950 in VRAM.
  EXPECT_EQ(ollama_.Loaded(),
            (std::vector<LoadedModel>{{"coder:7b", 16384, 1000, 950}}));

  // A model without a fit limit sits fully on the accelerator at any size.
  Post("/api/generate", Probe("tiny:1b", 131072));
  EXPECT_EQ(ollama_.Loaded().back(),
            (LoadedModel{"tiny:1b", 131072, 200, 200}));

  // keep_alive 0 with no prompt unloads the model instead of generating, and tiny:1b stays loaded.
  Json unloaded =
      Post("/api/generate", R"({"keep_alive":0,"model":"coder:7b"})");
  EXPECT_EQ(unloaded["done_reason"], "unload");
  EXPECT_EQ(ollama_.Loaded(),
            (std::vector<LoadedModel>{{"tiny:1b", 131072, 200, 200}}));
}

TEST_F(FakeOllamaTest, RefusalsAndUnknownModels) {
  struct Case {
    std::string method, path, body;
    int want_status;
    std::string want_body;
  };
  // Unknown models are 404 and malformed bodies are 400, each with an error object. A wrong method
  // is a plain-text 405, and an unknown path a plain-text 404 ending in a newline.
  const Case cases[] = {
      {"POST", "/api/generate",
       R"({"model":"llama:70b","prompt":"x","stream":false})", 404,
       R"({"error":"model \"llama:70b\" not found, try pulling it first"})"},
      {"POST", "/api/chat", R"({"model":"nope","messages":[],"stream":false})",
       404, R"({"error":"model \"nope\" not found, try pulling it first"})"},
      {"POST", "/api/chat", R"({"messages":[]})", 400,
       R"({"error":"model is required"})"},
      {"POST", "/api/chat", "[1]", 400,
       R"({"error":"request body must be a JSON object"})"},
      {"POST", "/api/chat", R"({"model":"tiny:1b","messages":{}})", 400,
       R"({"error":"messages must be a list"})"},
      {"GET", "/api/chat", "", 405, "405 method not allowed"},
      {"POST", "/api/tags", "{}", 405, "405 method not allowed"},
      {"GET", "/api/version", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto resp = Call(c.method, c.path, c.body);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.want_status);
    EXPECT_EQ(resp->body, c.want_body);
  }
  // No refused request loads a model.
  EXPECT_TRUE(ollama_.Loaded().empty());
}

TEST_F(FakeOllamaTest, ChatTurnsAndStreams) {
  // The first turn's call arguments are a JSON string with spaces inside. The second turn sets its
  // own stop reason.
  ollama_.ScriptChat({{.text = "Reading.",
                       .calls = {{"c1", "read_file", R"({ "path" : "a.go" })"}},
                       .tokens_in = 10,
                       .tokens_out = 4},
                      {.text = "Done.", .stop_reason = "length"}});
  Json first =
      Post("/api/chat", R"({"model":"tiny:1b","messages":[],"stream":false})");
  // The arguments come back as a parsed object, and each call gets a function index that counts
  // from 0.
  EXPECT_EQ(
      first["message"],
      Json::parse(R"({"role":"assistant","content":"Reading.","tool_calls":[
                {"id":"c1","function":{"index":0,"name":"read_file","arguments":{"path":"a.go"}}}]})"));
  // The first turn sets no stop reason, so it reports "stop" even though it has a call.
  EXPECT_EQ(first["done_reason"], "stop");
  EXPECT_EQ(first["prompt_eval_count"], 10);
  EXPECT_EQ(first["eval_count"], 4);

  // Without "stream": false the answer comes as JSON lines.
  auto streamed =
      Call("POST", "/api/chat", R"({"model":"tiny:1b","messages":[]})");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->Header("Content-Type"), "application/x-ndjson");
  auto line = base::ParseJson(streamed->body);
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["message"]["content"], "Done.");
  EXPECT_EQ((*line)["done"], false);
  // The body holds exactly two newline characters, so it has two JSON lines.
  EXPECT_EQ(std::count(streamed->body.begin(), streamed->body.end(), '\n'), 2);

  // The last turn repeats.
  Json again =
      Post("/api/chat", R"({"model":"tiny:1b","messages":[],"stream":false})");
  EXPECT_EQ(again["message"]["content"], "Done.");
  EXPECT_EQ(again["done_reason"], "length");
}

TEST_F(FakeOllamaTest, FailuresDelaysAndHolds) {
  // The failure covers the next two requests, and the third gets the real answer.
  ollama_.controls().Fail("/api/tags", 500, R"({"error":"boom"})", 2);
  for (int want : {500, 500, 200}) {
    auto resp = Call("GET", "/api/tags");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, want);
  }

  // A delay holds the reply back (here past a short client time-out).
  ollama_.controls().Delay("/api/version", std::chrono::hours(1));
  net::Options quick;
  quick.timeout = std::chrono::milliseconds(200);
  auto late =
      client_.Do(base::Context(),
                 net::Request("GET", ollama_.URL() + "/api/version"), quick);
  ASSERT_FALSE(late);
  EXPECT_TRUE(net::IsNetworkTimeout(late.error())) << late.error().text();
  // A zero delay lifts the hold-back. The 404 is the fake's answer for this unknown path.
  ollama_.controls().Delay("/api/version", base::Duration::zero());
  auto prompt = Call("GET", "/api/version");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->status, 404);

  // The hold parks requests on the server thread. WaitHeld returns once one is parked, the future
  // is not ready yet, and Release lets it finish with a 200.
  ollama_.controls().Hold("/api/ps");
  auto held =
      std::async(std::launch::async, [&] { return Call("GET", "/api/ps"); });
  ASSERT_TRUE(ollama_.controls().WaitHeld("/api/ps", 1));
  EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)),
            std::future_status::timeout);
  ollama_.controls().Release("/api/ps");
  auto released = held.get();
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 200);
}

TEST_F(FakeOllamaTest, GoesDownAndComesBackOnTheSameAddress) {
  Post("/api/generate", Probe("tiny:1b", 4096));
  const std::string url = ollama_.URL();

  // A held request is cut off when the server goes down.
  ollama_.controls().Hold("/api/tags");
  auto held =
      std::async(std::launch::async, [&] { return Call("GET", "/api/tags"); });
  ASSERT_TRUE(ollama_.controls().WaitHeld("/api/tags", 1));
  // Going down cuts the parked request off, so its future holds an error.
  ollama_.GoDown();
  EXPECT_FALSE(held.get());
  // Releasing clears the hold, so the path is no longer held once the server is back.
  ollama_.controls().Release("/api/tags");

  auto refused = Call("GET", "/api/tags");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("connection refused"),
            std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(net::IsNetworkError(refused.error()));

  ollama_.ComeUp();
  EXPECT_EQ(ollama_.URL(), url);
  auto ps = Call("GET", "/api/ps");
  ASSERT_TRUE(ps) << ps.error().text();
  // The loaded model is still listed after the restart, so load state outlives going down.
  EXPECT_EQ((*base::ParseJson(ps->body))["models"][0]["name"], "tiny:1b");
  auto paths = ollama_.Requests();
  ASSERT_EQ(paths.size(),
            3u);  // probe, held tags, ps; the refused one never arrived
  EXPECT_EQ(paths[0].path, "/api/generate");
  EXPECT_EQ(paths[2].path, "/api/ps");
}

}  // namespace
}  // namespace kelvo::fakes

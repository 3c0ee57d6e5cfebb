// A test kit for code that drives a tool-calling model: a ToolCaller that
// answers from a script and records every request.
//
//   testing::ScriptedToolCaller model({
//       testing::Calls({testing::Call("read_file", R"({"path":"a"})")}),
//       testing::Answer("finished", {.tokens_in = 10, .tokens_out = 2}),
//   });
//   Run(ctx, model, tools, options, &result);
//   EXPECT_EQ(model.requests().size(), 2u);
//
// Each RunTools call records its request and takes the next step: a turn
// of tool calls, a final text, an error (one wrapping
// llm::ErrServerUnavailable stands for a server's 5xx), or a function of
// the history and context. A call made once the context has ended returns
// "runtools: http: <context error>", as the real clients do, and takes no
// step. A call past the end of the script fails with "scripted tool
// caller: no step left for request %d".
//
// Thread-safe.
#ifndef KELVO_EXECUTOR_TESTING_H_
#define KELVO_EXECUTOR_TESTING_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/llm.h"

namespace kelvo::executor::testing {

// A function step: receives the context and the history of the request.
using Responder = std::function<base::Result<llm::ToolTurn>(
    const base::Context&, const std::vector<llm::Message>&)>;

struct Step {
  Responder respond;
};

// A tool call; `arguments` is the JSON text of the arguments object. The
// id defaults to "call-<name>".
llm::ToolCall Call(std::string name, std::string arguments = "{}",
                   std::string id = "");
// A turn asking for `calls`, with `text` as the assistant's content.
Step Calls(std::vector<llm::ToolCall> calls, llm::Usage usage = {},
           std::string text = "");
// A final answer without tool calls.
Step Answer(std::string text, llm::Usage usage = {});
// A failed turn.
Step Fail(base::Error err);
// A turn decided by `fn`.
Step Respond(Responder fn);

// One recorded request.
struct Request {
  std::vector<llm::Message> messages;
  std::vector<llm::ToolDef> tools;
};

class ScriptedToolCaller : public llm::ToolCaller {
 public:
  explicit ScriptedToolCaller(std::vector<Step> script = {});

  base::Result<llm::ToolTurn> RunTools(
      const base::Context& ctx, const std::vector<llm::Message>& messages,
      const std::vector<llm::ToolDef>& tools) override;

  // Appends steps to the script.
  void Add(Step step);
  // Every request so far, in order.
  std::vector<Request> requests() const;
  // Steps not taken yet.
  size_t remaining() const;

 private:
  mutable std::mutex mu_;
  std::vector<Step> script_;
  size_t next_ = 0;
  std::vector<Request> requests_;
};

}  // namespace kelvo::executor::testing

#endif  // KELVO_EXECUTOR_TESTING_H_

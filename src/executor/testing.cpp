/*
 * Builds scripted model steps and the ScriptedToolCaller that replays them in order. Calls, Answer
 * and Fail each capture a fixed turn or error in a lambda, and Respond wraps a caller's function.
 * RunTools logs each request under the mutex, takes the next step, and runs its responder after
 * the lock is released. Because of that order, a responder may call Add or requests() without
 * deadlocking on the non-recursive mutex.
 */
#include "executor/testing.h"

#include <utility>

#include "base/format.h"

namespace kelvo::executor::testing {

llm::ToolCall Call(std::string name, std::string arguments, std::string id) {
  // An empty id becomes "call-" plus the name, so two calls to one tool in a turn share an id
  // unless one is passed.
  if (id.empty()) id = "call-" + name;
  return llm::ToolCall{.id = std::move(id),
                       .name = std::move(name),
                       .arguments = std::move(arguments)};
}

Step Calls(std::vector<llm::ToolCall> calls, llm::Usage usage,
           std::string text) {
  llm::ToolTurn turn;
  turn.message = {.role = "assistant",
                  .content = std::move(text),
                  .tool_calls = std::move(calls)};
  turn.usage = usage;
  turn.stop_reason = "tool_calls";
  // The turn is copied into the lambda, so the step returns the same turn each time it runs.
  return Step{[turn](const base::Context&, const std::vector<llm::Message>&)
                  -> base::Result<llm::ToolTurn> { return turn; }};
}

Step Answer(std::string text, llm::Usage usage) {
  llm::ToolTurn turn;
  turn.message = {.role = "assistant", .content = std::move(text)};
  turn.usage = usage;
  turn.stop_reason = "stop";
  return Step{[turn](const base::Context&, const std::vector<llm::Message>&)
                  -> base::Result<llm::ToolTurn> { return turn; }};
}

Step Fail(base::Error err) {
  return Step{
      [err](const base::Context&,
            const std::vector<llm::Message>&) -> base::Result<llm::ToolTurn> {
        return base::Unexpected(err);
      }};
}

Step Respond(Responder fn) { return Step{std::move(fn)}; }

ScriptedToolCaller::ScriptedToolCaller(std::vector<Step> script)
    : script_(std::move(script)) {}

base::Result<llm::ToolTurn> ScriptedToolCaller::RunTools(
    const base::Context& ctx, const std::vector<llm::Message>& messages,
    const std::vector<llm::ToolDef>& tools) {
  Responder respond;
  {
    std::lock_guard lock(mu_);
    // The request is logged before the context and script checks, so requests() also lists calls
    // that then failed.
    requests_.push_back({messages, tools});
    // An ended context fails without advancing next_, so the following call still gets the same
    // step.
    if (auto err = ctx.Err()) return base::Fail("runtools: http: %w", *err);
    if (next_ == script_.size()) {
      // requests_.size() already counts this call, so the first call past a two-step script
      // reports request 3.
      return base::Fail("scripted tool caller: no step left for request %d",
                        requests_.size());
    }
    // next_ only grows here and only while below script_.size(), so remaining() below cannot wrap.
    respond = script_[next_++].respond;
  }
  return respond(ctx, messages);
}

void ScriptedToolCaller::Add(Step step) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(step));
}

std::vector<Request> ScriptedToolCaller::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedToolCaller::remaining() const {
  std::lock_guard lock(mu_);
  return script_.size() - next_;
}

}  // namespace kelvo::executor::testing

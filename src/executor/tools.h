// The coding agent's workspace tools: read_file, write_file, edit, list,
// grep, run and done.
//
// Each tool is a definition the model sees (name, description, JSON
// schema) and a function the agent loop calls with the model's arguments.
// Failures come back as errors whose text the loop hands to the model; none
// ends the run. The file tools confine every path to the workspace (see
// workspace.h), never write into a ".git" part, refuse anything but a
// regular file (a FIFO would block them for good, as they ignore the
// context) and bound what they read: read_file streams, grep skips and
// edit refuses a file above 64 MiB.
//
//   Registry tools = ToolsWithPolicy(HardenedPolicy());
//   auto out = tools.at("read_file").Run(ctx, workspace, R"({"path":"a"})");
//
// Thread-safe: a Registry is read-only once built; tools share nothing.
#ifndef KELVO_EXECUTOR_TOOLS_H_
#define KELVO_EXECUTOR_TOOLS_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "executor/policy.h"
#include "llm/llm.h"

namespace kelvo::executor {

struct Tool {
  llm::ToolDef def;
  // (context, workspace directory, arguments as raw JSON) -> result text.
  std::function<base::Result<std::string>(const base::Context&,
                                          const std::string&, std::string_view)>
      run;
};

using Registry = std::unordered_map<std::string, Tool>;

// The definition of every tool, in the map's iteration order.
std::vector<llm::ToolDef> ToolDefs(const Registry& registry);

// A new registry with the seven tools; `run` obeys `policy`.
Registry ToolsWithPolicy(const RunPolicy& policy);

// The file tools, for callers and tests that want one directly. Each takes
// the raw JSON arguments; "invalid arguments: %w" when they do not decode.
base::Result<std::string> ReadFileTool(const std::string& workspace,
                                       std::string_view args);
base::Result<std::string> WriteFileTool(const std::string& workspace,
                                        std::string_view args);
base::Result<std::string> EditTool(const std::string& workspace,
                                   std::string_view args);
base::Result<std::string> ListTool(const std::string& workspace,
                                   std::string_view args);
base::Result<std::string> GrepTool(const std::string& workspace,
                                   std::string_view args);

}  // namespace kelvo::executor

#endif  // KELVO_EXECUTOR_TOOLS_H_

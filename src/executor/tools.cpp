/*
 * Builds the registry of agent tools. Each entry pairs a fixed definition the model sees with a
 * function that the loop calls on raw JSON arguments. The five file tools share one adapter that
 * drops the context. run and done decode their own arguments through DecodeArgs and ArgsError, so
 * every decoding failure reads "invalid arguments: ...". ToolsWithPolicy builds a new map on each
 * call and copies the policy into the run tool.
 */
#include "executor/tools.h"

#include "base/format.h"
#include "base/json.h"
#include "executor/tools_internal.h"

namespace kelvo::executor {

base::Result<base::Json> DecodeArgs(std::string_view args) {
  // The text must first pass CompactJson; its result is discarded, so this step can only reject,
  // and the text is parsed again below.
  if (auto compact = base::CompactJson(args); !compact)
    return base::Fail("invalid arguments: %w", compact.error());
  auto json = base::ParseJson(args);
  if (!json) return base::Fail("invalid arguments: %w", json.error());
  return std::move(*json);
}

base::Status ArgsError(const base::Status& status) {
  // An ok status is returned as a plain Ok, so only failures gain the "invalid arguments" prefix.
  if (status) return base::Ok();
  return base::Fail("invalid arguments: %w", status.error());
}

namespace {

// The definitions the model sees, fixed texts of the program.
const llm::ToolDef kReadFileDef = {
    "read_file",
    "Read a workspace file. Returns a line range with a `[path lines A-B of "
    "N]` header. For a large file, DON'T read from the top and stop — grep "
    "to find the target line, then read that slice with `offset`/`limit` (or "
    "page down using the offset the footer suggests).",
    R"json({"type":"object","properties":{"path":{"type":"string","description":"workspace-relative path"},"offset":{"type":"integer","description":"1-based start line (default 1)"},"limit":{"type":"integer","description":"max lines to return (default 600)"}},"required":["path"],"additionalProperties":false})json"};

const llm::ToolDef kWriteFileDef = {
    "write_file", "Create/overwrite a workspace file (creates parent dirs).",
    R"json({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"],"additionalProperties":false})json"};

const llm::ToolDef kEditDef = {
    "edit",
    "Replace exactly one occurrence of `old` with `new` in a workspace file.",
    R"json({"type":"object","properties":{"path":{"type":"string"},"old":{"type":"string"},"new":{"type":"string"}},"required":["path","old","new"],"additionalProperties":false})json"};

const llm::ToolDef kListDef = {
    "list", "List a workspace directory's entries (dirs end in /).",
    R"json({"type":"object","properties":{"path":{"type":"string","description":"defaults to ."}},"additionalProperties":false})json"};

// tools_test compares this schema text character for character, so any edit to it must be mirrored
// there.
const llm::ToolDef kGrepDef = {
    "grep",
    "Regex-search files under a workspace path (up to 200 matches; skips "
    ".git).",
    R"json({"type":"object","properties":{"pattern":{"type":"string"},"path":{"type":"string","description":"defaults to ."}},"required":["pattern"],"additionalProperties":false})json"};

// tools_test compares this description word for word.
const llm::ToolDef kRunDef = {
    "run",
    "Run a bash command in the workspace (120s timeout). Returns combined "
    "output + exit code; a non-zero exit is a normal result.",
    R"json({"type":"object","properties":{"command":{"type":"string"}},"required":["command"],"additionalProperties":false})json"};

const llm::ToolDef kDoneDef = {
    "done", "Signal the task is complete with a short summary.",
    R"json({"type":"object","properties":{"summary":{"type":"string"}},"required":["summary"],"additionalProperties":false})json"};

using FileFn = base::Result<std::string> (*)(const std::string&,
                                             std::string_view);

// The context is dropped here, so a file tool cannot be cancelled through it and runs to
// completion.
Tool FileTool(const llm::ToolDef& def, FileFn fn) {
  return Tool{def, [fn](const base::Context&, const std::string& workspace,
                        std::string_view args) { return fn(workspace, args); }};
}

// The summary string itself becomes the tool result; a failed read of "summary" comes back wrapped
// by ArgsError.
base::Result<std::string> Done(std::string_view args) {
  auto json = DecodeArgs(args);
  if (!json) return base::Unexpected(json.error());
  std::string summary;
  // JsonReader chains Get calls and reports any field failure through status() once at the end.
  if (auto st = ArgsError(base::JsonReader(*json, "doneArgs")
                              .Get("summary", &summary)
                              .status());
      !st) {
    return base::Unexpected(st.error());
  }
  return summary;
}

}  // namespace

// The order is the unordered_map's iteration order, which is unspecified, so the list sent to the
// model has no fixed order.
std::vector<llm::ToolDef> ToolDefs(const Registry& registry) {
  std::vector<llm::ToolDef> defs;
  defs.reserve(registry.size());
  for (const auto& [name, tool] : registry) defs.push_back(tool.def);
  return defs;
}

// Each call makes a new map, so erasing from one registry leaves later ones untouched, as
// tools_test checks.
Registry ToolsWithPolicy(const RunPolicy& policy) {
  Registry r;
  r.emplace("read_file", FileTool(kReadFileDef, ReadFileTool));
  r.emplace("write_file", FileTool(kWriteFileDef, WriteFileTool));
  r.emplace("edit", FileTool(kEditDef, EditTool));
  r.emplace("list", FileTool(kListDef, ListTool));
  r.emplace("grep", FileTool(kGrepDef, GrepTool));
  r.emplace(
      "run",
      Tool{kRunDef,
           [policy](const base::Context& ctx, const std::string& workspace,
                    std::string_view args) -> base::Result<std::string> {
             auto json = DecodeArgs(args);
             if (!json) return base::Unexpected(json.error());
             std::string command;
             if (auto st = ArgsError(base::JsonReader(*json, "runArgs")
                                         .Get("command", &command)
                                         .status());
                 !st) {
               return base::Unexpected(st.error());
             }
             // Unlike the file tools, run passes the context on to RunCommand.
             return RunCommand(ctx, policy, workspace, command);
           }});
  // done ignores the context and workspace; only its arguments matter.
  r.emplace("done",
            Tool{kDoneDef, [](const base::Context&, const std::string&,
                              std::string_view args) { return Done(args); }});
  return r;
}

}  // namespace kelvo::executor

// The project command policy as runners read it: the policy command sends
// it back unchanged, since the coordinator stores whole policy records.
#include "apiclient/client.h"
#include "apiclient/wire.h"

namespace kelvo::apiclient {

base::Status FromJson(const nlohmann::json& j, CommandPolicy* r) {
  base::JsonReader reader(j, "CommandPolicy");
  reader.Get("commandMode", &r->command_mode);
  base::Status st = reader.status();
  if (!st) return st;
  if (const nlohmann::json* list = base::FindKey(j, "allowedCommands")) {
    return record::FromJson(*list, &r->allowed_commands);
  }
  return base::Ok();
}

base::Result<CommandPolicy> Client::GetCommandPolicy(
    const base::Context& ctx, std::string_view project) const {
  CommandPolicy policy;
  auto st = doJSON(ctx, "GET", "/runner/policy" + KeyValue("project", project),
                   nullptr, Into(&policy), 200);
  if (!st) {
    if (base::Is(st.error(), ErrNotFound)) return CommandPolicy{};
    return base::Fail("get command policy: %w", st.error());
  }
  return policy;
}

}  // namespace kelvo::apiclient

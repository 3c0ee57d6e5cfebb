// Integrations, budgets and policies, frontier mode, accounts and tokens,
// single sign-on, SAML and the enrolment profile.
#include "apiclient/client.h"
#include "apiclient/wire.h"
#include "net/urlencoded.h"

namespace kelvo::apiclient {

using base::Fail;
using nlohmann::ordered_json;

namespace {

// "?project=<project>" only when the project is not empty.
std::string OptionalProject(std::string_view project) {
  // KeyValue always emits its key, so an empty project would still give "?project="; this wrapper
  // drops the query entirely for empty input. Examples: "p" gives "?project=p" and "" gives "".
  return project.empty() ? "" : KeyValue("project", project);
}

// Prefixes `context` to a failed call's error; "" returns it as it is.
base::Status With(std::string_view context, base::Status st) {
  // A success passes through untouched, so the context only ever shows up on errors. An empty
  // context is the way to leave an error unwrapped.
  if (st || context.empty()) return st;
  // The %w verb keeps the inner error wrapped rather than flattened. So With("set budget", a
  // failure reading "x") yields "set budget: x" and the cause stays reachable.
  return Fail("%s: %w", context, st.error());
}

}  // namespace

// Like the other integration, account and token calls that skip With, this returns doJSON's error
// with no context prefix.
base::Status Client::SetGitHub(const base::Context& ctx,
                               std::string_view project, std::string_view repo,
                               std::string_view token) const {
  // GitHubSettings serializes to project, repo, token in that order, which is the exact body the
  // request carries.
  ordered_json body = ToJson(GitHubSettings{
      std::string(project), std::string(repo), std::string(token)});
  // A null reply target means whatever body arrives with the 200 is not decoded.
  return doJSON(ctx, "POST", "/integrations/github", &body, nullptr, 200);
}

base::Result<nlohmann::json> Client::GetGitHub(const base::Context& ctx,
                                               std::string_view project) const {
  // GetGitHub, GetForge and GetForgeDefault decode the reply through IntoMap into a free-form JSON
  // value instead of a typed record, so any keys the server adds reach the caller unchanged.
  nlohmann::json info;
  // The Status error is moved into a fresh Unexpected because Status and Result are different
  // types. On failure the partly filled `info` is dropped.
  if (auto ok =
          doJSON(ctx, "GET", "/integrations/github" + OptionalProject(project),
                 nullptr, IntoMap(&info), 200);
      !ok) {
    return base::Unexpected(ok.error());
  }
  return info;
}

base::Status Client::SetForge(const base::Context& ctx,
                              std::string_view project,
                              std::string_view provider,
                              std::string_view server_url,
                              std::string_view repo,
                              std::string_view token) const {
  // The body is built inline as ordered_json, so keys go out in the listed order, with the
  // server's camel-case "serverUrl" key.
  ordered_json body = {{"project", project},
                       {"provider", provider},
                       {"serverUrl", server_url},
                       {"repo", repo},
                       {"token", token}};
  return doJSON(ctx, "POST", "/integrations/forge", &body, nullptr, 200);
}

base::Result<nlohmann::json> Client::GetForge(const base::Context& ctx,
                                              std::string_view project) const {
  nlohmann::json info;
  if (auto ok =
          doJSON(ctx, "GET", "/integrations/forge" + OptionalProject(project),
                 nullptr, IntoMap(&info), 200);
      !ok) {
    return base::Unexpected(ok.error());
  }
  return info;
}

base::Status Client::DeleteForge(const base::Context& ctx,
                                 std::string_view project) const {
  // No body is sent and none is read. The call expects 204 rather than the 200 used by the
  // setters.
  return doJSON(ctx, "DELETE", "/integrations/forge" + OptionalProject(project),
                nullptr, nullptr, 204);
}

base::Status Client::SetForgeDefault(const base::Context& ctx,
                                     std::string_view provider,
                                     std::string_view server_url,
                                     std::string_view owner,
                                     std::string_view token) const {
  // Unlike SetForge, this record has no project field; it carries provider, server URL, owner and
  // token.
  ordered_json body = record::ToJson(
      record::DefaultForge{std::string(provider), std::string(server_url),
                           std::string(owner), std::string(token)});
  return doJSON(ctx, "POST", "/integrations/forge/default", &body, nullptr,
                200);
}

base::Result<nlohmann::json> Client::GetForgeDefault(
    const base::Context& ctx) const {
  nlohmann::json info;
  if (auto ok = doJSON(ctx, "GET", "/integrations/forge/default", nullptr,
                       IntoMap(&info), 200);
      !ok) {
    return base::Unexpected(ok.error());
  }
  return info;
}

base::Result<TrackerInfo> Client::GetTracker(const base::Context& ctx,
                                             std::string_view project) const {
  TrackerInfo info;
  // Unlike the GitHub and forge getters, the project key is always sent, so an empty project still
  // yields "/integrations/tracker?project=".
  auto st =
      doJSON(ctx, "GET", "/integrations/tracker" + KeyValue("project", project),
             nullptr, Into(&info), 200);
  // The context is added before converting to Unexpected, so callers see "get tracker: <cause>".
  if (!st) return base::Unexpected(With("get tracker", st).error());
  return info;
}

base::Status Client::SetTracker(const base::Context& ctx,
                                const record::TrackerConfig& config) const {
  // The whole config record is serialized, token included, with no filtering in this method.
  ordered_json body = record::ToJson(config);
  return With("set tracker", doJSON(ctx, "POST", "/integrations/tracker", &body,
                                    nullptr, 200));
}

base::Status Client::DeleteTracker(const base::Context& ctx,
                                   std::string_view project) const {
  return With("delete tracker",
              doJSON(ctx, "DELETE",
                     "/integrations/tracker" + KeyValue("project", project),
                     nullptr, nullptr, 204));
}

base::Result<NotifyInfo> Client::GetNotify(const base::Context& ctx,
                                           std::string_view project) const {
  NotifyInfo info;
  auto st =
      doJSON(ctx, "GET", "/integrations/notify" + KeyValue("project", project),
             nullptr, Into(&info), 200);
  if (!st) return base::Unexpected(With("get notify", st).error());
  return info;
}

base::Status Client::SetNotify(const base::Context& ctx,
                               const record::NotifyTarget& target) const {
  ordered_json body = record::ToJson(target);
  return With("set notify",
              doJSON(ctx, "POST", "/integrations/notify", &body, nullptr, 200));
}

base::Status Client::DeleteNotify(const base::Context& ctx,
                                  std::string_view project,
                                  std::string_view target) const {
  // The path always starts with the project key, so the optional target can be appended with '&'
  // instead of '?'.
  std::string path = "/integrations/notify" + KeyValue("project", project);
  // An empty target sends only the project key. Otherwise QueryEscape encodes the target, so a
  // space becomes '+': "a b" goes out as "a+b".
  if (!target.empty()) path += "&target=" + net::QueryEscape(target);
  return With("delete notify",
              doJSON(ctx, "DELETE", path, nullptr, nullptr, 204));
}

base::Result<nlohmann::json> Client::TestNotify(
    const base::Context& ctx, std::string_view project) const {
  nlohmann::json report;
  // This is a POST with no body; the project travels in the query, and the reply comes back as a
  // free-form map.
  auto st = doJSON(ctx, "POST",
                   "/integrations/notify/test" + KeyValue("project", project),
                   nullptr, IntoMap(&report), 200);
  if (!st) return base::Unexpected(With("test notify", st).error());
  return report;
}

base::Result<BudgetInfo> Client::GetBudget(const base::Context& ctx,
                                           std::string_view project) const {
  BudgetInfo info;
  auto st = doJSON(ctx, "GET", "/budget" + KeyValue("project", project),
                   nullptr, Into(&info), 200);
  if (!st) return base::Unexpected(With("get budget", st).error());
  return info;
}

base::Status Client::SetBudget(const base::Context& ctx,
                               std::string_view project, double monthly_limit,
                               int64_t alert_pct, bool hard_stop) const {
  // monthly_limit is a double and alert_pct an integer, so 50.5 and 80 serialize as 50.5 and 80.
  ordered_json body = record::ToJson(record::Budget{
      std::string(project), monthly_limit, alert_pct, hard_stop});
  return With("set budget",
              doJSON(ctx, "POST", "/budget", &body, nullptr, 200));
}

base::Status Client::DeleteBudget(const base::Context& ctx,
                                  std::string_view project) const {
  return With("delete budget",
              doJSON(ctx, "DELETE", "/budget" + KeyValue("project", project),
                     nullptr, nullptr, 204));
}

base::Result<PolicyInfo> Client::GetPolicy(const base::Context& ctx,
                                           std::string_view project) const {
  PolicyInfo info;
  auto st = doJSON(ctx, "GET", "/policy" + KeyValue("project", project),
                   nullptr, Into(&info), 200);
  if (!st) return base::Unexpected(With("get policy", st).error());
  return info;
}

base::Status Client::SetPolicy(const base::Context& ctx,
                               std::string_view project, bool local_only,
                               std::string_view command_mode,
                               const record::StrList& allowed_commands) const {
  // command_mode and allowed_commands are copied into the record as given; neither is checked
  // here.
  ordered_json body = record::ToJson(
      record::ProjectPolicy{std::string(project), local_only,
                            std::string(command_mode), allowed_commands});
  return With("set policy",
              doJSON(ctx, "POST", "/policy", &body, nullptr, 200));
}

base::Status Client::DeletePolicy(const base::Context& ctx,
                                  std::string_view project) const {
  return With("delete policy",
              doJSON(ctx, "DELETE", "/policy" + KeyValue("project", project),
                     nullptr, nullptr, 204));
}

base::Result<LandPolicyInfo> Client::GetLandPolicy(
    const base::Context& ctx, std::string_view project) const {
  LandPolicyInfo info;
  auto st = doJSON(ctx, "GET", "/land-policy" + KeyValue("project", project),
                   nullptr, Into(&info), 200);
  if (!st) return base::Unexpected(With("get land policy", st).error());
  return info;
}

base::Status Client::SetLandPolicy(
    const base::Context& ctx, std::string_view project, int64_t min_approvers,
    const record::StrList& allowed_landers) const {
  // The list is passed through as given. An empty StrList serializes as null rather than [].
  ordered_json body = record::ToJson(
      record::LandPolicy{std::string(project), min_approvers, allowed_landers});
  return With("set land policy",
              doJSON(ctx, "POST", "/land-policy", &body, nullptr, 200));
}

base::Status Client::DeleteLandPolicy(const base::Context& ctx,
                                      std::string_view project) const {
  return With(
      "delete land policy",
      doJSON(ctx, "DELETE", "/land-policy" + KeyValue("project", project),
             nullptr, nullptr, 204));
}

// Only the mode string is returned; any other field FrontierInfo decodes is dropped.
base::Result<std::string> Client::GetFrontier(const base::Context& ctx) const {
  FrontierInfo info;
  auto st = doJSON(ctx, "GET", "/frontier", nullptr, Into(&info), 200);
  if (!st) return base::Unexpected(With("get frontier", st).error());
  return info.mode;
}

base::Result<std::string> Client::SetFrontier(const base::Context& ctx,
                                              std::string_view mode) const {
  // The result comes from the reply, not the request. Sending "LOCAL" can come back as "local",
  // and that stored value is what the caller gets.
  ordered_json body = {{"mode", mode}};
  FrontierInfo info;
  auto st = doJSON(ctx, "POST", "/frontier", &body, Into(&info), 200);
  if (!st) return base::Unexpected(With("set frontier", st).error());
  return info.mode;
}

base::Result<record::Account> Client::CreateAccount(
    const base::Context& ctx, std::string_view username,
    std::string_view password, std::string_view display_name,
    std::string_view role, std::string_view project) const {
  // Every field is sent even when empty, so a blank display name or project goes out as "".
  ordered_json body = {{"username", username},
                       {"password", password},
                       {"displayName", display_name},
                       {"role", role},
                       {"project", project}};
  record::Account account;
  auto st = doJSON(ctx, "POST", "/accounts", &body, Into(&account), 200);
  if (!st) return base::Unexpected(With("create account", st).error());
  return account;
}

base::Result<std::vector<record::Account>> Client::ListAccounts(
    const base::Context& ctx) const {
  std::vector<record::Account> list;
  // The reply is decoded as a JSON array into `list`, with "Account" passed to IntoList alongside
  // it.
  auto st =
      doJSON(ctx, "GET", "/accounts", nullptr, IntoList(&list, "Account"), 200);
  if (!st) return base::Unexpected(With("list accounts", st).error());
  return list;
}

base::Status Client::SetAccountDisabled(const base::Context& ctx,
                                        std::string_view id,
                                        bool disabled) const {
  // The same endpoint both disables and re-enables an account; the boolean in the body picks
  // which.
  ordered_json body = {{"disabled", disabled}};
  // Seg(id) is spliced in as a single path segment between the fixed "/accounts/" and "/disable"
  // parts.
  return doJSON(ctx, "POST", "/accounts/" + Seg(id) + "/disable", &body,
                nullptr, 204);
}

base::Status Client::SetAccountRole(const base::Context& ctx,
                                    std::string_view id,
                                    std::string_view role) const {
  ordered_json body = {{"role", role}};
  return doJSON(ctx, "POST", "/accounts/" + Seg(id) + "/role", &body, nullptr,
                204);
}

base::Status Client::DeleteAccount(const base::Context& ctx,
                                   std::string_view id) const {
  return doJSON(ctx, "DELETE", "/accounts/" + Seg(id), nullptr, nullptr, 204);
}

base::Result<CreateTokenReply> Client::CreateToken(
    const base::Context& ctx, std::string_view name, std::string_view role,
    std::string_view project) const {
  // The request record fixes the body order as name, role, project.
  ordered_json body = ToJson(CreateTokenRequest{
      std::string(name), std::string(role), std::string(project)});
  CreateTokenReply reply;
  // The reply record holds what the server returns for the new token. Errors pass through without
  // a context prefix.
  if (auto st = doJSON(ctx, "POST", "/tokens", &body, Into(&reply), 200); !st) {
    return base::Unexpected(st.error());
  }
  return reply;
}

base::Result<std::vector<record::TokenInfo>> Client::ListTokens(
    const base::Context& ctx) const {
  std::vector<record::TokenInfo> list;
  if (auto st = doJSON(ctx, "GET", "/tokens", nullptr,
                       IntoList(&list, "TokenInfo"), 200);
      !st) {
    return base::Unexpected(st.error());
  }
  return list;
}

base::Status Client::RevokeToken(const base::Context& ctx,
                                 std::string_view id) const {
  // Revocation is addressed by id in the path and expects 204 with no body.
  return doJSON(ctx, "DELETE", "/tokens/" + Seg(id), nullptr, nullptr, 204);
}

base::Result<SSOInfo> Client::GetSSO(const base::Context& ctx) const {
  SSOInfo info;
  auto st = doJSON(ctx, "GET", "/sso/config", nullptr, Into(&info), 200);
  if (!st) return base::Unexpected(With("get sso", st).error());
  return info;
}

base::Status Client::SetSSO(const base::Context& ctx,
                            const record::SSOConfig& config) const {
  // The whole SSO config record is serialized and sent, and only the status is returned.
  ordered_json body = record::ToJson(config);
  return With("set sso",
              doJSON(ctx, "POST", "/sso/config", &body, nullptr, 200));
}

base::Result<SAMLInfo> Client::GetSAML(const base::Context& ctx) const {
  SAMLInfo info;
  auto st = doJSON(ctx, "GET", "/saml/config", nullptr, Into(&info), 200);
  if (!st) return base::Unexpected(With("get saml", st).error());
  return info;
}

base::Status Client::SetSAML(const base::Context& ctx,
                             const record::SAMLConfig& config) const {
  // As with SSO, the full SAML record goes out as the body, and the 200 reply body is not decoded.
  ordered_json body = record::ToJson(config);
  return With("set saml",
              doJSON(ctx, "POST", "/saml/config", &body, nullptr, 200));
}

base::Result<record::EnrollProfile> Client::GetEnrollProfile(
    const base::Context& ctx) const {
  record::EnrollProfile profile;
  // The profile is decoded into a typed record rather than a map, so its nested fields arrive
  // already structured.
  auto st = doJSON(ctx, "GET", "/enroll", nullptr, Into(&profile), 200);
  if (!st) return base::Unexpected(With("get enroll profile", st).error());
  return profile;
}

base::Status Client::SetEnrollProfile(
    const base::Context& ctx, const record::EnrollProfile& profile) const {
  ordered_json body = record::ToJson(profile);
  // This setter uses PUT and expects 204, unlike the POST/200 setters above, and its errors carry
  // no context prefix.
  return doJSON(ctx, "PUT", "/enroll", &body, nullptr, 204);
}

}  // namespace kelvo::apiclient

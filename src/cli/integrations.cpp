/*
 * Runs the tracker, notify, sso and saml commands, and defines GoValue, which renders coordinator
 * JSON the way Go's %v would. Each Cmd* function picks a sub-command through SubCommand with
 * "show" as the fallback word. It then hands the rest to a function that builds its flag set,
 * calls one client method, and prints a summary. Secret values are read through SecretFromFlag and
 * only sent, never printed. The show output marks a secret's presence as "set" or "—" and passes
 * addresses through Shown, and webhook URLs first through ReducedURL. The enable and disable words
 * re-read the stored config and write it back with only the enabled flag decided by the word.
 */
#include "cli/integrations.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/common.h"
#include "cli/config.h"
#include "cli/secret_input.h"
#include "notify/safe_send.h"
#include "selfupdate/selfupdate.h"

namespace kelvo::cli {
namespace {

// An address as printed: user information hidden.
std::string Shown(std::string_view address) {
  // An empty address stays empty instead of being passed to RedactURL; SAMLShow relies on that to
  // detect a missing metadata URL.
  return address.empty() ? "" : selfupdate::RedactURL(address);
}

// Prints only whether a secret exists, never its value.
const char* SetOrDash(bool set) { return set ? "set" : "—"; }
std::string OrEmDash(const std::string& s) { return s.empty() ? "—" : s; }

base::Status TrackerShow(const base::Context& ctx, apiclient::Client& client,
                         const Args& args) {
  auto fs = NewFlagSet("tracker show");
  // The fallback project here is the literal "default", unlike notify, which uses
  // CurrentProject().
  std::string* project = fs->String("project", "default", "project");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto info = client.GetTracker(ctx, *project);
  if (!info) return base::Unexpected(info.error());
  if (info->configured) {
    // The token line is fixed text, and only the base URL is redacted; the other fields print as
    // the coordinator returned them.
    Out() << base::Sprintf(
        "tracker (%s)\n  provider:    %s\n  baseUrl:     %s\n  email:       "
        "%s\n  query:       %s\n  label:       %s\n  statusStart: %s\n  "
        "statusDone:  %s\n  token:       (set, encrypted at rest — not "
        "shown)\n",
        info->project, info->provider, Shown(info->base_url), info->email,
        info->query, info->label, info->status_start, info->status_done);
  } else {
    // The hint joins the supported providers with "|", so {"a","b"} prints as "--provider <a|b>".
    Out() << base::Sprintf(
        "tracker: not configured for project %q\n         configure with: "
        "kelvo tracker set --provider <%s> --base-url <url> --token <tok>\n",
        *project, base::Join(info->supported, "|"));
  }
  return FinishOutput();
}

base::Status TrackerSet(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  auto fs = NewFlagSet("tracker set");
  std::string* project = fs->String("project", "default", "project");
  std::string* provider = fs->String("provider", "", "provider (required)");
  std::string* base_url =
      fs->String("base-url", "", "instance base URL (required)");
  std::string* email =
      fs->String("email", "", "email/username or API key (provider-specific)");
  std::string* token =
      fs->String("token", "", "API token/secret (required, encrypted at rest)");
  std::string* query =
      fs->String("query", "",
                 "search scope (JQL, board/list/project/db id, owner/repo, …)");
  std::string* label =
      fs->String("label", "", "label/filter that marks items for Kelvo");
  std::string* status_start = fs->String(
      "status-start", "",
      "status set when a task is picked up (default provider-specific)");
  std::string* status_done = fs->String(
      "status-done", "",
      "status set when a task completes (default provider-specific)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // The required check below tests the resolved secret, not the raw flag text.
  const std::string secret = SecretFromFlag(*token);
  if (provider->empty() || base_url->empty() || secret.empty()) {
    return base::Fail("--provider, --base-url and --token are required");
  }
  // Positional aggregate order must match record::TrackerConfig's fields; all are strings, so a
  // swapped pair still compiles and silently sends values under the wrong names.
  record::TrackerConfig cfg{*project, *provider,     *base_url,
                            *email,   secret,        *query,
                            *label,   *status_start, *status_done};
  if (auto st = client.SetTracker(ctx, cfg); !st) return st;
  Out() << base::Sprintf("tracker configured: project %q → %s (%s)\n", *project,
                         *provider, Shown(*base_url));
  return FinishOutput();
}

base::Status NotifyShow(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  auto fs = NewFlagSet("notify show");
  std::string* project = fs->String("project", CurrentProject(), "project");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto info = client.GetNotify(ctx, *project);
  if (!info) return base::Unexpected(info.error());
  // An empty target list prints a hint naming the supported channels and no table.
  if (info->targets.empty()) {
    Out() << base::Sprintf(
        "notify: no channels for project %q\n        add one: kelvo notify "
        "set --target <%s> --url <webhook-url>\n",
        *project, base::Join(info->supported, "|"));
    return FinishOutput();
  }
  Out() << base::Sprintf("notify channels (%s)\n", *project);
  // %-8s pads the target to eight columns so the url= fields line up; an empty channel prints "—"
  // and the token only as set or "—".
  for (const apiclient::NotifyTargetView& t : info->targets) {
    // The URL of a chat webhook is itself the credential: only its scheme,
    // host and port are ever shown, whatever the coordinator sent.
    Out() << base::Sprintf("  %-8s  url=%s  channel=%s  min=%s  token=%s\n",
                           t.target, Shown(notify::ReducedURL(t.url)),
                           OrEmDash(t.channel), t.min_severity,
                           SetOrDash(t.has_token));
  }
  return FinishOutput();
}

base::Status NotifySet(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  auto fs = NewFlagSet("notify set");
  std::string* project = fs->String("project", CurrentProject(), "project");
  std::string* target =
      fs->String("target", "", "channel: slack|teams|webhook (required)");
  std::string* url = fs->String("url", "", "incoming-webhook URL (required)");
  std::string* token = fs->String(
      "token", "", "optional bearer secret (webhook), encrypted at rest");
  std::string* channel =
      fs->String("channel", "", "optional channel override (e.g. #builds)");
  std::string* recipients = fs->String(
      "recipients", "", "optional recipient list (channel-specific)");
  std::string* min_severity =
      fs->String("min-severity", "info", "minimum severity: info|warn|error");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // The token is optional here, so only the target and URL are checked.
  if (target->empty() || url->empty()) {
    return base::Fail("--target and --url are required");
  }
  // Positional order must match record::NotifyTarget; min-severity is passed unchecked, with its
  // "info" default.
  record::NotifyTarget t{
      *project, *target,     *url,         SecretFromFlag(*token),
      *channel, *recipients, *min_severity};
  if (auto st = client.SetNotify(ctx, t); !st) return st;
  Out() << base::Sprintf("notify channel set: project %q → %s\n", *project,
                         *target);
  return FinishOutput();
}

base::Status NotifyTest(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  auto fs = NewFlagSet("notify test");
  std::string* project = fs->String("project", CurrentProject(), "project");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  auto reply = client.TestNotify(ctx, *project);
  if (!reply) return base::Unexpected(reply.error());
  // Static, so member can return a reference for a missing key; a local temporary would dangle
  // once member returns.
  static const nlohmann::json kNull;
  auto member = [](const nlohmann::json& obj,
                   const char* key) -> const nlohmann::json& {
    auto it = obj.find(key);
    return it == obj.end() ? kNull : *it;
  };
  // "sent" may be any JSON; for example 2 prints as "2", and a missing key prints as "<nil>".
  Out() << base::Sprintf("sent test alert to %s channel(s)\n",
                         GoValue(member(*reply, "sent")));
  const nlohmann::json& results = member(*reply, "results");
  // A results value that is not an array prints nothing more, and entries that are not objects are
  // skipped.
  if (results.is_array()) {
    for (const nlohmann::json& r : results) {
      if (!r.is_object()) continue;
      const nlohmann::json& status = member(r, "status");
      // Only the exact string "ok" counts as success; any other or missing status prints the ✗
      // line, whose error may read "<nil>".
      if (status.is_string() && status.get<std::string>() == "ok") {
        Out() << base::Sprintf("  ✓ %s\n", GoValue(member(r, "target")));
      } else {
        Out() << base::Sprintf("  ✗ %s — %s\n", GoValue(member(r, "target")),
                               GoValue(member(r, "error")));
      }
    }
  }
  return FinishOutput();
}

base::Status NotifyRm(const base::Context& ctx, apiclient::Client& client,
                      const Args& args) {
  auto fs = NewFlagSet("notify rm");
  std::string* project = fs->String("project", CurrentProject(), "project");
  std::string* target =
      fs->String("target", "", "channel to remove (omit to remove all)");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // An empty target is passed through unchanged to ask for all channels; the message below
  // branches on the same emptiness.
  if (auto st = client.DeleteNotify(ctx, *project, *target); !st) return st;
  if (target->empty()) {
    Out() << base::Sprintf("removed all notify channels for project %q\n",
                           *project);
  } else {
    Out() << base::Sprintf("removed notify channel %q for project %q\n",
                           *target, *project);
  }
  return FinishOutput();
}

// Takes no flags; CmdSSO drops any words after "show".
base::Status SSOShow(const base::Context& ctx, apiclient::Client& client) {
  auto info = client.GetSSO(ctx);
  if (!info) return base::Unexpected(info.error());
  if (!info->configured) {
    Out() << "sso: not configured\n     set it: kelvo sso set --issuer <url> "
             "--client-id <id> --client-secret <s> --redirect-url <url> "
             "--enabled\n";
    return FinishOutput();
  }
  // Issuer and redirect URL go through Shown, the secret prints only as set or "—", and an empty
  // default project prints as "—".
  Out() << base::Sprintf(
      "sso (%s)\n  issuer:        %s\n  client id:     %s\n  client secret: "
      "%s\n  redirect url:  %s\n  default role:  %s\n  default proj:  %s\n",
      info->enabled ? "ENABLED" : "disabled", Shown(info->issuer),
      info->client_id, SetOrDash(info->has_secret), Shown(info->redirect_url),
      info->default_role, OrEmDash(info->default_project));
  return FinishOutput();
}

base::Status SSOSet(const base::Context& ctx, apiclient::Client& client,
                    const Args& args) {
  auto fs = NewFlagSet("sso set");
  std::string* issuer = fs->String("issuer", "", "OIDC issuer URL (required)");
  std::string* client_id =
      fs->String("client-id", "", "OAuth client id (required)");
  std::string* client_secret = fs->String(
      "client-secret", "", "OAuth client secret (encrypted at rest)");
  std::string* redirect_url = fs->String(
      "redirect-url", "", "this coordinator's /sso/callback URL (required)");
  std::string* default_role =
      fs->String("default-role", "user", "role for first-login users");
  std::string* default_project =
      fs->String("default-project", "", "project for first-login users");
  // Defaults to false, so a plain "sso set" stores the config with SSO disabled.
  bool* enabled = fs->Bool("enabled", false, "enable SSO immediately");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  // The client secret is not among the required values.
  if (issuer->empty() || client_id->empty() || redirect_url->empty()) {
    return base::Fail("--issuer, --client-id and --redirect-url are required");
  }
  // Positional order must match record::SSOConfig's fields.
  record::SSOConfig cfg{
      *issuer,       *client_id,    SecretFromFlag(*client_secret),
      *redirect_url, *default_role, *default_project,
      *enabled};
  if (auto st = client.SetSSO(ctx, cfg); !st) return st;
  Out() << base::Sprintf("sso configured (issuer %s, enabled=%t)\n",
                         Shown(*issuer), *enabled);
  return FinishOutput();
}

base::Status SSOToggle(const base::Context& ctx, apiclient::Client& client,
                       const std::string& word) {
  auto info = client.GetSSO(ctx);
  if (!info) return base::Unexpected(info.error());
  // Toggling needs a stored config, because every field except enabled is copied from it.
  if (!info->configured) {
    return base::Fail("sso is not configured yet; run `kelvo sso set` first");
  }
  // The read answer exposes only has_secret, so the client secret field is sent empty.
  record::SSOConfig cfg{
      info->issuer,       info->client_id,    "",
      info->redirect_url, info->default_role, info->default_project,
      word == "enable"};
  if (auto st = client.SetSSO(ctx, cfg); !st) return st;
  // The word is printed with a "d" appended, so "enable" prints "sso enabled".
  Out() << base::Sprintf("sso %sd\n", word);
  return FinishOutput();
}

base::Status SAMLShow(const base::Context& ctx, apiclient::Client& client) {
  auto info = client.GetSAML(ctx);
  if (!info) return base::Unexpected(info.error());
  if (!info->configured) {
    Out() << "saml: not configured\n     set it: kelvo saml set --sp-entity-id "
             "<url> --acs-url <url> --idp-metadata-url <url> --enabled\n";
    return FinishOutput();
  }
  std::string metadata = Shown(info->idp_metadata_url);
  // The metadata line shows the redacted URL, or "(pasted XML)" when only XML is stored, or stays
  // empty when neither is present.
  if (metadata.empty() && info->has_idp_metadata_xml) metadata = "(pasted XML)";
  Out() << base::Sprintf(
      "saml (%s)\n  sp entity id:   %s\n  acs url:        %s\n  idp metadata:  "
      " %s\n  sp keypair:     %s\n  idp-initiated:  %t\n  default role:   "
      "%s\n  default proj:   %s\n  metadata for IdP: "
      "<coordinator>/saml/metadata\n",
      info->enabled ? "ENABLED" : "disabled", Shown(info->sp_entity_id),
      Shown(info->acs_url), metadata, info->has_keypair ? "generated" : "—",
      info->allow_idp_initiated, info->default_role,
      OrEmDash(info->default_project));
  return FinishOutput();
}

base::Status SAMLSet(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  auto fs = NewFlagSet("saml set");
  std::string* entity_id = fs->String(
      "sp-entity-id", "", "this SP's entity id / metadata URL (required)");
  std::string* acs_url =
      fs->String("acs-url", "", "this SP's /saml/acs URL (required)");
  std::string* metadata_url =
      fs->String("idp-metadata-url", "", "URL to fetch the IdP metadata from");
  std::string* metadata_file = fs->String(
      "idp-metadata-file", "", "path to a local IdP metadata XML file");
  std::string* default_role =
      fs->String("default-role", "user", "role for first-login users");
  std::string* default_project =
      fs->String("default-project", "", "project for first-login users");
  bool* allow_idp = fs->Bool("allow-idp-initiated", false,
                             "accept IdP-initiated (unsolicited) logins");
  bool* enabled = fs->Bool("enabled", false, "enable SAML immediately");
  if (auto st = ParseFlags(*fs, args); !st) return FinishOutput(st);
  std::string xml;
  // The file is read before the required-flag checks, so an unreadable path fails first even when
  // other flags are missing.
  if (!metadata_file->empty()) {
    auto text = base::ReadFile(*metadata_file);
    // %w wraps the read error into the returned failure.
    if (!text) return base::Fail("read idp metadata file: %w", text.error());
    xml = std::move(*text);
  }
  if (entity_id->empty() || acs_url->empty()) {
    return base::Fail("--sp-entity-id and --acs-url are required");
  }
  // At least one metadata source is needed; when both are given, both are sent.
  if (metadata_url->empty() && xml.empty()) {
    return base::Fail("provide --idp-metadata-url or --idp-metadata-file");
  }
  record::SAMLConfig cfg;
  cfg.sp_entity_id = *entity_id;
  cfg.acs_url = *acs_url;
  cfg.idp_metadata_url = *metadata_url;
  cfg.idp_metadata_xml = std::move(xml);
  cfg.default_role = *default_role;
  cfg.default_project = *default_project;
  cfg.allow_idp_initiated = *allow_idp;
  cfg.enabled = *enabled;
  // Fields are assigned by name, so their order in record::SAMLConfig does not matter here.
  if (auto st = client.SetSAML(ctx, cfg); !st) return st;
  Out() << base::Sprintf(
      "saml configured (sp %s, enabled=%t)\nhand your IdP the SP metadata at: "
      "<coordinator>/saml/metadata\n",
      Shown(*entity_id), *enabled);
  return FinishOutput();
}

base::Status SAMLToggle(const base::Context& ctx, apiclient::Client& client,
                        const std::string& word) {
  auto info = client.GetSAML(ctx);
  if (!info) return base::Unexpected(info.error());
  if (!info->configured) {
    return base::Fail("saml is not configured yet; run `kelvo saml set` first");
  }
  record::SAMLConfig cfg;
  // The config sent back is built from the show answer's fields, with only enabled set from the
  // word.
  cfg.sp_entity_id = info->sp_entity_id;
  cfg.acs_url = info->acs_url;
  cfg.idp_metadata_url = info->idp_metadata_url;
  cfg.default_role = info->default_role;
  cfg.default_project = info->default_project;
  cfg.allow_idp_initiated = info->allow_idp_initiated;
  cfg.enabled = word == "enable";
  if (auto st = client.SetSAML(ctx, cfg); !st) return st;
  Out() << base::Sprintf("saml %sd\n", word);
  return FinishOutput();
}

}  // namespace

std::string GoValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "<nil>";
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // Every number goes through double, so the integer 7 prints as "7", matching Go's float64
    // decoding.
    case nlohmann::json::value_t::number_float:
      // Go decodes every JSON number into a float64.
      return base::Sprintf("%v", v.get<double>());
    case nlohmann::json::value_t::array: {
      std::vector<std::string> items;
      // Elements are rendered recursively and joined by spaces: [1,"x"] becomes "[1 x]".
      for (const auto& e : v) items.push_back(GoValue(e));
      return "[" + base::Join(items, " ") + "]";
    }
    case nlohmann::json::value_t::object: {
      std::vector<std::string> items;
      // Keys follow nlohmann::json's sorted map order, so {"z":[1,"x"],"a":null} becomes
      // "map[a:<nil> z:[1 x]]".
      for (const auto& [k, e] : v.items())
        items.push_back(k + ":" + GoValue(e));
      return "map[" + base::Join(items, " ") + "]";
    }
    // Any other type, such as a discarded value, renders as an empty string.
    default:
      return "";
  }
}

base::Status CmdTracker(const base::Context& ctx, apiclient::Client& client,
                        const Args& args) {
  auto [sub, rest] = SubCommand(args, "show");
  // Reads the "default" project's tracker answer only for its supported list; its configured state
  // is ignored.
  if (sub == "providers") {
    auto info = client.GetTracker(ctx, "default");
    if (!info) return base::Unexpected(info.error());
    Out() << "supported tracker providers:\n";
    for (const std::string& p : info->supported) Out() << "  " << p << "\n";
    return FinishOutput();
  }
  if (sub == "show") return TrackerShow(ctx, client, rest);
  if (sub == "set") return TrackerSet(ctx, client, rest);
  // rm is handled inline with its own flag set; the fallback project is the literal "default", as
  // in show and set.
  if (sub == "rm") {
    auto fs = NewFlagSet("tracker rm");
    std::string* project = fs->String("project", "default", "project");
    if (auto st = ParseFlags(*fs, rest); !st) return FinishOutput(st);
    if (auto st = client.DeleteTracker(ctx, *project); !st) return st;
    Out() << base::Sprintf("tracker removed for project %q\n", *project);
    return FinishOutput();
  }
  return base::Fail(
      "unknown tracker subcommand %q (want providers|show|set|rm)", sub);
}

base::Status CmdNotify(const base::Context& ctx, apiclient::Client& client,
                       const Args& args) {
  auto [sub, rest] = SubCommand(args, "show");
  // Like "providers" for the tracker, this reads the "default" project's answer only for its
  // supported channel list.
  if (sub == "targets") {
    auto info = client.GetNotify(ctx, "default");
    if (!info) return base::Unexpected(info.error());
    Out() << "supported notify channels:\n";
    for (const std::string& t : info->supported) Out() << "  " << t << "\n";
    return FinishOutput();
  }
  if (sub == "show") return NotifyShow(ctx, client, rest);
  if (sub == "set") return NotifySet(ctx, client, rest);
  if (sub == "test") return NotifyTest(ctx, client, rest);
  if (sub == "rm") return NotifyRm(ctx, client, rest);
  return base::Fail(
      "unknown notify subcommand %q (want targets|show|set|test|rm)", sub);
}

base::Status CmdSSO(const base::Context& ctx, apiclient::Client& client,
                    const Args& args) {
  auto [sub, rest] = SubCommand(args, "show");
  // show takes no words; anything in rest is ignored.
  if (sub == "show") return SSOShow(ctx, client);
  if (sub == "set") return SSOSet(ctx, client, rest);
  // The word itself is passed on, so SSOToggle derives both the enabled flag and the printed
  // message from it.
  if (sub == "enable" || sub == "disable") return SSOToggle(ctx, client, sub);
  return base::Fail("unknown sso subcommand %q (want show|set|enable|disable)",
                    sub);
}

base::Status CmdSAML(const base::Context& ctx, apiclient::Client& client,
                     const Args& args) {
  auto [sub, rest] = SubCommand(args, "show");
  if (sub == "show") return SAMLShow(ctx, client);
  if (sub == "set") return SAMLSet(ctx, client, rest);
  // As with SSO, one function serves both words, and the word decides enabled.
  if (sub == "enable" || sub == "disable") return SAMLToggle(ctx, client, sub);
  return base::Fail("unknown saml subcommand %q (want show|set|enable|disable)",
                    sub);
}

}  // namespace kelvo::cli

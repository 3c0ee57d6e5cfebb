/*
 * Converts tracker settings and identifiers to and from JSON. Config is written with keys in a
 * fixed order and read key by key, FlexID values keep the raw JSON text of any member, and request
 * bodies come from DumpJson.
 */
#include "tracker/tracker_json.h"

namespace kelvo::tracker {

base::OrderedJson ToJson(const Config& cfg) {
  // OrderedJson keeps insertion order, so the keys come out as listed, the token among them.
  return base::OrderedJson{{"provider", cfg.provider},
                           {"baseUrl", cfg.base_url},
                           {"email", cfg.email},
                           {"token", cfg.token},
                           {"query", cfg.query},
                           {"label", cfg.label},
                           {"statusStart", cfg.status_start},
                           {"statusDone", cfg.status_done}};
}

base::Status FromJson(const base::Json& j, Config* cfg) {
  return base::JsonReader(j, "Config")
      .Get("provider", &cfg->provider)
      .Get("baseUrl", &cfg->base_url)
      .Get("email", &cfg->email)
      .Get("token", &cfg->token)
      .Get("query", &cfg->query)
      .Get("label", &cfg->label)
      .Get("statusStart", &cfg->status_start)
      .Get("statusDone", &cfg->status_done)
      .status();
}

base::Status FromJson(const base::Json& j, FlexID* id) {
  // nlohmann's own encoder: parsed text is valid UTF-8, and unlike DumpJson
  // it leaves <, > and & as the service sent them.
  *id = FlexID::FromRaw(j.dump(-1, ' ', false, base::Json::error_handler_t::replace));
  return base::Ok();
}

void GetFlexID(const base::Json& obj, std::string_view key, FlexID* id) {
  // The status is dropped because the FlexID FromJson always returns Ok.
  if (const base::Json* v = base::FindKey(obj, key); v != nullptr) (void)FromJson(*v, id);
}

std::string JsonBody(const base::Json& value) { return base::DumpJson(value); }

}  // namespace kelvo::tracker


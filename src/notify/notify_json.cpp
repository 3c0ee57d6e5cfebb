/*
 * Maps Config to and from JSON, naming min_severity "minSeverity". ToJson writes all six keys in a
 * fixed order; FromJson reads each key through one JsonReader chain and returns that chain's
 * status.
 */
#include "notify/notify_json.h"

namespace kelvo::notify {

base::OrderedJson ToJson(const Config& cfg) {
  return base::OrderedJson{{"target", cfg.target},         {"url", cfg.url},
                           {"token", cfg.token},           {"channel", cfg.channel},
                           {"recipients", cfg.recipients}, {"minSeverity", cfg.min_severity}};
}

base::Status FromJson(const base::Json& j, Config* cfg) {
  return base::JsonReader(j, "Config")
      .Get("target", &cfg->target)
      .Get("url", &cfg->url)
      .Get("token", &cfg->token)
      .Get("channel", &cfg->channel)
      .Get("recipients", &cfg->recipients)
      .Get("minSeverity", &cfg->min_severity)
      .status();
}

}  // namespace kelvo::notify

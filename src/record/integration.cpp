/*
 * Names DelabelState values and converts the DefaultForge, TrackerConfig and NotifyTarget settings
 * to and from JSON. Token fields are written exactly as the record holds them. Each FromJson here
 * returns the status of a temporary reader chain instead of keeping a named reader.
 */
#include "record/integration.h"

#include "base/format.h"
#include "base/json.h"

namespace kelvo::record {

std::string String(DelabelState state) {
  // The switch lists every enumerator and has no default. Values cast from other ints fall through
  // to the Sprintf below; for example 7 gives "DelabelState(7)".
  switch (state) {
    case DelabelUnknown:
      return "DelabelUnknown";
    case DelabelFailed:
      return "DelabelFailed";
    case DelabelOK:
      return "DelabelOK";
  }
  return base::Sprintf("DelabelState(%d)", static_cast<int>(state));
}

nlohmann::ordered_json ToJson(const DefaultForge& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = f.provider;
  j["serverUrl"] = f.server_url;
  j["owner"] = f.owner;
  // The token is copied into the JSON as stored in the record; nothing is masked here.
  j["token"] = f.token;
  return j;
}

base::Status FromJson(const nlohmann::json& j, DefaultForge* f) {
  // A temporary reader is enough because status() is read in the same expression, before the
  // reader is destroyed.
  return base::JsonReader(j, "DefaultForge")
      .Get("provider", &f->provider)
      .Get("serverUrl", &f->server_url)
      .Get("owner", &f->owner)
      .Get("token", &f->token)
      .status();
}

nlohmann::ordered_json ToJson(const TrackerConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project"] = c.project;
  j["provider"] = c.provider;
  j["baseUrl"] = c.base_url;
  j["email"] = c.email;
  j["token"] = c.token;
  j["query"] = c.query;
  j["label"] = c.label;
  // status_start and status_done become statusStart and statusDone. FromJson reads the same names,
  // which the TrackerConfig round trip in the message test depends on.
  j["statusStart"] = c.status_start;
  j["statusDone"] = c.status_done;
  return j;
}

base::Status FromJson(const nlohmann::json& j, TrackerConfig* c) {
  return base::JsonReader(j, "TrackerConfig")
      .Get("project", &c->project)
      .Get("provider", &c->provider)
      .Get("baseUrl", &c->base_url)
      .Get("email", &c->email)
      .Get("token", &c->token)
      .Get("query", &c->query)
      .Get("label", &c->label)
      .Get("statusStart", &c->status_start)
      .Get("statusDone", &c->status_done)
      .status();
}

nlohmann::ordered_json ToJson(const NotifyTarget& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["project"] = t.project;
  j["target"] = t.target;
  j["url"] = t.url;
  j["token"] = t.token;
  j["channel"] = t.channel;
  j["recipients"] = t.recipients;
  j["minSeverity"] = t.min_severity;
  return j;
}

base::Status FromJson(const nlohmann::json& j, NotifyTarget* t) {
  return base::JsonReader(j, "NotifyTarget")
      .Get("project", &t->project)
      .Get("target", &t->target)
      .Get("url", &t->url)
      .Get("token", &t->token)
      .Get("channel", &t->channel)
      .Get("recipients", &t->recipients)
      .Get("minSeverity", &t->min_severity)
      .status();
}

}  // namespace kelvo::record

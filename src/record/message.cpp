/*
 * Converts messages, per-recipient deliveries and the sender's status view to and from JSON. It
 * also defines the error for someone other than the sender asking for a message's status.
 * MessageStatus nests the other two records: its message key holds a Message object and its
 * deliveries key holds a list of MessageDelivery objects.
 */
#include "record/message.h"

#include "base/json.h"

namespace kelvo::record {

const base::Error ErrMessageSentByAnother("message was sent by another session");

nlohmann::ordered_json ToJson(const Message& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["project"] = m.project;
  j["sender"] = m.sender;
  j["recipient"] = m.recipient;
  j["body"] = m.body;
  j["kind"] = m.kind;
  // The per-recipient fields acked, deliveredAt and readAt are always written, as false or 0 when
  // a read has not filled them.
  j["acked"] = m.acked;
  j["ts"] = m.ts;
  j["deliveredAt"] = m.delivered_at;
  j["readAt"] = m.read_at;
  return j;
}

base::Status FromJson(const nlohmann::json& j, Message* m) {
  return base::JsonReader(j, "Message")
      .Get("id", &m->id)
      .Get("project", &m->project)
      .Get("sender", &m->sender)
      .Get("recipient", &m->recipient)
      .Get("body", &m->body)
      .Get("kind", &m->kind)
      .Get("acked", &m->acked)
      .Get("ts", &m->ts)
      .Get("deliveredAt", &m->delivered_at)
      .Get("readAt", &m->read_at)
      .status();
}

nlohmann::ordered_json ToJson(const MessageDelivery& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["recipient"] = d.recipient;
  j["deliveredAt"] = d.delivered_at;
  j["readAt"] = d.read_at;
  j["ackedAt"] = d.acked_at;
  return j;
}

base::Status FromJson(const nlohmann::json& j, MessageDelivery* d) {
  return base::JsonReader(j, "MessageDelivery")
      .Get("recipient", &d->recipient)
      .Get("deliveredAt", &d->delivered_at)
      .Get("readAt", &d->read_at)
      .Get("ackedAt", &d->acked_at)
      .status();
}

nlohmann::ordered_json ToJson(const MessageStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["message"] = ToJson(s.message);
  // The list starts as an explicit empty array, so a status with no deliveries serializes as []
  // and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const MessageDelivery& d : s.deliveries) list.push_back(ToJson(d));
  j["deliveries"] = std::move(list);
  return j;
}

base::Status FromJson(const nlohmann::json& j, MessageStatus* s) {
  return base::JsonReader(j, "MessageStatus")
      .Get("message", &s->message)
      .Get("deliveries", &s->deliveries)
      .status();
}

}  // namespace kelvo::record

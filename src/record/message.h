// Directed messages between agent sessions and operators: the message as a
// sender posts it and a recipient reads it, and the sender's view of its
// deliveries.
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_MESSAGE_H_
#define KELVO_RECORD_MESSAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelvo::record {

// "message was sent by another session": the delivery status of a message
// was asked for by someone other than its sender.
extern const base::Error ErrMessageSentByAnother;

struct Message {
  std::string id;
  std::string project;  // "default" when sent empty
  std::string sender;   // free text, not checked against the workers
  // On send, as the sender names it ("all", a worker, a role, "host:role");
  // as stored and read, the resolved worker name or "all".
  std::string recipient;
  std::string body;
  std::string kind;  // "msg" when sent empty
  // The fields below are set by the store and ignored on send. Per-recipient
  // ones are filled only by reads for one recipient.
  bool acked = false;
  int64_t ts = 0;            // send time, Unix seconds
  int64_t delivered_at = 0;  // this recipient's delivery time (= ts)
  int64_t read_at = 0;       // this recipient's first read time; 0 unread
};

// One addressee's state of one message.
struct MessageDelivery {
  std::string recipient;
  int64_t delivered_at = 0;
  int64_t read_at = 0;   // 0 when unread
  int64_t acked_at = 0;  // 0 when not acknowledged
};

struct MessageStatus {
  Message message;  // as stored: not acked, no delivery or read time
  std::vector<MessageDelivery> deliveries;  // by recipient
};

// Keys id, project, sender, recipient, body, kind, acked, ts, deliveredAt,
// readAt; every key always written.
nlohmann::ordered_json ToJson(const Message& m);
base::Status FromJson(const nlohmann::json& j, Message* m);

// Keys recipient, deliveredAt, readAt, ackedAt.
nlohmann::ordered_json ToJson(const MessageDelivery& d);
base::Status FromJson(const nlohmann::json& j, MessageDelivery* d);

// Keys message, deliveries (always a list, [] when empty).
nlohmann::ordered_json ToJson(const MessageStatus& s);
base::Status FromJson(const nlohmann::json& j, MessageStatus* s);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_MESSAGE_H_

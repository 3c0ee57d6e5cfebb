// Directed messages between seats, runners and operators: sending, the
// inbox of one reader, the reader's acknowledgement, read marks and
// opening, and the sender's view of each delivery.
//
// Names are taken as sent: the sender from the body, the reader from `to`
// and the asking sender from `from`, since seats share credentials and
// carry no per-name identity. Only a person signed in is held to a name:
// a login session sends as its own username.
#include <string>
#include <vector>

#include "api/reply.h"
#include "api/request_values.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/text.h"
#include "record/message.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

// The store refuses unknown addressees, malformed addresses and duplicate
// ids; every refusal answers 500 with its text. A person signed in sends
// as their own username only (403), so no one posts in another's name.
void SendMessage(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  record::Message msg;
  if (!ReadJSON(w, r, &msg)) return;
  const Principal caller = PrincipalFrom(r);
  if (IsLoginSession(caller) && msg.sender != caller.name) {
    net::WriteError(
        w, 403,
        base::Sprintf(
            "a signed-in session sends messages only as its own name %q, "
            "not as %q",
            caller.name, msg.sender));
    return;
  }
  auto id = s.Store(r).SendMessage(r.context(), msg);
  if (!id) {
    net::WriteError(w, 500, id.error().text());
    return;
  }
  base::OrderedJson reply;
  reply["id"] = *id;
  WriteJSON(w, 200, reply);
}

// Only the boolean words count as true; anything else is false.
bool QueryTrue(const net::ServerRequest& r, std::string_view key) {
  auto v = base::ParseBool(r.QueryValue(key));
  return v && *v;
}

void ListMessages(const Server& s, net::ResponseWriter& w,
                  net::ServerRequest& r) {
  const std::string to(r.QueryValue("to"));
  const bool unacked = QueryTrue(r, "unacked");
  auto msgs = s.Store(r).Inbox(r.context(), "", to, unacked);
  if (!msgs) {
    net::WriteError(w, 500, msgs.error().text());
    return;
  }
  // Without a reader nothing is unacknowledged by anyone: an empty list,
  // where an empty inbox is null.
  if (msgs->empty() && !(to.empty() && unacked)) {
    WriteJSON(w, 200, base::OrderedJson(nullptr));
    return;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const record::Message& m : *msgs) list.push_back(record::ToJson(m));
  WriteJSON(w, 200, list);
}

// The `to` query value, or a 400 with `missing` when it is absent or
// empty. False when the request was answered.
bool ReadReader(net::ResponseWriter& w, const net::ServerRequest& r,
                std::string_view missing, std::string* to) {
  *to = std::string(r.QueryValue("to"));
  if (to->empty()) {
    net::WriteError(w, 400, missing);
    return false;
  }
  return true;
}

void AckMessage(const Server& s, net::ResponseWriter& w,
                net::ServerRequest& r) {
  std::string to;
  if (!ReadReader(w, r, "missing 'to' (the acking recipient)", &to)) return;
  WriteNoContentOr404(
      w, s.Store(r).AckMessage(r.context(), r.PathValue("id"), to));
}

void MarkReadMessage(const Server& s, net::ResponseWriter& w,
                     net::ServerRequest& r) {
  std::string to;
  if (!ReadReader(w, r, "missing 'to' (the reading recipient)", &to)) return;
  WriteNoContentOr404(w,
                      s.Store(r).SetRead(r.context(), r.PathValue("id"), to));
}

void UnreadMessage(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  std::string to;
  if (!ReadReader(w, r, "missing 'to' (the recipient marking it unread)", &to))
    return;
  WriteNoContentOr404(w,
                      s.Store(r).ClearRead(r.context(), r.PathValue("id"), to));
}

// Answers the copy as it stood before this opening marked it read.
void OpenMessage(const Server& s, net::ResponseWriter& w,
                 net::ServerRequest& r) {
  std::string to;
  if (!ReadReader(w, r, "missing 'to' (the opening recipient)", &to)) return;
  auto msg = s.Store(r).OpenMessage(r.context(), r.PathValue("id"), to);
  if (!msg) {
    net::WriteError(w, store::IsNotFound(msg.error()) ? 404 : 500,
                    msg.error().text());
    return;
  }
  WriteJSON(w, 200, record::ToJson(*msg));
}

void MessageStatus(const Server& s, net::ResponseWriter& w,
                   net::ServerRequest& r) {
  const std::string from(r.QueryValue("from"));
  if (from.empty()) {
    net::WriteError(w, 400, "missing 'from' (the sending session)");
    return;
  }
  auto status = s.Store(r).MessageStatus(r.context(), r.PathValue("id"), from);
  if (!status) {
    const base::Error& err = status.error();
    int code = 500;
    if (store::IsNotFound(err)) {
      code = 404;
    } else if (base::Is(err, record::ErrMessageSentByAnother)) {
      code = 403;
    }
    net::WriteError(w, code, err.text());
    return;
  }
  base::OrderedJson reply = record::ToJson(*status);
  // A broadcast that reached no live worker has no deliveries: null.
  if (status->deliveries.empty()) reply["deliveries"] = nullptr;
  WriteJSON(w, 200, reply);
}

}  // namespace

void RegisterMessageRoutes(RouteTable& t) {
  t.Handle("POST /messages", SendMessage);
  t.Handle("GET /messages", ListMessages);
  t.Handle("POST /messages/{id}/ack", AckMessage);
  t.Handle("POST /messages/{id}/read", MarkReadMessage);
  t.Handle("DELETE /messages/{id}/read", UnreadMessage);
  t.Handle("POST /messages/{id}/open", OpenMessage);
  t.Handle("GET /messages/{id}/status", MessageStatus);
}

}  // namespace kelvo::api

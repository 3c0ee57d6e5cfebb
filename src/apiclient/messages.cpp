// Messages and advisory file claims.
#include "apiclient/client.h"
#include "apiclient/wire.h"
#include "record/fact.h"
#include "record/message.h"

namespace kelvo::apiclient {

using base::Fail;
using nlohmann::ordered_json;

namespace {

// "/messages/<id>/<action>?<key>=<value>", the key sent even when empty.
std::string MessagePath(std::string_view id, std::string_view action,
                        std::string_view key, std::string_view value) {
  // Seg escapes the id into a single segment ("a/b c" becomes "a%2Fb%20c"), but action goes in as
  // given, so callers pass only fixed literals. KeyValue always appends its pair, so an empty
  // recipient still yields "?to=".
  return "/messages/" + Seg(id) + "/" + std::string(action) +
         KeyValue(key, value);
}

}  // namespace

// Posts the message's JSON form and expects 200 with an id reply. On failure the request core's
// text is wrapped with "send message: " through %w, which keeps an underlying ErrNotFound
// recognisable after the prefix.
base::Result<std::string> Client::SendMessage(
    const base::Context& ctx, const record::Message& message) const {
  ordered_json body = record::ToJson(message);
  IDReply reply;
  if (auto ok = doJSON(ctx, "POST", "/messages", &body, Into(&reply), 200);
      !ok) {
    return Fail("send message: %w", ok.error());
  }
  return reply.id;
}

base::Result<std::vector<record::Message>> Client::Inbox(
    const base::Context& ctx, std::string_view project,
    std::string_view recipient, bool unacked_only) const {
  // Optional drops empty values, so unacked_only=false maps to "" and leaves the key out. For
  // example ("p","bob",true) gives "?project=p&to=bob&unacked=1", and three empty filters give no
  // "?" at all.
  std::string query = QueryBuilder()
                          .Optional("project", project)
                          .Optional("to", recipient)
                          .Optional("unacked", unacked_only ? "1" : "")
                          .Encode();
  std::vector<record::Message> list;
  if (auto ok = doJSON(ctx, "GET", "/messages" + query, nullptr,
                       IntoList(&list, "Message"), 200);
      !ok) {
    return Fail("inbox: %w", ok.error());
  }
  return list;
}

// Opening a message is a POST with no body whose reply decodes into one message. Its error prefix
// is "msg show: ", not the method's name.
base::Result<record::Message> Client::OpenMessage(
    const base::Context& ctx, std::string_view id,
    std::string_view recipient) const {
  record::Message m;
  if (auto ok = doJSON(ctx, "POST", MessagePath(id, "open", "to", recipient),
                       nullptr, Into(&m), 200);
      !ok) {
    return Fail("msg show: %w", ok.error());
  }
  return m;
}

base::Status Client::MarkReadMessage(const base::Context& ctx,
                                     std::string_view id,
                                     std::string_view recipient) const {
  // Success is a bare 204: no body is sent and none is decoded.
  return doJSON(ctx, "POST", MessagePath(id, "read", "to", recipient), nullptr,
                nullptr, 204);
}

base::Status Client::UnreadMessage(const base::Context& ctx,
                                   std::string_view id,
                                   std::string_view recipient) const {
  // Uses the same route as MarkReadMessage; only the DELETE verb turns marking into unmarking.
  return doJSON(ctx, "DELETE", MessagePath(id, "read", "to", recipient),
                nullptr, nullptr, 204);
}

base::Status Client::AckMessage(const base::Context& ctx, std::string_view id,
                                std::string_view recipient) const {
  return doJSON(ctx, "POST", MessagePath(id, "ack", "to", recipient), nullptr,
                nullptr, 204);
}

base::Result<record::MessageStatus> Client::MessageStatus(
    const base::Context& ctx, std::string_view id,
    std::string_view sender) const {
  record::MessageStatus st;
  // Status is requested by the sender, so the query key is "from", not "to" as on the recipient
  // routes.
  if (auto ok = doJSON(ctx, "GET", MessagePath(id, "status", "from", sender),
                       nullptr, Into(&st), 200);
      !ok) {
    return Fail("msg status: %w", ok.error());
  }
  return st;
}

base::Result<std::string> Client::CreateClaim(
    const base::Context& ctx, const record::Claim& claim) const {
  ordered_json body = record::ToJson(claim);
  IDReply reply;
  // Works like SendMessage: a JSON body, a 200 reply carrying an id, and a "create claim: " prefix
  // on errors.
  if (auto ok = doJSON(ctx, "POST", "/claims", &body, Into(&reply), 200); !ok) {
    return Fail("create claim: %w", ok.error());
  }
  return reply.id;
}

base::Result<std::vector<record::Claim>> Client::ListClaims(
    const base::Context& ctx, std::string_view project) const {
  std::string path = "/claims";
  // Unlike MessagePath, the key is added only when a project is given. An empty project lists
  // every claim at "/claims", and "p q" gives "?project=p+q".
  if (!project.empty()) path += KeyValue("project", project);
  std::vector<record::Claim> list;
  if (auto ok =
          doJSON(ctx, "GET", path, nullptr, IntoList(&list, "Claim"), 200);
      !ok) {
    return Fail("list claims: %w", ok.error());
  }
  return list;
}

base::Status Client::ReleaseClaim(const base::Context& ctx, std::string_view id,
                                  std::string_view worker) const {
  // The worker pair is always appended, so an empty worker still sends "?worker=".
  return doJSON(ctx, "DELETE",
                "/claims/" + Seg(id) + KeyValue("worker", worker), nullptr,
                nullptr, 204);
}

}  // namespace kelvo::apiclient

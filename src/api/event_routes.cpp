// The live event stream: GET /events sends the request's store's event log
// as server-sent events, from the newest event at connection time on.
//
// A stream is one comment line (": connected") and then, per poll that
// found new events, one flush of "data: <event JSON>" blocks in id order.
// The JSON encoding escapes CR and LF inside strings, so every event is
// exactly one "data:" line however many lines its fields hold. There is no
// "id:" or "event:" line and no keep-alive comment; a reconnecting client
// gets no replay.
//
// The stream ends, with nothing more written, when the request's context
// ends (the client went away, the server shuts down), when reading the
// log fails or when a write fails. It waits only on the request's context,
// so it returns within one poll interval of that, and starts no thread.
// The streams on one store share one reader of its log (EventFeed), so
// idle streams cost the store a few reads a second however many are open.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/event_feed.h"
#include "api/event_streams.h"
#include "api/routes.h"
#include "api/server.h"
#include "base/context.h"
#include "store/store.h"

namespace kelvo::api {
namespace {

// Writes the events newer than *last_sent, one write each, advancing
// *last_sent past them, and flushes once when any was. False when the stream must
// end: the log could not be read or the client could not be written to.
bool SendNewEvents(EventFeed& feed, const base::Context& ctx,
                   net::ResponseWriter& w, int64_t* last_sent) {
  EventBlocks got;
  if (!feed.Since(ctx, last_sent, &got)) return false;
  if (got.blocks.empty()) return true;
  for (std::string_view block : got.blocks) {
    if (!w.Write(block)) return false;
  }
  return static_cast<bool>(w.Flush());
}

void Events(const Server& s, net::ResponseWriter& w, net::ServerRequest& r) {
  std::optional<EventStreamSlots::Slot> slot = s.event_streams().TryTake();
  if (!slot) {
    w.header().Set("Retry-After", std::string(kEventStreamRetryAfter));
    net::WriteError(w, 503, kTooManyEventStreams);
    return;
  }
  store::Store& st = s.Store(r);
  const base::Context& ctx = r.context();
  auto newest = st.MaxEventID(ctx);
  if (!newest) {
    net::WriteError(w, 500, newest.error().text());
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  if (!w.Write(": connected\n\n") || !w.Flush()) return;

  int64_t last_sent = *newest;
  std::shared_ptr<EventFeed> feed = s.event_feeds().For(st);
  base::Ticker ticker(s.event_poll_interval());
  while (ticker.Wait(ctx)) {
    if (!SendNewEvents(*feed, ctx, w, &last_sent)) return;
  }
}

}  // namespace

void RegisterEventRoutes(RouteTable& t) { t.Handle("GET /events", Events); }

}  // namespace kelvo::api

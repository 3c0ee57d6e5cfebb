// The exchange every model client makes: one POST of a JSON body, one JSON
// reply read whole, and the step texts of its failures. Internal to llm.
//
// Thread-safe: pure functions over the caller's values.
#ifndef KELVO_LLM_WIRE_H_
#define KELVO_LLM_WIRE_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "llm/llm.h"
#include "net/client.h"

namespace kelvo::llm::wire {

// The HTTP settings of a client: `opts.timeout` or `default_timeout` for the
// whole exchange, redirects only to the same scheme, host and port (the key
// headers must not reach another host), and bodies cut at the cap.
net::Options HttpOptions(const ClientOptions& opts,
                         base::Duration default_timeout);

// POSTs `body` to `url` with "Content-Type: application/json" and then
// `headers`. A URL the client cannot use fails as
// "<prefix>: new request: %w"; a failed exchange (refused, timed out,
// cancelled) as "<prefix>: http: %w". Any status comes back as a reply.
base::Result<net::Response> PostJson(
    const net::Client& client, const base::Context& ctx, const std::string& url,
    const net::Headers& headers, const std::string& body,
    const net::Options& opts, std::string_view prefix);

// True for a status from 200 to 299.
inline bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// "<prefix>: status %d: <snippet>", followed by ": llm: server unavailable"
// and wrapping ErrServerUnavailable when `unavailable_from_500` is set and
// the status is 500 or above.
base::Error StatusError(std::string_view prefix, const net::Response& resp,
                        bool unavailable_from_500);

// The reply as one JSON document: exactly one value (white space around it
// allowed), so a streamed answer or a cut-off body is an error rather
// than a partial turn.
base::Result<base::Json> DecodeReply(const net::Response& resp);

// A raw JSON text as a value for a request, keys in their written order.
// Blank text gives null; text that is not exactly one JSON value fails
// with the reason, before anything is sent.
base::Result<base::OrderedJson> EmbedJson(std::string_view raw);

}  // namespace kelvo::llm::wire

#endif  // KELVO_LLM_WIRE_H_

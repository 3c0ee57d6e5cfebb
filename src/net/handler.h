// Handlers and the middleware chain around them.
//
// A Handler answers one request. A Middleware stage wraps the rest of the
// chain: it may answer by itself and not call `next` (a refused token, a
// rate limit), attach values for later stages (r.values()), or call `next`
// and then look at the final status (w.status()) for its record.
//
//   Handler h = Chain({RateLimit(...), Tenant(...), Auth(...), Audit(...)},
//                     router.AsHandler());
//
// The first stage is the outermost. Thread-safe to call from many request
// threads at once as long as every stage is.
#ifndef KELVO_NET_HANDLER_H_
#define KELVO_NET_HANDLER_H_

#include <functional>
#include <vector>

#include "net/response.h"
#include "net/server_request.h"

namespace kelvo::net {

using Handler = std::function<void(ResponseWriter& w, ServerRequest& r)>;
using Middleware = std::function<void(ResponseWriter& w, ServerRequest& r,
                                      const Handler& next)>;

// `last` wrapped in `stages`, the first stage outermost.
Handler Chain(std::vector<Middleware> stages, Handler last);

}  // namespace kelvo::net

#endif  // KELVO_NET_HANDLER_H_

/*
 * Builds one Handler from middleware stages by nesting closures around the final handler, with the
 * first stage outermost.
 */
#include "net/handler.h"

#include <utility>

namespace kelvo::net {

Handler Chain(std::vector<Middleware> stages, Handler last) {
  Handler h = std::move(last);
  // Walking the stages backwards makes {A, B} with last L become A(B(L)).
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    h = [stage = std::move(*it), next = std::move(h)](
            ResponseWriter& w, ServerRequest& r) { stage(w, r, next); };
  }
  return h;
}

}  // namespace kelvo::net

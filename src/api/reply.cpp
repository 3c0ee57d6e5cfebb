/*
 * Shared reply helpers: ReadJSONValue caps the body and then parses it, WriteReadError turns its
 * failures into 413 or 400, and WriteNoContentOr404 maps a status to 204, 404, 409 or 500.
 */
#include "api/reply.h"

#include "record/worker.h"
#include "store/store.h"

namespace kelvo::api {

base::Result<base::Json> ReadJSONValue(net::ServerRequest& r) {
  net::Body& body = r.body();
  // Only an unlimited limit or one above the cap is lowered. A smaller route limit, say 1 MiB,
  // stays as it is.
  if (body.limit() == net::Body::kUnlimited || body.limit() > kMaxJSONBodyBytes) {
    body.SetLimit(kMaxJSONBodyBytes);
  }
  auto text = r.ReadBody();
  if (!text) return base::Unexpected(text.error());
  return base::ParseJson(*text);
}

void WriteReadError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, net::ErrRequestBodyTooLarge)) {
    net::WriteError(w, 413, "request body too large");
    return;
  }
  net::WriteError(w, 400, err.text());
}

void WriteNotFound(net::ResponseWriter& w) { net::WriteError(w, 404, "not found"); }

void WriteNoContentOr404(net::ResponseWriter& w, const base::Status& st) {
  if (st) {
    net::WriteNoContent(w);
    return;
  }
  // Not-found is tested before the worker-name mismatch, so a not-found error wins.
  if (store::IsNotFound(st.error())) {
    WriteNotFound(w);
    return;
  }
  if (base::Is(st.error(), record::ErrWorkerNameMismatch)) {
    net::WriteError(w, 409, st.error().text());
    return;
  }
  net::WriteError(w, 500, st.error().text());
}

}  // namespace kelvo::api

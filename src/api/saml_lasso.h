// The SAML library's server object for one request, kept for the next
// ones. Internal to src/api.
#ifndef KELVO_API_SAML_LASSO_H_
#define KELVO_API_SAML_LASSO_H_

// glib and libxml2 first: their C++ parts (glib's, ICU's through libxml2)
// cannot sit inside the SAML library's extern "C" block.
// clang-format off
#include <glib-object.h>
#include <glib.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlsave.h>
#include <lasso/lasso.h>
// clang-format on

#include <memory>
#include <string>

#include "api/saml.h"
#include "base/error.h"

namespace kelvo::api::samllasso {

struct ObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using ServerPtr = std::unique_ptr<LassoServer, ObjectUnref>;
using LoginPtr = std::unique_ptr<LassoLogin, ObjectUnref>;

// A server for one request, used by nobody else meanwhile. Making one
// costs the library three reads of the system's trust store (two for our
// own provider, one for the identity provider): hundreds of milliseconds,
// seconds under the sanitizers. So a server that served a request is kept
// and lent to the next request whose inputs are the same bytes: our
// metadata, our key and the identity provider's metadata as this request
// read them. Changed inputs (a configuration saved since, metadata the URL
// serves now) make another server, and so take effect at once. A lease
// gives its server back when it ends, after every object made from it.
class ServerLease {
 public:
  ServerLease(std::string inputs, ServerPtr server)
      : inputs_(std::move(inputs)), server_(std::move(server)) {}
  ~ServerLease();
  ServerLease(ServerLease&&) = default;
  ServerLease& operator=(ServerLease&&) = delete;

  LassoServer* get() const { return server_.get(); }

 private:
  std::string inputs_;  // the digest of what the server was made from
  ServerPtr server_;
};

// A server from our rendered metadata, key and certificate, signing with
// RSA-SHA256, that knows the identity provider from its metadata: a kept
// one made from the same inputs, else a new one. Errors: "the SAML library
// refused our metadata or key pair", "idp metadata: ...".
base::Result<ServerLease> LeaseServer(const SAMLSP& sp);

}  // namespace kelvo::api::samllasso

#endif  // KELVO_API_SAML_LASSO_H_

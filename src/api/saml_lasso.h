// The SAML library's server object for one request. Internal to src/api.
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

#include "api/saml.h"
#include "base/error.h"

namespace kelvo::api::samllasso {

struct ObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using ServerPtr = std::unique_ptr<LassoServer, ObjectUnref>;
using LoginPtr = std::unique_ptr<LassoLogin, ObjectUnref>;

// A server from our rendered metadata, key and certificate, signing with
// RSA-SHA256, that knows the identity provider from its metadata.
base::Result<ServerPtr> NewServer(const SAMLSP& sp);

}  // namespace kelvo::api::samllasso

#endif  // KELVO_API_SAML_LASSO_H_

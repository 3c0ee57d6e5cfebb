// Small libxml2 helpers of the SAML service provider: a safe parser and
// element walking by namespace and local name. Internal to src/api.
#ifndef KELVO_API_SAML_XML_H_
#define KELVO_API_SAML_XML_H_

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::api::samlxml {

inline constexpr std::string_view kNSMetadata =
    "urn:oasis:names:tc:SAML:2.0:metadata";
inline constexpr std::string_view kNSAssertion =
    "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr std::string_view kNSProtocol =
    "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kNSDSig =
    "http://www.w3.org/2000/09/xmldsig#";

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Parses `text` without network access, without substituting entities and
// without loading any DTD; a document with a DOCTYPE is refused
// ("DOCTYPE is not allowed"), as is text that is not well-formed.
base::Result<Doc> Parse(std::string_view text);

// True when `n` is an element with this namespace and local name.
bool Is(const xmlNode* n, std::string_view ns, std::string_view name);
// The attribute's value, or "" when absent.
std::string Attr(const xmlNode* n, const char* name);
// The text content of `n`.
std::string Text(const xmlNode* n);
// Every element below (and including) `root`, in document order, until
// `visit` returns false.
void Walk(xmlNode* root, const std::function<bool(xmlNode*)>& visit);
// The first child element of `n` with this namespace and name, or null.
xmlNode* Child(const xmlNode* n, std::string_view ns, std::string_view name);

}  // namespace kelvo::api::samlxml

#endif  // KELVO_API_SAML_XML_H_

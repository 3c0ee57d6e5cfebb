/*
 * Parses SAML text with libxml2 into an owned document, refusing DOCTYPEs and documents without a
 * root, and reads the tree by namespace URI and local name. Attr and Text copy libxml-allocated
 * strings into std::string and free them, so callers hold no libxml memory.
 */
#include "api/saml_xml.h"

#include <climits>

#include "base/format.h"

namespace kelvo::api::samlxml {

base::Result<Doc> Parse(std::string_view text) {
  // xmlReadMemory takes the length as an int, so longer input is refused before the cast could
  // overflow.
  if (text.size() > static_cast<size_t>(INT_MAX))
    return base::Fail("document too large");
  // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading or
  // validation, no network.
  const int opts = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  Doc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()),
                        "noname.xml", nullptr, opts));
  if (!doc) {
    const xmlError* err = xmlGetLastError();
    std::string why = err != nullptr && err->message != nullptr
                          ? err->message
                          : "not well-formed";
    // Strips the trailing newline and spaces of libxml's message so the text fits inside the
    // formatted error.
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
      why.pop_back();
    return base::Fail("XML syntax error: %s", why);
  }
  // An internal or external subset means the text declared a DOCTYPE; it is refused even though
  // nothing in it is loaded.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    return base::Fail("DOCTYPE is not allowed");
  }
  if (xmlDocGetRootElement(doc.get()) == nullptr)
    return base::Fail("empty document");
  return doc;
}

bool Is(const xmlNode* n, std::string_view ns, std::string_view name) {
  if (n == nullptr || n->type != XML_ELEMENT_NODE || n->ns == nullptr ||
      n->ns->href == nullptr) {
    return false;
  }
  // An element without a namespace never matches, even when its local name does.
  return ns == reinterpret_cast<const char*>(n->ns->href) &&
         name == reinterpret_cast<const char*>(n->name);
}

std::string Attr(const xmlNode* n, const char* name) {
  xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
  if (v == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

std::string Text(const xmlNode* n) {
  xmlChar* v = xmlNodeGetContent(n);
  if (v == nullptr) return "";
  std::string out(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return out;
}

namespace {
// Visits `n` and each later sibling, each followed by its whole subtree (pre-order); a false from
// `visit` stops the entire walk, not just this branch.
bool WalkFrom(xmlNode* n, const std::function<bool(xmlNode*)>& visit) {
  for (; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (!visit(n)) return false;
    if (!WalkFrom(n->children, visit)) return false;
  }
  return true;
}
}  // namespace

void Walk(xmlNode* root, const std::function<bool(xmlNode*)>& visit) {
  if (root == nullptr || root->type != XML_ELEMENT_NODE) return;
  if (!visit(root)) return;
  WalkFrom(root->children, visit);
}

xmlNode* Child(const xmlNode* n, std::string_view ns, std::string_view name) {
  if (n == nullptr) return nullptr;
  for (xmlNode* c = n->children; c != nullptr; c = c->next) {
    if (Is(c, ns, name)) return c;
  }
  return nullptr;
}

}  // namespace kelvo::api::samlxml

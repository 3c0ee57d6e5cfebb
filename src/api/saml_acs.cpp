// Validation of a response posted to the assertion consumer service.
//
// Our own checks run on a safe parse of the response before the SAML
// library sees it (no DOCTYPE, no SHA-1); the library then checks the
// signature by the identity provider's metadata key (its verify hint stays
// MAYBE: the Response or every Assertion must carry a valid signature) and
// the status. On the assertion it hands back we check audience, times,
// the subject confirmation, the request it answers and replay.

// The SAML library after the headers it needs first (saml_lasso.h).
// clang-format off
#include "api/saml_lasso.h"
#include <lasso/saml-2.0/saml2_helper.h>
#include <lasso/xml/saml-2.0/saml2_assertion.h>
// clang-format on

#include <ctime>
#include <optional>
#include <string>

#include "api/saml.h"
#include "api/saml_xml.h"
#include "base/crypto.h"
#include "base/format.h"
#include "base/text.h"

namespace kelvo::api {
namespace {

namespace x = samlxml;

// "2006-01-02T15:04:05Z", with optional fractional seconds and a zone.
std::optional<int64_t> ParseSAMLTime(std::string_view s) {
  // Zero-initialising keeps every field sscanf does not set, such as tm_isdst, at zero for timegm.
  std::tm tm{};
  int consumed = 0;
  // The copy gives sscanf a NUL-terminated string, which a string_view need not be.
  std::string text(s);
  // All six date and time fields must convert; %n records how many characters they took and does
  // not count toward the return value.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year,
                  &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                  &consumed) != 6) {
    return std::nullopt;
  }
  // rest holds whatever follows the seconds: an optional fraction, then the zone.
  std::string_view rest =
      std::string_view(text).substr(static_cast<size_t>(consumed));
  // Fractional seconds are skipped, so the result is whole seconds and ".5Z" parses the same as
  // "Z".
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9')
      rest.remove_prefix(1);
  }
  // Only "Z" or a six-character "+hh:mm"/"-hh:mm" zone is accepted; text with no zone at all
  // fails.
  int64_t offset = 0;
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') &&
             rest[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &h, &m) !=
        2)
      return std::nullopt;
    // The offset is subtracted from the local time below, so "-07:00" gives -25200 and moves the
    // result seven hours later to reach UTC.
    offset = (h * 3600 + m * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so "2006-01" becomes tm_year 106, tm_mon 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, and subtracting the zone offset yields Unix seconds.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

// Anything signed or digested with SHA-1. Only a signature's own methods
// count: the digest inside an encrypted key's RSA-OAEP method is SHA-1 by
// default and says nothing about the signature.
bool UsesSHA1(xmlNode* root) {
  // found is set by the walk and doubles as its stop signal.
  bool found = false;
  // The callback returns !found so the walk can end at the first SHA-1 match.
  x::Walk(root, [&](xmlNode* n) {
    const xmlNode* parent = n->parent;
    // The parent checks limit the match to a signature's SignedInfo/SignatureMethod and a
    // Reference's DigestMethod, leaving encryption methods out.
    if ((x::Is(n, x::kNSDSig, "SignatureMethod") &&
         x::Is(parent, x::kNSDSig, "SignedInfo")) ||
        (x::Is(n, x::kNSDSig, "DigestMethod") &&
         x::Is(parent, x::kNSDSig, "Reference"))) {
      // Lowercasing makes the check case-insensitive: "...#rsa-sha1" and "...#sha1" match,
      // "...#rsa-sha256" does not; a missing Algorithm never matches.
      std::string alg = base::ToLower(x::Attr(n, "Algorithm"));
      if (alg.ends_with("sha1")) found = true;
    }
    return !found;
  });
  return found;
}

// Drops CR, LF, space and tab anywhere, so base64 wrapped over several lines in the form decodes;
// any other stray character is left for the decoder to refuse.
std::string Strip(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

}  // namespace

// Reads attributes and the NameID out of one assertion's XML; it checks only that the root is an
// Assertion and trusts whatever text it is given.
base::Result<SAMLAssertionData> ReadSAMLAssertionXML(std::string_view xml) {
  auto doc = x::Parse(xml);
  if (!doc) return base::Unexpected(doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!x::Is(root, x::kNSAssertion, "Assertion"))
    return base::Fail("not an assertion");
  SAMLAssertionData data;
  // Only direct AttributeStatement children are read; attributes from several statements are
  // appended in document order.
  for (xmlNode* st = root->children; st != nullptr; st = st->next) {
    if (!x::Is(st, x::kNSAssertion, "AttributeStatement")) continue;
    for (xmlNode* a = st->children; a != nullptr; a = a->next) {
      if (!x::Is(a, x::kNSAssertion, "Attribute")) continue;
      // A missing Name or FriendlyName is kept as empty text.
      SAMLAttribute attr{.name = x::Attr(a, "Name"),
                         .friendly_name = x::Attr(a, "FriendlyName")};
      // Every AttributeValue's text is kept, empty ones included; an attribute with no values
      // stays in the list with an empty values vector.
      for (xmlNode* v = a->children; v != nullptr; v = v->next) {
        if (x::Is(v, x::kNSAssertion, "AttributeValue"))
          attr.values.push_back(x::Text(v));
      }
      data.attributes.push_back(std::move(attr));
    }
  }
  // name_id stays empty when there is no Subject or no NameID under it.
  if (xmlNode* subject = x::Child(root, x::kNSAssertion, "Subject");
      subject != nullptr) {
    if (xmlNode* id = x::Child(subject, x::kNSAssertion, "NameID");
        id != nullptr) {
      data.name_id = x::Text(id);
    }
  }
  return data;
}

// Returns the first non-empty value of the first attribute whose Name or FriendlyName contains
// "email" in any case, else the NameID, else "".
std::string SAMLEmail(const SAMLAssertionData& a) {
  for (const auto& attr : a.attributes) {
    // Name and friendly name are searched together; the joining space cannot complete "email", so
    // a match lies within one of them.
    std::string key = base::ToLower(attr.name + " " + attr.friendly_name);
    if (key.find("email") != std::string::npos && !attr.values.empty() &&
        !attr.values.front().empty()) {
      return attr.values.front();
    }
  }
  return a.name_id.value_or("");
}

// Takes the first attribute whose names contain "name" but not "username": "displayName" matches,
// "userName" is passed over; unlike SAMLEmail, an empty first value is returned as is.
std::string SAMLDisplayName(const SAMLAssertionData& a) {
  for (const auto& attr : a.attributes) {
    std::string key = base::ToLower(attr.name + " " + attr.friendly_name);
    if (key.find("name") != std::string::npos &&
        key.find("username") == std::string::npos && !attr.values.empty()) {
      return attr.values.front();
    }
  }
  // No matching attribute gives an empty display name.
  return "";
}

// The checks run in a fixed order: our own checks on the posted bytes, then the library's
// signature and status checks, then our checks on the library's assertion, with replay and request
// bookkeeping last.
base::Result<SAMLAssertionData> ValidateSAMLResponse(
    const SAMLSP& sp, SAMLState& state, std::string_view saml_response,
    const SAMLCheck& check) {
  // The stripped text is also what the library gets below, so both parses read the same bytes.
  std::string b64 = Strip(saml_response);
  if (b64.empty()) return base::Fail("no SAMLResponse in the form");
  auto raw = base::Base64Decode(b64);
  if (!raw) return base::Fail("SAMLResponse is not base64");
  auto doc = x::Parse(*raw);
  if (!doc) return base::Fail("response: %w", doc.error());
  xmlNode* root = xmlDocGetRootElement(doc->get());
  // The root must be a protocol Response, not a bare Assertion.
  if (!x::Is(root, x::kNSProtocol, "Response"))
    return base::Fail("not a SAML Response");
  // This walks only the outer document; an encrypted assertion's signature is checked after
  // decryption below.
  if (UsesSHA1(root)) return base::Fail("SHA-1 signature or digest refused");
  // Destination is optional; when present it must equal acsUrl byte for byte.
  if (std::string dest = x::Attr(root, "Destination");
      !dest.empty() && dest != sp.cfg.acs_url) {
    return base::Fail("Destination %q is not our acsUrl", dest);
  }

  // Locals are destroyed in reverse order, so login and assertion are released before the lease
  // hands its server back.
  auto server = samllasso::LeaseServer(sp);
  if (!server) return base::Unexpected(server.error());
  samllasso::LoginPtr login(lasso_login_new(server->get()));
  if (!login) return base::Fail("cannot start a login");
  lasso_profile_set_signature_verify_hint(
      LASSO_PROFILE(login.get()), LASSO_PROFILE_SIGNATURE_VERIFY_HINT_MAYBE);
  // Any nonzero code, whether from a bad signature, a failed status or a wrong issuer, refuses the
  // response.
  int rc = lasso_login_process_authn_response_msg(login.get(), b64.data());
  if (rc != 0)
    return base::Fail("refused by the SAML library: %s", lasso_strerror(rc));
  // The returned node carries a reference the caller must drop: on the error path by hand,
  // afterwards by the unique_ptr below.
  LassoNode* node = lasso_login_get_assertion(login.get());
  if (node == nullptr || !LASSO_IS_SAML2_ASSERTION(node)) {
    if (node != nullptr) g_object_unref(node);
    return base::Fail("no assertion in the response");
  }
  std::unique_ptr<LassoSaml2Assertion, samllasso::ObjectUnref> assertion(
      LASSO_SAML2_ASSERTION(node));
  // An encrypted assertion's signature was out of sight above: check the
  // library's decrypted original too.
  if (xmlNode* original = lasso_node_get_original_xmlnode(node);
      original != nullptr && UsesSHA1(original)) {
    return base::Fail("SHA-1 signature or digest refused");
  }
  // This library check passes when no audience restriction exists, which is why an explicit
  // AudienceRestriction is required further down.
  if (lasso_saml2_assertion_validate_audience(assertion.get(),
                                              sp.cfg.sp_entity_id.c_str()) !=
      LASSO_SAML2_ASSERTION_VALID) {
    return base::Fail("audience is not our entity id");
  }
  // Both window ends are widened by kSAMLSkewSeconds around check.now.
  if (lasso_saml2_assertion_validate_time_checks(
          assertion.get(), kSAMLSkewSeconds, static_cast<time_t>(check.now)) !=
      LASSO_SAML2_ASSERTION_VALID) {
    return base::Fail("assertion is expired or not yet valid");
  }

  // The library's own rendering of the assertion it checked.
  gchar* exported = lasso_node_export_to_xml(LASSO_NODE(assertion.get()));
  if (exported == nullptr) return base::Fail("cannot read the assertion");
  // The text is copied before the glib buffer is freed.
  std::string assertion_xml(exported);
  g_free(exported);
  // Re-parsing the export with our parser means every check below, and the final read, see one and
  // the same tree.
  auto adoc = x::Parse(assertion_xml);
  if (!adoc) return base::Fail("assertion: %w", adoc.error());
  xmlNode* a = xmlDocGetRootElement(adoc->get());
  // The assertion ID is the replay key, so an assertion without one is refused.
  const std::string assertion_id = x::Attr(a, "ID");
  if (assertion_id.empty()) return base::Fail("assertion has no ID");

  // An AudienceRestriction naming us must be there: a missing one would
  // pass the library's audience check.
  std::optional<int64_t> not_on_or_after;
  bool audience = false;
  if (xmlNode* cond = x::Child(a, x::kNSAssertion, "Conditions");
      cond != nullptr) {
    // A NotOnOrAfter that is present but unparseable fails; an absent one leaves the deadline to
    // the subject confirmation.
    if (std::string t = x::Attr(cond, "NotOnOrAfter"); !t.empty()) {
      not_on_or_after = ParseSAMLTime(t);
      if (!not_on_or_after) return base::Fail("bad NotOnOrAfter");
    }
    // Any Audience in any AudienceRestriction may name us; surrounding whitespace is trimmed,
    // otherwise the match is exact.
    for (xmlNode* r = cond->children; r != nullptr; r = r->next) {
      if (!x::Is(r, x::kNSAssertion, "AudienceRestriction")) continue;
      for (xmlNode* au = r->children; au != nullptr; au = au->next) {
        if (x::Is(au, x::kNSAssertion, "Audience") &&
            base::TrimSpace(x::Text(au)) == sp.cfg.sp_entity_id) {
          audience = true;
        }
      }
    }
  }
  if (!audience)
    return base::Fail("no AudienceRestriction naming our entity id");

  // The bearer confirmation: addressed to our consumer, still valid, and
  // answering the request it names.
  xmlNode* subject = x::Child(a, x::kNSAssertion, "Subject");
  // scd is the data of the first bearer confirmation that has any; bearer confirmations without
  // data are passed over.
  xmlNode* scd = nullptr;
  // With no Subject the loop never runs and scd stays null.
  for (xmlNode* c = subject != nullptr ? subject->children : nullptr;
       c != nullptr; c = c->next) {
    if (x::Is(c, x::kNSAssertion, "SubjectConfirmation") &&
        x::Attr(c, "Method") == "urn:oasis:names:tc:SAML:2.0:cm:bearer") {
      scd = x::Child(c, x::kNSAssertion, "SubjectConfirmationData");
      if (scd != nullptr) break;
    }
  }
  if (scd == nullptr) return base::Fail("no bearer SubjectConfirmationData");
  // A missing Recipient reads as empty and must still equal acsUrl exactly.
  if (std::string recipient = x::Attr(scd, "Recipient");
      recipient != sp.cfg.acs_url) {
    return base::Fail("Recipient %q is not our acsUrl", recipient);
  }
  if (std::string t = x::Attr(scd, "NotOnOrAfter"); !t.empty()) {
    auto scd_end = ParseSAMLTime(t);
    if (!scd_end) return base::Fail("bad SubjectConfirmationData NotOnOrAfter");
    // With skew S and a deadline T, the confirmation is accepted while now < T + S.
    if (check.now - kSAMLSkewSeconds >= *scd_end)
      return base::Fail("subject confirmation expired");
    // The earlier of the two deadlines is kept; it bounds how long the assertion ID is remembered
    // below.
    not_on_or_after =
        not_on_or_after ? std::min(*not_on_or_after, *scd_end) : *scd_end;
  }
  if (std::string t = x::Attr(scd, "NotBefore"); !t.empty()) {
    auto scd_start = ParseSAMLTime(t);
    // An unparseable NotBefore is refused with the same message as a future one; otherwise it is
    // accepted from start - S.
    if (!scd_start || check.now + kSAMLSkewSeconds < *scd_start) {
      return base::Fail("subject confirmation not yet valid");
    }
  }
  // The replay record needs an expiry, so at least one of the two deadlines must exist.
  if (!not_on_or_after) return base::Fail("assertion has no NotOnOrAfter");

  const std::string response_irt = x::Attr(root, "InResponseTo");
  const std::string scd_irt = x::Attr(scd, "InResponseTo");
  // Either InResponseTo alone is enough, but when both are present they must agree.
  if (!response_irt.empty() && !scd_irt.empty() && response_irt != scd_irt) {
    return base::Fail(
        "InResponseTo of response and subject confirmation differ");
  }
  const std::string irt = !response_irt.empty() ? response_irt : scd_irt;
  // A response that names no request counts as identity-provider-initiated.
  if (irt.empty()) {
    if (!sp.cfg.allow_idp_initiated)
      return base::Fail("unsolicited response, IdP-initiated sign-on is off");
  } else {
    // The request must be the one this browser started: the ID in the cookie from SAMLLogin,
    // compared in constant time, and an empty cookie never matches.
    if (check.cookie_request_id.empty() ||
        !base::ConstantTimeEqual(irt, check.cookie_request_id)) {
      return base::Fail("InResponseTo is not this browser's request");
    }
    // This pending check comes before AcceptAssertion, so a response whose request is not pending
    // fails before its assertion ID is recorded.
    if (!state.RequestPending(check.tenant, irt, check.now)) {
      return base::Fail("InResponseTo names no pending request of ours");
    }
  }
  // The ID is remembered until the last moment the time checks above could still accept the
  // assertion; a second use fails.
  if (!state.AcceptAssertion(check.tenant, assertion_id,
                             *not_on_or_after + kSAMLSkewSeconds, check.now)) {
    return base::Fail("assertion %q was already used", assertion_id);
  }
  // The request is checked again after the assertion has been recorded and fails with the same
  // message.
  if (!irt.empty() && !state.UseRequest(check.tenant, irt, check.now)) {
    return base::Fail("InResponseTo names no pending request of ours");
  }
  // The result is read from the library's export of the checked assertion, not from the posted
  // bytes.
  return ReadSAMLAssertionXML(assertion_xml);
}

}  // namespace kelvo::api

/*
 * Serves the two installer scripts by substituting the request's scheme and Host into an embedded
 * template. ValidHostHeader first checks the Host against a DNS name or dotted-number form, or a
 * bracketed IPv6 form, each with an optional numeric port. RenderInstallTemplate does plain text
 * replacement of every field occurrence. CheckInstallTemplates reuses it with an empty
 * replacement, so any "{{" left afterwards is some other field. The handlers share no state.
 */
#include "api/install_routes.h"

#include "api/routes.h"
#include "api/server.h"
#include "base/format.h"
#include "base/text.h"
#include "net/response.h"

namespace kelvo::api {
namespace {

constexpr std::string_view kField = "{{.Coordinator}}";

using base::IsDigit;

bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsLabelChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '-' || c == '_';
}

bool ValidName(std::string_view name) {
  // 253 caps the whole name and 63 caps each label, the DNS limits.
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    // When no dot remains, substr with npos takes the rest of the name as the last label.
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A trailing dot (a fully qualified name) is allowed; an empty label
    // elsewhere is not.
    if (label.empty())
      return dot == std::string_view::npos && start == name.size() && start > 0;
    // Only a leading hyphen is refused ("-a.b"). Underscores pass IsLabelChar, so "my_host.lan."
    // is accepted, and all-digit labels let IPv4 addresses through as names. The empty-label case
    // above traces like this: for "a..b" the second label starts at the second dot and is refused,
    // while for "my_host.lan." the last empty label sits at the end of the name and is accepted.
    if (label.size() > 63 || label.front() == '-') return false;
    for (char c : label) {
      if (!IsLabelChar(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool ValidIPv6(std::string_view addr) {
  // Only the character set and the presence of a colon are checked, not the layout of the groups.
  // The '.' admits an embedded dotted tail, and "zz::1" fails on 'z'.
  if (addr.size() < 2 || addr.find(':') == std::string_view::npos) return false;
  for (char c : addr) {
    if (!IsHex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

void ServeScript(net::ResponseWriter& w, net::ServerRequest& r,
                 std::string_view tmpl) {
  std::string_view host = r.host();
  if (!ValidHostHeader(host))
    return net::WriteError(w, 400, "invalid Host header");
  // Only the exact lowercase value "https" selects https; "HTTPS" or "https, http" give http.
  const std::string scheme =
      r.Header("X-Forwarded-Proto") == "https" ? "https" : "http";
  // The content type must be set before WriteHeader commits the status and headers.
  w.header().Set("Content-Type", "text/x-shellscript; charset=utf-8");
  w.WriteHeader(200);
  // A failed write means the client went away; nothing is left to tell it.
  (void)w.Write(
      RenderInstallTemplate(tmpl, scheme + "://" + std::string(host)));
}

}  // namespace

bool ValidHostHeader(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // close is at least 1 here because the first character is '['. "[]" gives an empty address,
    // which the size check refuses.
    if (!ValidIPv6(host.substr(1, close - 1))) return false;
    std::string_view rest = host.substr(close + 1);
    // A bracketed address with nothing after it, such as "[fe80::1]", needs no port.
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    // The name was checked as IPv6 above, so only the port checks below still apply.
    name = {};
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      name = host.substr(0, colon);
      // "host:" is refused here. With two colons, as in "a:b:c", the port "b:c" fails the digit
      // check below.
      if (port.empty()) return false;
    }
    if (!ValidName(name)) return false;
  }
  // At most five digits, with the value not range-checked: "99999" passes and "123456" fails.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string RenderInstallTemplate(std::string_view tmpl,
                                  std::string_view coordinator) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  size_t pos = 0;
  for (;;) {
    // The search resumes past the inserted text's source position in tmpl, so a coordinator value
    // that itself contains the field is never expanded again.
    size_t at = tmpl.find(kField, pos);
    if (at == std::string_view::npos) break;
    out.append(tmpl.substr(pos, at - pos));
    out.append(coordinator);
    pos = at + kField.size();
  }
  out.append(tmpl.substr(pos));
  return out;
}

base::Status CheckInstallTemplates() {
  const std::pair<const char*, std::string_view> templates[] = {
      {"install-coordinator", kInstallCoordinatorTemplate},
      {"install", kInstallWorkTemplate},
  };
  for (const auto& [name, tmpl] : templates) {
    // Each template must contain the field at least once.
    if (tmpl.find(kField) == std::string_view::npos)
      return base::Fail("template %s: no %s field", name, kField);
    // Rendering with an empty replacement removes every known field. Any "{{" left is reported
    // with up to 24 characters from where it starts.
    std::string rest = RenderInstallTemplate(tmpl, "");
    if (size_t at = rest.find("{{"); at != std::string::npos)
      return base::Fail("template %s: unknown field at %q", name,
                        rest.substr(at, 24));
  }
  return base::Ok();
}

void RegisterInstallRoutes(RouteTable& t) {
  // The unary + turns the captureless lambda into a plain function pointer.
  t.Handle(
      "GET /install.sh",
      +[](const Server&, net::ResponseWriter& w, net::ServerRequest& r) {
        ServeScript(w, r, kInstallCoordinatorTemplate);
      });
  t.Handle(
      "GET /install-work.sh",
      +[](const Server&, net::ResponseWriter& w, net::ServerRequest& r) {
        ServeScript(w, r, kInstallWorkTemplate);
      });
}

}  // namespace kelvo::api

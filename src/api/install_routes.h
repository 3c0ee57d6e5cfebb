// The installer scripts: GET /install.sh (builds a coordinator from
// source) and GET /install-work.sh (installs the work daemon from this
// coordinator), each a template embedded at build time whose one field,
// {{.Coordinator}}, becomes the scheme and Host the request reached.
//
// The Host header is pasted into a script piped into a shell, so it must
// be a DNS name, an IPv4 address or a bracketed IPv6 address with an
// optional numeric port; anything else answers 400 "invalid Host header".
//
// Thread-safe: pure.
#ifndef KELVO_API_INSTALL_ROUTES_H_
#define KELVO_API_INSTALL_ROUTES_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelvo::api {

// The embedded templates.
extern const std::string_view kInstallCoordinatorTemplate;
extern const std::string_view kInstallWorkTemplate;

// Checks both templates: each names the field {{.Coordinator}} and no
// other "{{" field. Start-up refuses to serve when this fails.
base::Status CheckInstallTemplates();

// `tmpl` with every {{.Coordinator}} replaced by `coordinator`, as is.
std::string RenderInstallTemplate(std::string_view tmpl,
                                  std::string_view coordinator);

// A DNS name, IPv4 address or [IPv6] address, with an optional port of
// digits.
bool ValidHostHeader(std::string_view host);

}  // namespace kelvo::api

#endif  // KELVO_API_INSTALL_ROUTES_H_

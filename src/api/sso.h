// Single sign-on: OpenID Connect sign-in (sso_oidc.cpp), the SAML service
// provider (saml_*.cpp) and SCIM provisioning (scim_routes.cpp), and the
// pieces they share: the random token and the provisioning of an account
// for an identity the provider vouched for.
//
//   auto account = ProvisionSSOAccount(ctx, st, claims_email, name,
//                                      cfg.default_role, cfg.default_project);
//   if (!account) ... 403 with account.error().text() ...
//
// Thread-safe: free functions; the OpenID Connect calls share one client.
#ifndef KELVO_API_SSO_H_
#define KELVO_API_SSO_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "record/account.h"
#include "record/settings.h"
#include "store/store.h"

namespace kelvo::api {

// The browser cookie holding the state of one OpenID Connect sign-in.
inline constexpr std::string_view kSSOStateCookie = "kelvo_sso_state";
// How long the sign-in cookies (state, SAML request id) live: 10 minutes.
inline constexpr int64_t kSSOCookieSeconds = 600;

// 32 lower-case hex characters from 16 cryptographically random bytes.
base::Result<std::string> RandToken();

// The account for `username`: created (with an unusable random password,
// `display_name`, `role` and `project`) when none exists, refused with
// "account is disabled" when it is disabled, else returned unchanged.
// An empty username fails with "no identity in sso response"; store
// refusals come back as the store words them.
base::Result<record::Account> ProvisionSSOAccount(const base::Context& ctx,
                                                  store::Store& st,
                                                  std::string_view username,
                                                  std::string_view display_name,
                                                  std::string_view role,
                                                  std::string_view project);

// The endpoints of a provider's discovery document.
struct OIDCEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
};

// The userinfo claims read. `email_verified` is unset when the provider
// sent none (or neither a boolean nor a string).
struct OIDCClaims {
  std::string sub;
  std::string email;
  std::string name;
  std::string preferred_username;
  std::optional<bool> email_verified;
};

// GET <issuer without trailing "/">/.well-known/openid-configuration.
// Errors: the transport error, "oidc discovery: status %d",
// "oidc discovery decode: %w", "oidc discovery incomplete".
base::Result<OIDCEndpoints> OIDCDiscover(const base::Context& ctx,
                                         std::string_view issuer);
// Trades the code for an access token (client secret in the form body).
// Error texts never hold the code, the secret or a token.
base::Result<std::string> OIDCExchange(const base::Context& ctx,
                                       std::string_view token_endpoint,
                                       std::string_view client_id,
                                       std::string_view client_secret,
                                       std::string_view code,
                                       std::string_view redirect_url);
// The claims of the access token's user.
base::Result<OIDCClaims> OIDCUserInfo(const base::Context& ctx,
                                      std::string_view userinfo_endpoint,
                                      std::string_view access_token);

// The identity of the claims: e-mail, else preferred_username, else sub.
// An e-mail the provider says is not verified is skipped: usernames are
// shared with password accounts, so it could name someone else's account.
std::string IdentityFromClaims(const OIDCClaims& claims);

// The account to sign in for the claims (ProvisionSSOAccount with the
// configuration's default role and project). Error: "no identity in sso
// claims" or the provisioning's.
base::Result<record::Account> AccountForClaims(const base::Context& ctx,
                                               store::Store& st,
                                               const record::SSOConfig& cfg,
                                               const OIDCClaims& claims);

}  // namespace kelvo::api

#endif  // KELVO_API_SSO_H_

// Pieces the forge connectors share: addresses built from a project's
// settings, the issue number of an issue's web URL, and the reading of
// listed requests. Pure functions; thread-safe.
#ifndef KELVO_FORGE_PROVIDER_UTIL_H_
#define KELVO_FORGE_PROVIDER_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvo::forge::internal {

// `url` with every trailing "/" removed.
std::string TrimTrailingSlashes(std::string_view url);

// "owner/name" as two escaped path segments joined by "/". Anything else
// (not exactly one "/", an empty piece, "." or "..") fails with
// "<family>: bad repo %q" so that a stored value can never steer a request
// carrying the token to another route.
base::Result<std::string> OwnerNamePath(std::string_view family,
                                        std::string_view repo);

// A project path ("group/sub/name") as one escaped path segment; an empty
// piece, "." or ".." fails with "<family>: bad repo %q".
base::Result<std::string> ProjectSegment(std::string_view family,
                                         std::string_view repo);

// The issue number of an issue's web URL: the text after its last "/",
// which must be decimal digits, else "bad issue url %q".
base::Result<std::string> IssueNumberFromURL(std::string_view url);

// The integer at obj[key] or obj[key][sub]; nullopt when missing, null or
// of another type.
std::optional<int64_t> IntAt(const base::Json& obj, std::string_view key);
std::optional<int64_t> IntAt(const base::Json& obj, std::string_view key,
                             std::string_view sub);
std::optional<int64_t> IntAt(const base::Json& obj, std::string_view key,
                             std::string_view sub, std::string_view subsub);

// Whether two repository ids are both known and equal.
bool SameKnownID(std::optional<int64_t> a, std::optional<int64_t> b);

// Reads `entry[key].ref` of a pull request listing entry (its head or base
// branch) into `ref`; an absent side leaves `ref` as it is.
base::Status ReadPullRef(const base::Json& entry, std::string_view key,
                         std::string* ref);

}  // namespace kelvo::forge::internal

#endif  // KELVO_FORGE_PROVIDER_UTIL_H_

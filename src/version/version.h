// The one version string every program prints, advertises and compares:
// "0.1.0+<Build>.<Commit>", with Build the commit count of the checkout
// and Commit the first eight hex digits of its head, both fixed when the
// program is built (build 0 when they could not be read).
#ifndef KELVO_VERSION_VERSION_H_
#define KELVO_VERSION_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvo::version {

extern const char* const Build;
extern const char* const Commit;

std::string String();

// Prints the version string and exits 0 when any argument is exactly
// "version", "-version" or "--version"; otherwise does nothing.
void MaybePrint(const std::vector<std::string>& args);
void MaybePrint(int argc, char** argv);

// The build number of a version string; 0 when it has none.
int64_t ParseBuildNum(std::string_view v);
// Everything after the first "." that follows the first "+".
std::string ParseCommit(std::string_view v);
// Every "#<digits>" issue reference in order (see the .cpp for the rule).
std::vector<int64_t> IssueRefs(std::string_view text);
// Build as a number.
base::Result<int64_t> Num();

}  // namespace kelvo::version

#endif  // KELVO_VERSION_VERSION_H_

// kelvo-coordinator: flags, wiring, nothing else.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "flags.h"
#include "version/version.h"

int main(int argc, char** argv) {
  using kelvo::coordinator::CoordinatorFlags;
  kelvo::version::MaybePrint(argc, argv);

  CoordinatorFlags flags;
  kelvo::base::ParseResult parsed = kelvo::coordinator::ParseCoordinatorFlags(
      std::vector<std::string>(argv, argv + argc), std::cerr, &flags);
  if (!parsed.ok()) return parsed.exit_code();

  if (auto st = kelvo::coordinator::ValidateMultiTenantFlags(flags); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }

  std::fprintf(stderr, "kelvo-coordinator: serving is not built yet\n");
  return 1;
}

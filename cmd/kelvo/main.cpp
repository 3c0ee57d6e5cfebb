// kelvo: the version words, then the dispatcher.
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "version/version.h"

int main(int argc, char** argv) {
  kelvo::version::MaybePrint(argc, argv);
  return kelvo::cli::Main(
      std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}

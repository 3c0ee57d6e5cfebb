// kelvo-coordinator: flags, wiring, nothing else.
#include <string>
#include <vector>

#include "startup.h"
#include "version/version.h"

int main(int argc, char** argv) {
  kelvo::version::MaybePrint(argc, argv);
  return kelvo::coordinator::Run(std::vector<std::string>(argv, argv + argc));
}

// kelvo-work: contributes this machine's compute to the fleet, with a local
// control page. Flags, wiring, nothing else: see startup.h.
#include <string>
#include <vector>

#include "startup.h"

int main(int argc, char** argv) {
  return kelvo::work::Main(std::vector<std::string>(argv, argv + argc));
}

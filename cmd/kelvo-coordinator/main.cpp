// kelvo-coordinator: flags, wiring, nothing else.
#include <string>
#include <vector>

#include "api/saml.h"
#include "startup.h"
#include "version/version.h"

int main(int argc, char** argv) {
  kelvo::version::MaybePrint(argc, argv);
  // The SAML library initialises global XML state: before any thread.
  kelvo::api::SAMLGlobalInit();
  return kelvo::coordinator::Run(std::vector<std::string>(argv, argv + argc));
}

/*
 * Reads the host name and the home directory, reporting each failure as a Result error.
 */
#include "base/host.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kelvo::base {

Result<std::string> Hostname() {
  char buf[256] = {};
  // Passing the size minus one keeps buf's last zeroed byte, so even a truncated name stays
  // terminated.
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    return Fail("hostname: %s", std::strerror(errno));
  }
  return std::string(buf);
}

Result<std::string> UserHomeDir() {
  const char* home = getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Unexpected(Error("$HOME is not defined"));
  }
  return std::string(home);
}

}  // namespace kelvo::base

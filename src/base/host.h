// Facts about the machine the program runs on.
//
// Thread-safe.
#ifndef KELVO_BASE_HOST_H_
#define KELVO_BASE_HOST_H_

#include <string>

#include "base/error.h"

namespace kelvo::base {

// The machine's host name as the kernel reports it (gethostname).
Result<std::string> Hostname();

// The user's home directory: $HOME. Fails with "$HOME is not defined" when
// it is unset or empty.
Result<std::string> UserHomeDir();

}  // namespace kelvo::base

#endif  // KELVO_BASE_HOST_H_

// The one HTTP client of the package. Internal.
#ifndef KELVO_SELFUPDATE_CLIENT_H_
#define KELVO_SELFUPDATE_CLIENT_H_

#include "net/client.h"

namespace kelvo::selfupdate {

const net::Client& Client();

}  // namespace kelvo::selfupdate

#endif  // KELVO_SELFUPDATE_CLIENT_H_

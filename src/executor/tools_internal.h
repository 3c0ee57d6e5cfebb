// Argument decoding shared by the tools of this package.
#ifndef KELVO_EXECUTOR_TOOLS_INTERNAL_H_
#define KELVO_EXECUTOR_TOOLS_INTERNAL_H_

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kelvo::executor {

// The arguments as one JSON value; "invalid arguments: %w" otherwise.
base::Result<base::Json> DecodeArgs(std::string_view args);
// A field-decoding failure as "invalid arguments: %w"; ok stays ok.
base::Status ArgsError(const base::Status& status);

}  // namespace kelvo::executor

#endif  // KELVO_EXECUTOR_TOOLS_INTERNAL_H_

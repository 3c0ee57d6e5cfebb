// render and image: file the coordinator's two accelerator task types.
//
//   kelvo render "<command>" [--workdir d] [--timeout s] [--file a,b]
//                [--output o1,o2] [--training] [--fast] [--priority n]
//   kelvo image "<prompt>" [--size WxH] [--steps n] [--seed n] [--model m]
//               [--negative text] [--priority n]
//
// Both only create the task (a runner does the work) and print its id.
// `render` uploads its input files first, in order, and stops at the first
// that fails: the ones stored before it stay on the coordinator, and no
// task is created. `image` carries its parameters as the task's one context
// reference, a compact JSON object of the parameters that were set, and
// asks for a runner holding the named model through the same slug rule the
// runners advertise their checkpoints with.
//
// Not thread-safe (the commands write through the package's streams).
#ifndef KELVO_CLI_RENDER_IMAGE_H_
#define KELVO_CLI_RENDER_IMAGE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/dispatch.h"

namespace kelvo::cli {

// Reads "<int>x<int>" from the start of the lower-cased `size` as a
// scanf-style "%dx%d" does: blanks before either number, a sign, decimal
// digits, the "x" right after the first number, anything after the second
// number ignored. nullopt when that fails or a number overflows 64 bits.
std::optional<std::pair<int64_t, int64_t>> scanImageSize(std::string_view size);

// The image parameters reference: compact JSON, keys in alphabetical
// order, only those set; "{}" when none is.
std::string imageParamsJSON(int64_t width, int64_t height,
                            std::string_view model, std::string_view negative,
                            int64_t seed, int64_t steps);

base::Status CmdRender(const base::Context& ctx, apiclient::Client& client,
                       const Args& args);
base::Status CmdImage(const base::Context& ctx, apiclient::Client& client,
                      const Args& args);

}  // namespace kelvo::cli

#endif  // KELVO_CLI_RENDER_IMAGE_H_

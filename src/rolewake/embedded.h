// The payload files compiled into the program: the table that
// cmake/embed_rolewake.cmake writes at build time. Internal to rolewake/.
#ifndef KELVO_ROLEWAKE_EMBEDDED_H_
#define KELVO_ROLEWAKE_EMBEDDED_H_

#include <cstddef>

namespace kelvo::rolewake::internal {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kEmbedded[];
extern const std::size_t kEmbeddedCount;

}  // namespace kelvo::rolewake::internal

#endif  // KELVO_ROLEWAKE_EMBEDDED_H_

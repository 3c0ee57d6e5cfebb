// File: one file that belongs to a task. Inline files keep their bytes in
// the coordinator's content-addressed blob directory; direct files keep
// them on a host ("host:path") and the coordinator keeps only the record.
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_FILE_H_
#define KELVO_RECORD_FILE_H_

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelvo::record {

inline constexpr char kFileModeInline[] = "inline";
inline constexpr char kFileModeDirect[] = "direct";

struct File {
  std::string id;       // assigned by the store on every put
  std::string task_id;  // may be empty; not checked against the tasks
  std::string name;
  std::string sha256;  // inline: computed by the store; direct: as given
  int64_t size = 0;    // inline: bytes stored; direct: as given
  std::string mode;    // kFileModeInline or kFileModeDirect, set by the store
  std::string src;     // direct: "host:path" where the bytes live
  std::string kind;    // free text; stored as "input" when empty
  int64_t created = 0;  // Unix seconds of the insert
};

// Every key, always: id, taskId, name, sha256, size, mode, src, kind,
// created.
nlohmann::ordered_json ToJson(const File& f);
base::Status FromJson(const nlohmann::json& j, File* f);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_FILE_H_

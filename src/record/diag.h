// DiagEntry: one metadata-only row of the coordinator's diagnostic log
// (what happened, where, how long, which failure class), as runners upload
// it and administrators list it. Task content never belongs in an entry;
// the only enforced rule is that the detail is short and on one line
// (ScrubDetail), applied by both the runner and the store.
//
// Pure; plain values, not thread-safe.
#ifndef KELVO_RECORD_DIAG_H_
#define KELVO_RECORD_DIAG_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kelvo::record {

struct DiagEntry {
  int64_t id = 0;  // given by the database; ignored on append
  int64_t ts = 0;  // Unix seconds; 0 means "now" on append
  std::string level;  // "info" when empty
  std::string component;
  std::string event;
  std::string task_id;
  std::string task_type;
  std::string project;
  std::string worker;
  std::string model;
  std::string stage;
  int64_t dur_ms = 0;
  int64_t tokens_in = 0;
  int64_t tokens_out = 0;
  std::string err_class;
  std::string detail;  // after ScrubDetail: at most kMaxDetailBytes + 3 bytes
};

// What a diagnostic listing selects; empty / non-positive fields select all.
struct DiagFilter {
  std::string level;
  std::string task_id;
  int64_t since = 0;  // rows with ts >= since when above 0
  int64_t limit = 0;  // at most this many rows; 200 when 0 or less
};

// The byte length beyond which a scrubbed detail is cut.
inline constexpr size_t kMaxDetailBytes = 240;

// The text's words (split at runs of Unicode white space) joined by single
// spaces; when that is longer than kMaxDetailBytes, its first
// kMaxDetailBytes bytes followed by "…" (U+2026). The cut counts bytes and
// may split a multi-byte character. Scrubbing a scrubbed text gives it
// back unchanged, so the store keeps what a runner already scrubbed.
std::string ScrubDetail(std::string_view text);

// Every key, always: id, ts, level, component, event, taskId, taskType,
// project, worker, model, stage, durMs, tokensIn, tokensOut, errClass,
// detail.
nlohmann::ordered_json ToJson(const DiagEntry& e);
base::Status FromJson(const nlohmann::json& j, DiagEntry* e);

}  // namespace kelvo::record

#endif  // KELVO_RECORD_DIAG_H_

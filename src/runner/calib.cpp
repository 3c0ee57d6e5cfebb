/*
 * Finds and stores the largest Ollama context size a model can use while staying almost wholly in
 * accelerator memory. ctxCandidates turns free memory into doubling sizes. CalibrateNumCtx tries
 * them in order through probeLoad, which sends one short generate request and then asks
 * modelFullyOnGPU whether /api/ps shows the model at least 98 % in VRAM. calibKey, loadCalibration
 * and saveCalibration keep results in a JSON object of integers. Loading reads the file strictly;
 * saving keeps whatever entries it can read.
 */
#include "runner/calib.h"

#include <cstdint>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "runner/ollama_server.h"

namespace kelvo::runner {
namespace {

using base::Json;

constexpr int kFirstCandidate = 4096;
constexpr int kLastCandidate = 131072;
// One token of context per 256 KiB of free memory.
constexpr uint64_t kBytesPerToken = 256 * 1024;

// The file's object with its integer entries; nullopt when the file does
// not read as an object. `strict`: any entry that is not an integer makes
// the whole file unreadable.
std::optional<std::map<std::string, int>> ReadEntries(const std::string& path,
                                                      bool strict) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  size_t used = 0;
  auto j = base::ParseJson(*text, &used);
  if (!j || !j->is_object()) return std::nullopt;
  if (!base::TrimSpace(std::string_view(*text).substr(used)).empty()) {
    return std::nullopt;
  }
  std::map<std::string, int> out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    // Accepts only integers that fit in int32: 4096 passes, while 99999999999, 1.5, "x" and null
    // do not.
    bool ok = v.is_number_integer() &&
              (v.is_number_unsigned() ? v.get<uint64_t>() <= uint64_t(INT32_MAX)
                                      : v.get<int64_t>() >= INT32_MIN &&
                                            v.get<int64_t>() <= INT32_MAX);
    if (!ok) {
      // Loading is strict, so one bad entry makes the whole file read as 0. Saving is lenient and
      // drops bad entries while keeping the good ones.
      if (strict) return std::nullopt;
      continue;
    }
    out[k] = int(v.get<int64_t>());
  }
  return out;
}

}  // namespace

std::string FormatProbes(const std::vector<ProbeResult>& probes) {
  std::string out = "[";
  for (size_t i = 0; i < probes.size(); ++i) {
    if (i > 0) out += " ";
    out += base::Sprintf("{%d %v %d}", probes[i].NumCtx, probes[i].OnGPUFull,
                         probes[i].LatencyMs);
  }
  return out + "]";
}

// With 8 GiB free the limit is 8 GiB / 256 KiB = 32768, giving 4096, 8192, 16384, 32768. The limit
// is raised to at least 4096, so the list is never empty.
std::vector<int> ctxCandidates(uint64_t free_bytes) {
  uint64_t limit = free_bytes / kBytesPerToken;
  if (limit < kFirstCandidate) limit = kFirstCandidate;
  std::vector<int> out;
  // The last value c reaches is 262144 (after 131072), which still fits in an int.
  for (int c = kFirstCandidate; c <= kLastCandidate; c *= 2) {
    out.push_back(c);
    if (uint64_t(c) >= limit) break;
  }
  return out;
}

base::Result<bool> modelFullyOnGPU(const base::Context& ctx,
                                   std::string_view base_url,
                                   std::string_view model,
                                   const CalibOptions& opts) {
  auto loaded = OllamaServer(base_url, opts.http).LoadedModels(ctx);
  if (!loaded) return base::Unexpected(loaded.error());
  for (const auto& m : *loaded) {
    if (m.name != model && m.model != model) continue;
    // Compared in 128 bits: sizes near the top of uint64 must not wrap.
    using U = unsigned __int128;
    // A size of 100 with 98 in VRAM gives 9800 >= 9800, which is true; 97 gives 9700, which is
    // false. A size of 0 is false, so an empty entry never counts as fitting.
    return m.size != 0 && U(m.size_vram) * 100 >= U(m.size) * 98;
  }
  // A model missing from /api/ps is a plain false, not an error.
  return false;
}

base::Result<bool> probeLoad(const base::Context& ctx,
                             std::string_view base_url, std::string_view model,
                             int num_ctx, const CalibOptions& opts,
                             ProbeResult* result) {
  const base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  const int64_t start = clock.UnixMilli();
  result->NumCtx = num_ctx;
  result->OnGPUFull = false;
  // Every return goes through here, so LatencyMs is set on error paths too. OnGPUFull stays false
  // unless the GPU check itself succeeded.
  auto finish = [&](base::Result<bool> r) {
    result->LatencyMs = clock.UnixMilli() - start;
    if (r) result->OnGPUFull = *r;
    return r;
  };
  // One deadline covers both the generate request and the /api/ps request, because pctx is passed
  // to both.
  auto [pctx, cancel] = base::WithTimeout(ctx, opts.probe_timeout);
  // num_predict 1 loads the model at this context size while generating almost nothing. keep_alive
  // keeps it loaded long enough for the following /api/ps to list it.
  base::OrderedJson body = {
      {"model", std::string(model)},
      {"prompt", "ping"},
      {"stream", false},
      {"keep_alive", "10m"},
      {"options", {{"num_ctx", num_ctx}, {"num_predict", 1}}}};
  auto status =
      OllamaServer(base_url, opts.http).Generate(pctx, base::DumpJson(body));
  if (!status) return finish(base::Unexpected(status.error()));
  if (*status < 200 || *status > 299) {
    return finish(base::Fail("probe num_ctx=%d: status %d", num_ctx, *status));
  }
  return finish(modelFullyOnGPU(pctx, base_url, model, opts));
}

std::pair<int, std::vector<ProbeResult>> CalibrateNumCtx(
    const base::Context& ctx, std::string_view base_url, std::string_view model,
    const AccelInfo& accel, const CalibOptions& opts) {
  std::vector<int> candidates = ctxCandidates(accel.FreeBytes);
  if (accel.Kind == "cpu") return {candidates.back(), {}};
  int best = 0;
  std::vector<ProbeResult> probes;
  // Stops at the first error or spill. For fits 4096 true, 8192 true, 16384 false the result is
  // 8192 with three probes. If the first probe fails, best stays 0.
  for (int c : candidates) {
    ProbeResult p;
    auto full = probeLoad(ctx, base_url, model, c, opts, &p);
    probes.push_back(p);
    if (!full || !*full) break;
    best = c;
  }
  return {best, std::move(probes)};
}

// Integer division to MiB: 24 GiB + 5 bytes becomes 24576. A different total memory therefore
// gives a different key.
std::string calibKey(std::string_view model, const AccelInfo& accel) {
  return base::Sprintf("%s@%s:%dMiB", model, accel.Kind,
                       accel.TotalBytes / (1024 * 1024));
}

int loadCalibration(const std::string& path, std::string_view key) {
  auto entries = ReadEntries(path, /*strict=*/true);
  if (!entries) return 0;
  auto it = entries->find(std::string(key));
  return it == entries->end() ? 0 : it->second;
}

// std::map keeps keys sorted, so the written file lists them in order. The write's result is
// ignored, so a missing directory simply means nothing is saved.
void saveCalibration(const std::string& path, std::string_view key, int size) {
  auto entries = ReadEntries(path, /*strict=*/false)
                     .value_or(std::map<std::string, int>{});
  entries[std::string(key)] = size;
  Json obj = Json::object();
  for (const auto& [k, v] : entries) obj[k] = v;
  // Replaced whole: a crash mid-write must not leave a truncated file that
  // would send every model back to calibration.
  (void)base::WriteFileAtomic(path, base::DumpJsonIndent(obj, "", "  "), 0600);
}

}  // namespace kelvo::runner

/*
 * Picks the device to run on and reports its total and free memory in bytes. It first scans sysfs
 * for AMD cards that report VRAM, then asks an NVIDIA query program about its first GPU, and
 * otherwise falls back to system RAM read from a meminfo file. A value that cannot be read or
 * parsed becomes zero rather than an error.
 */
#include "runner/accel.h"

#include <glob.h>

#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "proc/proc.h"

namespace kelvo::runner {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A decimal that does not read gives 0.
uint64_t ParseUintOrZero(std::string_view s) {
  auto v = base::ParseUint(s, 10, 64);
  return v ? *v : 0;
}

// Sorted matches of `pattern`; none on any failure.
std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

}  // namespace

uint64_t readUintFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return 0;
  return ParseUintOrZero(base::TrimSpace(*text));
}

std::optional<AccelInfo> detectAMD(const std::string& sysfs_root) {
  std::optional<AccelInfo> best;
  for (const auto& total_path :
       Glob(sysfs_root + "/card*/device/mem_info_vram_total")) {
    uint64_t total = readUintFile(total_path);
    if (total == 0) continue;
    // Keeps only the card with the largest total; on a tie the earlier match in sorted glob order
    // wins.
    if (best && total <= best->TotalBytes) continue;
    std::string used_path = total_path;
    // "_total" is six characters, so mem_info_vram_total becomes mem_info_vram_used; the glob
    // pattern ensures the suffix is present.
    used_path.replace(used_path.find("_total"), 6, "_used");
    uint64_t used = readUintFile(used_path);
    // If used exceeds total, free is clamped to zero instead of wrapping around.
    best = AccelInfo{"amdgpu", total, used < total ? total - used : 0};
  }
  return best;
}

std::optional<AccelInfo> detectNVIDIA(const std::string& program,
                                      base::Duration timeout) {
  proc::Command cmd;
  cmd.argv = {program, "--query-gpu=memory.total,memory.free",
              "--format=csv,noheader,nounits"};
  cmd.env = proc::Environ();
  cmd.separate_stderr = true;
  cmd.max_output = 64 << 10;
  cmd.kill_group_on_exit = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), timeout);
  auto out = proc::Run(ctx, cmd);
  if (!out || out->killed || proc::ExitError(*out)) return std::nullopt;
  // Only the first output line, the first GPU listed, is used.
  std::string_view first = out->output;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) {
    first = first.substr(0, nl);
  }
  auto fields = base::Split(base::TrimSpace(first), ",");
  if (fields.size() != 2) return std::nullopt;
  uint64_t total = ParseUintOrZero(base::TrimSpace(fields[0]));
  uint64_t free = ParseUintOrZero(base::TrimSpace(fields[1]));
  if (total == 0) return std::nullopt;
  // With nounits the values are in MiB; for example, 24576 becomes 25769803776 bytes.
  return AccelInfo{"nvidia", total * kMiB, free * kMiB};
}

uint64_t procMeminfoKB(const std::string& meminfo, const std::string& key) {
  auto text = base::ReadFile(meminfo);
  if (!text) return 0;
  const std::string prefix = key + ":";
  for (const auto& line : base::Split(*text, "\n")) {
    if (!base::HasPrefix(line, prefix)) continue;
    auto fields = base::Fields(line);
    // Field 0 is the "key:" token and field 1 the kB figure, which detectCPU scales by 1024.
    if (fields.size() < 2) return 0;
    return ParseUintOrZero(fields[1]);
  }
  return 0;
}

AccelInfo detectCPU(const std::string& meminfo) {
  return AccelInfo{"cpu", procMeminfoKB(meminfo, "MemTotal") * 1024,
                   procMeminfoKB(meminfo, "MemAvailable") * 1024};
}

AccelInfo DetectAccel(const AccelOptions& opts) {
  // AMD is tried before NVIDIA, and a failed probe falls through to the next one; the CPU result
  // is returned even when both of its values read as zero.
  if (auto amd = detectAMD(opts.sysfs_root)) return *amd;
  if (auto nv = detectNVIDIA(opts.nvidia_smi, opts.nvidia_timeout)) return *nv;
  return detectCPU(opts.meminfo);
}

}  // namespace kelvo::runner

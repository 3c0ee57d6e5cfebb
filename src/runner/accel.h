// What the machine offers a local model server: an AMD card (the graphics
// sysfs files), else an NVIDIA card (nvidia-smi), else the main processor
// with the machine's memory (/proc/meminfo).
//
//   runner::AccelInfo accel = runner::DetectAccel();
//   // {"nvidia", 24 GiB, 20 GiB} on a machine with one 24 GiB card
//
// DetectAccel never fails: every read that does not work skips its step.
// nvidia-smi runs as a child process (no shell) with a time limit, so a
// wedged driver cannot hold the caller.
//
// Thread-safe. Cost: a few small file reads and at most one child process.
#ifndef KELVO_RUNNER_ACCEL_H_
#define KELVO_RUNNER_ACCEL_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"

namespace kelvo::runner {

struct AccelInfo {
  std::string Kind;         // "amdgpu", "nvidia" or "cpu"
  uint64_t TotalBytes = 0;  // the accelerator's memory, or the machine's
  uint64_t FreeBytes = 0;   // free at detection time

  bool operator==(const AccelInfo&) const = default;
};

// Where detection looks; the defaults are the real places.
struct AccelOptions {
  // Holds the "card*" directories.
  std::string sysfs_root = "/sys/class/drm";
  // Looked up in PATH when it holds no "/".
  std::string nvidia_smi = "nvidia-smi";
  base::Duration nvidia_timeout = std::chrono::seconds(10);
  std::string meminfo = "/proc/meminfo";
};

// AMD, then NVIDIA, then the processor.
AccelInfo DetectAccel(const AccelOptions& opts = {});

// The steps of DetectAccel; nullopt when the step finds nothing.
std::optional<AccelInfo> detectAMD(const std::string& sysfs_root);
std::optional<AccelInfo> detectNVIDIA(const std::string& program,
                                      base::Duration timeout);
AccelInfo detectCPU(const std::string& meminfo);

// The file's text, trimmed, as an unsigned decimal; 0 on any failure.
uint64_t readUintFile(const std::string& path);
// The second field of the first line of `meminfo` that begins with `key`
// and a colon, as an unsigned decimal (kB); 0 when any of it is missing.
uint64_t procMeminfoKB(const std::string& meminfo, const std::string& key);

}  // namespace kelvo::runner

#endif  // KELVO_RUNNER_ACCEL_H_

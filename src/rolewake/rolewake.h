// The role-wake payload: the five files that keep an interactive agent seat
// woken (three scripts in ~/.local/bin, a systemd user service and timer),
// compiled into every program that converges them, with the digests of
// every version of each file this project has shipped.
//
//   for (const rolewake::File& f : rolewake::Files()) {
//     if (rolewake::IsKnownPrior(f.Name, digest_on_disk)) ...
//   }
//
// The texts live in tooling/role-wake/ and are embedded at build time; the
// shipped-digest list is tooling/role-wake/shipped-digests.txt, newest
// first per file. Every change to a payload file puts the new digest at the
// front of its list and keeps the old ones, so a seat still carrying an
// earlier copy is recognised as the project's own.
//
// Thread-safe: the tables are built once on first use and only read.
#ifndef KELVO_ROLEWAKE_ROLEWAKE_H_
#define KELVO_ROLEWAKE_ROLEWAKE_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::rolewake {

// Where a payload file is installed.
enum Dir : int {
  kBinDir = 0,   // the user's program directory (~/.local/bin)
  kUnitDir = 1,  // the systemd user unit directory (~/.config/systemd/user)
};

struct File {
  std::string Name;  // path inside the payload: the key everywhere
  rolewake::Dir Dir = kBinDir;
  std::string Base;  // file name on disk
  mode_t Mode = 0644;
  std::string Data;       // the text as built
  bool Stampable = true;  // gets the version header when written

  // SHA256 of Data.
  std::string SourceDigest() const;
};

// The five files in ascending byte order of Name. A fresh list each call.
std::vector<File> Files();

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string SHA256(std::string_view data);

// Whether `digest` is one of the shipped digests of `name`; false for a
// name the table does not hold.
bool IsKnownPrior(std::string_view name, std::string_view digest);

// The shipped digests by name, newest first.
const std::map<std::string, std::vector<std::string>, std::less<>>&
ShippedDigests();

}  // namespace kelvo::rolewake

#endif  // KELVO_ROLEWAKE_ROLEWAKE_H_

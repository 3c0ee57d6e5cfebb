/*
 * Holds the embedded payload to its sources: each file's current text must be the front entry of
 * its shipped-digest list and must equal the file on disk. The files must also keep the fixed name
 * order, directories, modes and opening line.
 */
#include "rolewake/rolewake.h"

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"

namespace kelvo::rolewake {
namespace {

// An edited payload file without a new digest at the front of its list
// fails here, before it can ship as "locally modified" on every seat.
TEST(RoleWakePayload, FrontDigestOfEveryFileIsItsEmbeddedText) {
  const auto& shipped = ShippedDigests();
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    auto it = shipped.find(f.Name);
    ASSERT_NE(it, shipped.end()) << "no shipped digests listed";
    ASSERT_FALSE(it->second.empty());
    EXPECT_EQ(it->second.front(), f.SourceDigest())
        << "edited payload file: put its new digest at the front of its list "
           "in tooling/role-wake/shipped-digests.txt";
    EXPECT_TRUE(IsKnownPrior(f.Name, f.SourceDigest()));
  }
  // Equal sizes, plus a found entry for each file, mean the digest list names no file outside the
  // payload.
  EXPECT_EQ(shipped.size(), Files().size()) << "digests listed for a file "
                                               "the payload does not hold";
}

TEST(RoleWakePayload, EmbeddedTextIsTheSourceFile) {
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    // KELVO_PAYLOAD_DIR comes from the build and names the payload source directory, so an edit
    // that has not been re-embedded fails this comparison.
    auto disk = base::ReadFile(std::string(KELVO_PAYLOAD_DIR) + "/" + f.Name);
    ASSERT_TRUE(disk) << disk.error().text();
    EXPECT_EQ(f.Data, *disk);
    EXPECT_FALSE(f.Data.empty());
  }
}

TEST(RoleWakePayload, FilesInNameOrderWithModesAndDirectories) {
  struct Want {
    const char* name;
    Dir dir;
    const char* base;
    mode_t mode;
  };
  const Want want[] = {
      {"role-wake-tick.sh", kBinDir, "role-wake-tick.sh", 0755},
      {"role-wake.sh", kBinDir, "role-wake.sh", 0755},
      {"systemd/role-wake.service", kUnitDir, "role-wake.service", 0644},
      {"systemd/role-wake.timer", kUnitDir, "role-wake.timer", 0644},
      {"wake-role.sh", kBinDir, "wake-role.sh", 0755},
  };
  std::vector<File> files = Files();
  ASSERT_EQ(files.size(), std::size(want));
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(files[i].Name, want[i].name);
    EXPECT_EQ(files[i].Dir, want[i].dir);
    EXPECT_EQ(files[i].Base, want[i].base);
    EXPECT_EQ(files[i].Mode, want[i].mode);
    EXPECT_TRUE(files[i].Stampable);
    if (i > 0) {
      // Strictly less, so duplicate names fail as well as misordering.
      EXPECT_LT(files[i - 1].Name, files[i].Name);
    }
  }
  // A fresh list each call: changing one leaves the next untouched.
  files[0].Data = "changed";
  // Files() builds new values on each call, so this edit touches only the local vector.
  EXPECT_NE(Files()[0].Data, "changed");
}

TEST(RoleWakePayload, ScriptsStartWithAShebangAndUnitsWithAComment) {
  for (const File& f : Files()) {
    SCOPED_TRACE(f.Name);
    if (f.Dir == kBinDir) {
      // rfind with position 0 checks only the start, so this is a starts-with test.
      EXPECT_EQ(f.Data.rfind("#!/usr/bin/env bash\n", 0), 0u);
    } else {
      EXPECT_EQ(f.Data.rfind("# ", 0), 0u);
    }
  }
}

TEST(RoleWakePayload, IsKnownPriorAndSHA256) {
  // The standard SHA-256 of empty input, pinning lower-case hex output.
  EXPECT_EQ(SHA256(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(IsKnownPrior("role-wake.sh", SHA256("not shipped")));
  // An unknown name is false even for a digest the table holds under another name.
  EXPECT_FALSE(IsKnownPrior("no-such-file", Files()[0].SourceDigest()));
  // A digest is known only under its own name.
  EXPECT_FALSE(IsKnownPrior("wake-role.sh", Files()[0].SourceDigest()));
}

}  // namespace
}  // namespace kelvo::rolewake

// A directory of a test's own under the system's temporary directory,
// removed with everything in it when the object goes.
//
//   testsupport::TempDir home("kelvo-runner-e2e");
//   std::string config = home.path() + "/config.json";
//
// path() is empty when the directory could not be made; whatever the test
// then writes under it fails and says so.
#ifndef KELVO_TESTSUPPORT_TEMP_DIR_H_
#define KELVO_TESTSUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvo::testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        (std::string(prefix) + "-XXXXXX"))
                           .string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::move(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace kelvo::testsupport

#endif  // KELVO_TESTSUPPORT_TEMP_DIR_H_

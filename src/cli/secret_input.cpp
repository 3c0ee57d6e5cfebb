#include "cli/secret_input.h"

#include <istream>
#include <iterator>
#include <string>

#include "cli/common.h"

namespace kelvo::cli {

std::string SecretFromFlag(const std::string& value) {
  if (value != "-") return value;
  std::string text((std::istreambuf_iterator<char>(In())),
                   std::istreambuf_iterator<char>());
  if (text.ends_with("\n")) {
    text.pop_back();
    if (text.ends_with("\r")) text.pop_back();
  }
  return text;
}

std::string SecretLineFromFlag(const std::string& value) {
  if (value != "-") return value;
  std::string line;
  std::getline(In(), line);
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace kelvo::cli

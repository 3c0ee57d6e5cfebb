/*
 * Starts the runner by handing its arguments, an environment reader and the standard streams to
 * runnercmd::Main, whose result is the exit status.
 */
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "entry.h"

int main(int argc, char** argv) {
  // Drops argv[0] when present; with argc of zero the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto getenv = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return kelvo::runnercmd::Main(args, getenv, std::cout, std::cerr);
}

#include <cstdio>

#include "version/version.h"

int main(int argc, char** argv) {
  kelvo::version::MaybePrint(argc, argv);
  std::fprintf(stderr, "kelvo: not built yet; only --version works\n");
  return 1;
}

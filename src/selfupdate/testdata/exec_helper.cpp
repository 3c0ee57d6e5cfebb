// Updates itself from the channel named by its first argument and
// re-executes, holding an open file and a listening socket that were
// opened without close-on-exec. Prints "not applied" when nothing was
// installed. Used by selfupdate_test.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "net/client.h"
#include "selfupdate/selfupdate.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <channel> [args...]\n", argv[0]);
    return 2;
  }
  kelvo::net::GlobalInit();
  int file = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (file < 0 || listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener, 1) != 0) {
    std::perror("setup");
    return 2;
  }
  kelvo::selfupdate::Options opts;
  opts.base_url = argv[1];
  opts.local_version = 1;
  opts.exe_path = kelvo::selfupdate::ExecutablePath();
  opts.args.assign(argv, argv + argc);
  opts.logf = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto applied = kelvo::selfupdate::CheckOnce(kelvo::base::Context(), opts);
  if (!applied) {
    std::fprintf(stderr, "error: %s\n", applied.error().text().c_str());
    return 1;
  }
  std::printf("not applied\n");
  return 0;
}

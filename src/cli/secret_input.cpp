#include "cli/secret_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <istream>
#include <iterator>
#include <ostream>
#include <string>

#include "cli/common.h"

namespace kelvo::cli {
namespace {

// The signals that end the program while it waits at the prompt; each
// would otherwise leave the shell with a terminal that does not echo.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal's settings from before the prompt, for the handler below.
termios g_terminal_before;

// Puts the terminal back, then lets the signal end the program the default
// way: SA_RESETHAND restored the default action before this ran.
void RestoreTerminalAndEnd(int sig) {
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_before);
  raise(sig);
}

std::string ReadLine() {
  std::string line;
  std::getline(In(), line);
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Reads one line from the terminal on standard input with echo off, after
// `prompt` on standard error.
std::string ReadLineUnechoed(std::string_view prompt) {
  if (tcgetattr(STDIN_FILENO, &g_terminal_before) != 0) return ReadLine();
  struct sigaction restore = {};
  restore.sa_handler = RestoreTerminalAndEnd;
  sigemptyset(&restore.sa_mask);
  restore.sa_flags = SA_RESETHAND;
  // A signal the program was started to ignore stays ignored.
  struct sigaction before[std::size(kEndingSignals)];
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &before[i]);
    if (before[i].sa_handler != SIG_IGN) {
      sigaction(kEndingSignals[i], &restore, nullptr);
    }
  }
  termios quiet = g_terminal_before;
  quiet.c_lflag &= ~(ECHO | ECHONL);
  // Echo goes off before the prompt shows: nothing typed after the prompt
  // is echoed, and what was typed ahead of it is dropped.
  const bool quieted = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  Err() << prompt << std::flush;
  std::string line = ReadLine();
  if (quieted) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal_before);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], &before[i], nullptr);
  }
  // The Enter that ended the line was not echoed either.
  Err() << "\n" << std::flush;
  return line;
}

}  // namespace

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

std::string SecretLineFromFlag(const std::string& value,
                               std::string_view prompt) {
  if (value != "-") return value;
  if (!prompt.empty() && InIsTerminal()) return ReadLineUnechoed(prompt);
  return ReadLine();
}

}  // namespace kelvo::cli

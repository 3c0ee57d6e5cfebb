// Printf-style formatting with the verbs and output of Go's fmt package.
//
// Messages of this system are exchanged with peers, matched by tests and by
// the failure classifier, so they keep their exact shape:
//   %s %v   plain value (an Error's text, a list as "[a b]", a float as %g)
//   %q      double-quoted with Go escapes (see Quote in text.h)
//   %d %x %X %o %b %c %t %f %e %g   as in Go, with flags "-+ #0", width
//           and precision ("%-16s", "%.2f", "%04o", "%.80q")
//   %w      an Error's text; Errorf keeps it as the cause for Is()
//   %%      a percent sign
// A missing or surplus argument prints Go's "%!d(MISSING)" and
// "%!(EXTRA …)" markers rather than failing.
#ifndef KELVO_BASE_FORMAT_H_
#define KELVO_BASE_FORMAT_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kelvo::base {

// One argument of Sprintf, type-erased.
struct FmtArg {
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kStrList };
  Kind kind = Kind::kString;
  std::string_view str;                          // kString
  int64_t i = 0;                                 // kInt
  uint64_t u = 0;                                // kUint
  double f = 0;                                  // kFloat
  bool b = false;                                // kBool
  const Error* err = nullptr;                    // kError
  const std::vector<std::string>* list = nullptr;  // kStrList
  std::string owned;                             // stringified values

  FmtArg(const std::string& s) : str(s) {}
  FmtArg(std::string_view s) : str(s) {}
  FmtArg(const char* s) : str(s ? s : "") {}
  FmtArg(bool v) : kind(Kind::kBool), b(v) {}
  FmtArg(char c) : kind(Kind::kInt), i(c) {}
  template <std::signed_integral T>
  FmtArg(T v) : kind(Kind::kInt), i(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind(Kind::kUint), u(v) {}
  template <std::floating_point T>
  FmtArg(T v) : kind(Kind::kFloat), f(static_cast<double>(v)) {}
  FmtArg(const Error& e) : kind(Kind::kError), err(&e) {}
  FmtArg(const std::vector<std::string>& l) : kind(Kind::kStrList), list(&l) {}
  // Anything with a String() method (durations, statuses) prints as its text.
  template <typename T>
    requires requires(const T& t) {
      { t.String() } -> std::convertible_to<std::string>;
    }
  FmtArg(const T& v) : owned(v.String()) {
    str = owned;
  }
  FmtArg(const FmtArg&) = delete;
  FmtArg& operator=(const FmtArg&) = delete;
};

// Formats `format` with Go's fmt rules. The first %w argument, if any, is
// stored in *cause when cause is not null.
std::string SprintfArgs(std::string_view format, const FmtArg* args,
                        size_t nargs, const Error** cause = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, nullptr, 0);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, list, sizeof...(Args));
  }
}

// A new error with the formatted text; a %w argument becomes its cause, so
// Is() still finds it (Go's fmt.Errorf).
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Error(std::string(format));
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    const Error* cause = nullptr;
    std::string text = SprintfArgs(format, list, sizeof...(Args), &cause);
    if (cause == nullptr) return Error(std::move(text));
    return Error::Wrapped(std::move(text), *cause);
  }
}

// Errorf, ready to return from a function that returns Result<T>:
//   return Fail("claim task %q: %w", id, err);
template <typename... Args>
std::unexpected<Error> Fail(std::string_view format, const Args&... args) {
  return std::unexpected<Error>(Errorf(format, args...));
}

}  // namespace kelvo::base

#endif  // KELVO_BASE_FORMAT_H_

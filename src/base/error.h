// Errors are values.
//
// An Error is an immutable text with an optional wrapped cause and an
// optional typed detail. Copies share identity: a sentinel such as
// ErrNotFound stays recognisable by Is() through any number of wraps, the
// way callers compare "not found" or "task is already in a terminal state".
//
//   Result<Task> t = store.GetTask(ctx, id);
//   if (!t) return Fail("complete task %q: %w", id, t.error());
//   ...
//   if (Is(err, ErrNotFound)) ...
//
// Thread-safe: an Error is immutable after construction.
#ifndef KELVO_BASE_ERROR_H_
#define KELVO_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelvo::base {

// Extra facts an error can carry beside its text (an HTTP status, a flag
// that the failure was on the network). Retrieved with As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  // The full text, causes included (as they were formatted in).
  const std::string& text() const { return node_->text; }
  const std::string& what() const { return node_->text; }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // Same identity (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // A new error with this one's text whose cause is this error and which
  // carries `detail`.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  // Builds an error with text and a wrapped cause (used by Errorf).
  static Error Wrapped(std::string text, const Error& cause);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;

  template <typename T>
  friend const T* As(const Error& err);
};

// True when `err` or any cause it wraps has the identity of `target`.
bool Is(const Error& err, const Error& target);

// The first detail of type T found along the cause chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (auto* d = dynamic_cast<const T*>(e->node_->detail.get())) return d;
  }
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// The success value of a Status.
inline Status Ok() { return {}; }

}  // namespace kelvo::base

#endif  // KELVO_BASE_ERROR_H_

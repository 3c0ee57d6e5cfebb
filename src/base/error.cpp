/*
 * Each constructor path allocates a fresh immutable Node, so an error's identity is its Node
 * pointer. Wrapping stores a copy of the cause, and Is walks that chain comparing pointers.
 */
#include "base/error.h"

namespace kelvo::base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, nullptr})) {}

Error Error::Wrapped(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(cause), nullptr}));
}

Error Error::WithDetail(std::shared_ptr<const ErrorDetail> detail) const {
  return Error(std::make_shared<const Node>(
      Node{node_->text, std::make_shared<const Error>(*this), std::move(detail)}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace kelvo::base

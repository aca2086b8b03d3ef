/*
 * Builds failures as immutable State nodes behind shared pointers, where each wrap adds a node
 * that points at the inner error's state without copying it. A null pointer means success, so the
 * readers test it before looking inside. is(message) and sysCode() walk the chain from the
 * outermost node inwards, while code() looks at the outermost node alone, which is why a wrap
 * without a kind of its own copies the inner one outwards.
 */
#include "base/error.h"

#include <cstring>

namespace kestrel {

namespace {
// message() returns a reference, so success needs a string that outlives the call.
const std::string& emptyText() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error::Error(std::string message)
    : state_(std::make_shared<State>(State{std::move(message), 0, nullptr, ErrorCode::kUnknown})) {}

// kOk is stored as kUnknown: with a state set, code() would otherwise report success while ok() is
// false.
Error::Error(ErrorCode code, std::string message)
    : state_(std::make_shared<State>(
          State{std::move(message), 0, nullptr, code == ErrorCode::kOk ? ErrorCode::kUnknown : code})) {}

Error Error::wrap(std::string message, const Error& inner) {
  return Error(std::make_shared<State>(
      State{std::move(message), 0, inner.state_, inner.code() == ErrorCode::kOk ? ErrorCode::kUnknown : inner.code()}));
}

Error Error::wrap(ErrorCode code, std::string message, const Error& inner) {
  return Error(std::make_shared<State>(
      State{std::move(message), 0, inner.state_, code == ErrorCode::kOk ? ErrorCode::kUnknown : code}));
}

Error Error::fromErrno(int code, const std::string& context) {
  std::string msg = context.empty() ? std::string(std::strerror(code)) : context + ": " + std::strerror(code);
  const ErrorCode kind = code == ENOENT      ? ErrorCode::kNotFound
                         : code == ETIMEDOUT ? ErrorCode::kTimeout
                                             : ErrorCode::kSystem;
  return Error(std::make_shared<State>(State{std::move(msg), code, nullptr, kind}));
}

const std::string& Error::message() const { return state_ ? state_->message : emptyText(); }

Error Error::inner() const { return state_ ? Error(state_->inner) : Error(); }

bool Error::is(std::string_view message) const {
  for (const State* s = state_.get(); s != nullptr; s = s->inner.get()) {
    if (s->message == message) return true;
  }
  return false;
}

int Error::sysCode() const {
  // The outermost non-zero number wins. Wrapping an ENOENT error leaves 0 on the outer node, so
  // the loop moves inwards and returns ENOENT.
  for (const State* s = state_.get(); s != nullptr; s = s->inner.get()) {
    if (s->sysCode != 0) return s->sysCode;
  }
  return 0;
}

}  // namespace kestrel

// Errors as values. An Error either holds nothing (success) or a failure: a kind
// (ErrorCode) that callers branch on, and the message text that users see, optionally
// wrapping an inner error whose message the outer text already contains. Errors are
// immutable values, cheap to copy and safe to share between threads.
//
//   Error readConfig(const std::string& path) {
//     Result<std::string> bytes = readFile(path);
//     if (bytes.err.notFound()) return Error();                 // branch on the kind
//     if (bytes.err) return Error::wrap("config: " + bytes.err.message(), bytes.err);
//     if (bytes.value.empty()) return Error(ErrorCode::kInvalid, "config is empty");
//     return Error();
//   }
//
// Never branch on message text: messages are for people and may be reworded.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel {

// The kind of a failure.
enum class ErrorCode : uint8_t {
  kOk = 0,       // success; never the code of a failure
  kUnknown,      // a failure of no more specific kind
  kNotFound,     // a file or record that is not there
  kInvalid,      // input that breaks a rule: syntax, range, a ledger rule
  kTruncated,    // input that ended before the value it began was complete
  kStale,        // a block or chain that is not newer than what is held
  kEndOfStream,  // the other side ended the stream cleanly
  kTimeout,      // a deadline passed
  kClosed,       // the connection, listener or process was closed on this side
  kBusy,         // held by another owner, such as a data directory another process has locked
  kSystem,       // a system call failed; sysCode() tells how
  kUnsupported,  // the other side does not offer what was asked of it: a route it does not
                 // serve, or an answer that is not the record asked for
};

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;
  // A failure of kind kUnknown with the given message.
  explicit Error(std::string message);
  // A failure of the given kind (not kOk) with the given message.
  Error(ErrorCode code, std::string message);

  // A failure whose message is `message` (already containing inner's text) and which keeps
  // `inner` available to callers that inspect the chain. Its kind is inner's.
  static Error wrap(std::string message, const Error& inner);
  // The same with a kind of its own (not kOk) instead of inner's.
  static Error wrap(ErrorCode code, std::string message, const Error& inner);
  // A failure from a system call: message "<context>: <strerror(code)>", sysCode() = code,
  // kind kNotFound for ENOENT, kTimeout for ETIMEDOUT, kSystem otherwise.
  static Error fromErrno(int code, const std::string& context);

  // True when this is a failure (Go style: `if (err) return err;`).
  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The kind; kOk on success.
  ErrorCode code() const { return state_ ? state_->code : ErrorCode::kOk; }
  // The full message; empty on success.
  const std::string& message() const;
  // The wrapped inner error, or a success value when there is none.
  Error inner() const;
  // True when this error or any error it wraps has exactly the given message.
  bool is(std::string_view message) const;
  // errno of a system error anywhere in the chain, 0 otherwise.
  int sysCode() const;
  // True for a kNotFound error, such as a missing file (fromErrno(ENOENT)), also when wrapped.
  bool notFound() const { return code() == ErrorCode::kNotFound; }
  // True when this error is of the given kind.
  bool is(ErrorCode code) const { return this->code() == code; }

 private:
  struct State {
    std::string message;
    int sysCode = 0;
    std::shared_ptr<const State> inner;
    ErrorCode code = ErrorCode::kUnknown;
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// A value together with an error. When err is set, value holds its default.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
};

}  // namespace kestrel

// Errors as values. An Error either holds nothing (success) or a message text,
// optionally wrapping an inner error whose message the outer text already contains.
// Errors are immutable values, cheap to copy and safe to share between threads.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kestrel {

class Error {
 public:
  // Success.
  Error() = default;
  // A failure with the given message.
  explicit Error(std::string message);

  // A failure whose message is `message` (already containing inner's text) and which keeps
  // `inner` available to callers that inspect the chain.
  static Error wrap(std::string message, const Error& inner);
  // A failure from a system call: message "<context>: <strerror(code)>", sysCode() = code.
  static Error fromErrno(int code, const std::string& context);

  // True when this is a failure (Go style: `if (err) return err;`).
  explicit operator bool() const { return state_ != nullptr; }
  bool ok() const { return state_ == nullptr; }

  // The full message; empty on success.
  const std::string& message() const;
  // The wrapped inner error, or a success value when there is none.
  Error inner() const;
  // True when this error or any error it wraps has exactly the given message.
  bool is(std::string_view message) const;
  // errno of a system error anywhere in the chain, 0 otherwise.
  int sysCode() const;
  // True when the chain holds a "no such file or directory" system error.
  bool notFound() const { return sysCode() == ENOENT; }

 private:
  struct State {
    std::string message;
    int sysCode = 0;
    std::shared_ptr<const State> inner;
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// A value together with an error. When err is set, value holds its default.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}                      // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}                    // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
};

// printf-style formatting into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The %q form: the text in double quotes, with quotation marks, backslashes and
// non-printable characters written as backslash escapes (\a \b \f \n \r \t \v, \xNN for
// other bytes below 0x20, 0x7F and invalid UTF-8, \uNNNN / \UNNNNNNNN for non-printable
// non-ASCII characters). Printable UTF-8 characters stay as they are.
std::string quote(std::string_view text);

}  // namespace kestrel

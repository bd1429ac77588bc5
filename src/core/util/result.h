// Result<T>: a value, or one plain-English error text. Every operation that
// can fail in a way a user sees returns one of these; the text is shown as it
// stands. Where a caller must tell failures apart, the kind travels beside
// the text: callers branch on the kind, never on the wording. The kind is
// decided where the failure is found; a caller passing a failure up passes
// the whole Error (error_value(), with_context), so the kind arrives intact.
// Plain values: no locking, no logging, any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qz {

enum class ErrorKind {
  other,
  not_found,  // the file (or other thing asked for) does not exist
  transient,  // a state that passes without the user (Docker still closed, setup still copying)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::other;
};

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::other) {
  return Error{std::move(message), kind};
}

// `error` with "<prefix>: " before its text and its kind kept.
inline Error with_context(std::string_view prefix, const Error& error) {
  std::string message;
  message.reserve(prefix.size() + 2 + error.message.size());
  message.append(prefix).append(": ").append(error.message);
  return Error{std::move(message), error.kind};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  ErrorKind kind() const { return std::get<1>(v_).kind; }
  // The whole failure, text and kind: what a caller returns to pass it up.
  const Error& error_value() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation with no value on success.
struct Ok {};

using Status = Result<Ok>;

inline Status ok_status() { return Ok{}; }

}  // namespace qz

// The services' own result type: a value, or one plain-English error text that
// is shown as it stands. The shell is a layer of its own and shares no type
// with the core, so it carries this small copy of the idea.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace qz::shell {

struct ServiceError {
  std::string message;
};

inline ServiceError service_error(std::string message) { return ServiceError{std::move(message)}; }

template <typename T>
class [[nodiscard]] ServiceResult {
 public:
  ServiceResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}             // NOLINT
  ServiceResult(ServiceError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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

 private:
  std::variant<T, ServiceError> v_;
};

struct Done {};
using ServiceStatus = ServiceResult<Done>;

inline ServiceStatus service_ok() { return Done{}; }

}  // namespace qz::shell

#pragma once
// Errors as values. An Error carries its full message and, where callers must
// recognise it, an identity that survives wrapping with context.

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pulsevane::utils {

// A recognisable error. Identity is the object's address, so declare each one
// once: `inline constexpr ErrorId kErrNoSessions{"no sessions"};`
struct ErrorId {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  explicit Error(const ErrorId& id) : message_(id.text), id_(&id) {}
  Error(const ErrorId& id, std::string message) : message_(std::move(message)), id_(&id) {}

  const std::string& message() const { return message_; }
  const ErrorId* Id() const { return id_; }
  bool Is(const ErrorId& id) const { return id_ == &id; }

  // "context: message", keeping the identity.
  Error Wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }

 private:
  std::string message_;
  const ErrorId* id_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const ErrorId& id) { return std::unexpected(Error(id)); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The text of a caught exception, for the log where it is handled.
inline std::string DescribeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace pulsevane::utils

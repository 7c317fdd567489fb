#pragma once
// Error values: a message and an optional cause, compared by identity.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace errors {

class Error {
 public:
  // A new, distinct error value with the given text.
  static Error New(std::string message);
  // An error with an HTTP status: what the web framework answers with. Only an
  // error made directly by Http carries the status; wrapping it hides it.
  static Error Http(int status, std::string message);
  // An error with a number from the component that raised it (a database server's error
  // number, say), kept as a value so that callers need not read it back from the text.
  static Error Coded(unsigned code, std::string message);

  // The full text: the message, then ": " and the cause's text for each wrapped level.
  const std::string& Text() const;
  // The cause that this error wraps, if any.
  std::optional<Error> Cause() const;
  // The HTTP status of an error made by Http, else nothing.
  std::optional<int> HttpStatus() const;
  // The number of an error made by Coded (not of its causes), else nothing.
  std::optional<unsigned> Code() const;

  // Identity: two copies of one value are equal; two values with the same text are not.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
  friend Error Wrap(std::string_view prefix, const Error& cause);
};

// "prefix: <cause text>", keeping cause in the chain so that Is still finds it.
Error Wrap(std::string_view prefix, const Error& cause);
// True when err or any cause in its chain is target.
bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace errors

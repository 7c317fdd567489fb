/*
 * Builds errors as immutable, shared nodes linked from wrapper to cause, so copying an Error
 * copies only a pointer and a cause lives at least as long as its wrappers.
 */
#include "lib/errors/errors.hpp"

namespace errors {

struct Error::Node {
  std::string text;
  std::shared_ptr<const Node> cause;
  std::optional<int> status;
  std::optional<unsigned> code;
};

Error Error::New(std::string message) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), nullptr, std::nullopt, std::nullopt}));
}

Error Error::Http(int status, std::string message) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), nullptr, status, std::nullopt}));
}

Error Error::Coded(unsigned code, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::nullopt, code}));
}

const std::string& Error::Text() const { return node_->text; }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

std::optional<int> Error::HttpStatus() const { return node_->status; }

std::optional<unsigned> Error::Code() const { return node_->code; }

// Joins the text once, so Text needs no walk: "eof" wrapped in "read", then "load", stores "load:
// read: eof". The new node's status and code stay empty; Cause still leads to them.
Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return Error(std::make_shared<const Error::Node>(
      Error::Node{std::move(text), cause.node_, std::nullopt, std::nullopt}));
}

// Starts at err itself and compares node pointers, ending at the node without a cause.
bool Is(const Error& err, const Error& target) {
  std::optional<Error> cur = err;
  while (cur) {
    if (*cur == target) return true;
    cur = cur->Cause();
  }
  return false;
}

}  // namespace errors

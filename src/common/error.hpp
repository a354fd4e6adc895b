// Errors as values: a cause with a chain of context labels.
//
// Each step that passes an error on puts a short label in front of it
// ("channel open", "read_dir /tmp"); `err` renders the chain outermost first,
// joined by ": ". Errors never cross a module boundary or a thread as
// exceptions: functions that can fail return `Result<T>` (or `Status`).
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vlm {

class Error {
 public:
  explicit Error(std::string cause) { innermost_first_.push_back(std::move(cause)); }
  // An error from a failed system call keeps its errno for callers that
  // branch on it (a missing file read as empty, say).
  Error(std::string cause, int os_code) : Error(std::move(cause)) { os_code_ = os_code; }

  // Puts `label` in front of everything already in the chain.
  Error& context(std::string label) & {
    innermost_first_.push_back(std::move(label));
    return *this;
  }
  Error&& context(std::string label) && {
    innermost_first_.push_back(std::move(label));
    return std::move(*this);
  }

  // The chain, outermost label first, cause last.
  std::vector<std::string> chain() const { return {innermost_first_.rbegin(), innermost_first_.rend()}; }

  // The errno of the failed system call at the root, if there was one.
  std::optional<int> os_code() const { return os_code_; }

 private:
  std::vector<std::string> innermost_first_;
  std::optional<int> os_code_;
};

// The text a command answers for a failure: labels outermost first, then the
// cause, joined by ": ". An error without labels is its cause alone.
std::string err(const Error& error);

// The value of a step that can fail: either a T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  // Adds a context label to a failure; a success passes unchanged.
  Result&& context(std::string label) && {
    if (!ok()) std::get<1>(state_).context(std::move(label));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> state_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const& { assert(!ok()); return *error_; }
  Error&& error() && { assert(!ok()); return std::move(*error_); }

  Result&& context(std::string label) && {
    if (error_) error_->context(std::move(label));
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace vlm

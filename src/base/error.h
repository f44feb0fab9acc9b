// Errors as values.
//
// An `Error` is a shared, immutable error value, or nothing (the default, meaning success):
//
//   base::Error err = conn->Write(data).err;
//   if (err) return base::Errorf("write request: %w", err);
//
// Every error has a text (`Text()`), optional wrapped causes (`Unwrap`, one or several) and an
// identity: two `Error` values are equal when they refer to the same error object. Sentinel
// errors are made once with `NewError` and matched anywhere in a chain of wrapped causes with
// `Is`; error kinds with data of their own derive from `ErrorImpl` and are found with `As`.
//
// Sentinels are defined as `inline const Error kErrX = NewError("...");` in a header; do not use
// a sentinel of another file while initialising a global (the order is unspecified).
//
// Errors are immutable once made, so any number of threads may share, copy and inspect them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qev::base {

class ErrorImpl;

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // True when this is an error, false for success.
  explicit operator bool() const { return impl_ != nullptr; }
  // The error's text; empty for success.
  std::string Text() const;
  const ErrorImpl* impl() const { return impl_.get(); }
  // Identity: the same error object (or both success).
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// The behaviour behind an Error. Derive from it for error kinds that carry data.
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  // Wrapped causes, in order; empty when the error wraps nothing.
  virtual std::vector<Error> Causes() const { return {}; }
  // Whether this error reports a time-out (deadline errors of connections, dial time-outs).
  virtual bool Timeout() const { return false; }
  // Whether this error should be taken as `target` by `Is`, beside plain identity.
  virtual bool MatchesTarget(const Error& target) const { return false; }
};

// A new error with the given text and an identity of its own (for sentinels and plain errors).
Error NewError(std::string text);

// An error with the given text that wraps `cause` (so `Is` and `As` see through it). The text is
// used as it stands: it usually contains the cause's text already.
Error WrapWithText(std::string text, Error cause);

// An error with the given text that wraps several causes.
Error WrapAllWithText(std::string text, std::vector<Error> causes);

// The errors that are set, combined into one whose text is their texts joined by a line feed,
// each staying matchable; success when none is set.
Error Join(std::vector<Error> errs);

// The causes of `err`, in order; empty for success or an error that wraps nothing.
std::vector<Error> Unwrap(const Error& err);

// True when `err` or any error it wraps (depth first) is `target`, or declares that it matches
// `target`. Is(success, success) is true; Is(err, success) is false for an error.
bool Is(const Error& err, const Error& target);

// The first error of kind T in the chain of `err` (depth first), or nullptr.
template <class T>
const T* As(const Error& err);

// True when an error in the chain of `err` reports a time-out.
bool IsTimeout(const Error& err);

// An error of kind T made from the given constructor arguments.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Runs `visit` on err and every error it wraps, depth first, until `visit` returns true.
// Returns whether it did. Depth is bounded, so a malformed cycle cannot loop for ever.
bool VisitChain(const Error& err, bool (*visit)(const Error&, const void*), const void* arg);

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  auto visit = [](const Error& e, const void* out) {
    if (auto* hit = dynamic_cast<const T*>(e.impl())) {
      *static_cast<const T**>(const_cast<void*>(out)) = hit;
      return true;
    }
    return false;
  };
  VisitChain(err, visit, &found);
  return found;
}

// Common sentinels of streams and connections.
inline const Error kEOF = NewError("EOF");
inline const Error kErrUnexpectedEOF = NewError("unexpected EOF");
inline const Error kErrShortWrite = NewError("short write");
inline const Error kErrClosedPipe = NewError("io: read/write on closed pipe");

}  // namespace qev::base

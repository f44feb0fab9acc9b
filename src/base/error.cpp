/*
 * Implements error values as text-only or cause-wrapping objects, and the searches through their
 * causes. The wrapping functions drop success values first, so the stored causes are real errors.
 * Matching and time-out checks share one depth-first walk and differ only in the callback they
 * pass.
 */
#include "base/error.h"

namespace qev::base {
namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class WrappingError final : public ErrorImpl {
 public:
  WrappingError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Errors are built from trees of causes; a chain this deep only comes from a bug.
constexpr int kMaxChainDepth = 100;

// Tests the error itself before its causes, in order, and stops at the first hit. The root has
// depth 0, so errors up to depth 100 are visited; deeper ones count as no match.
bool Visit(const Error& err, bool (*visit)(const Error&, const void*), const void* arg, int depth) {
  if (!err || depth > kMaxChainDepth) return false;
  if (visit(err, arg)) return true;
  for (const Error& cause : err.impl()->Causes()) {
    if (Visit(cause, visit, arg, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::string Error::Text() const {
  return impl_ ? impl_->Message() : std::string();
}

Error NewError(std::string text) {
  return MakeError<TextError>(std::move(text));
}

Error WrapWithText(std::string text, Error cause) {
  std::vector<Error> causes;
  // A success cause is left out, but the result is still an error with the given text.
  if (cause) causes.push_back(std::move(cause));
  return MakeError<WrappingError>(std::move(text), std::move(causes));
}

Error WrapAllWithText(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return MakeError<WrappingError>(std::move(text), std::move(causes));
}

Error Join(std::vector<Error> errs) {
  std::erase_if(errs, [](const Error& e) { return !e; });
  // Even a single remaining error gets a new wrapper: the result is not equal to it, but Is still
  // finds it.
  if (errs.empty()) return {};
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += '\n';
    text += errs[i].Text();
  }
  // The texts are read before this line because the move empties the list.
  return MakeError<WrappingError>(std::move(text), std::move(errs));
}

std::vector<Error> Unwrap(const Error& err) {
  return err ? err.impl()->Causes() : std::vector<Error>{};
}

bool VisitChain(const Error& err, bool (*visit)(const Error&, const void*), const void* arg) {
  return Visit(err, visit, arg, 0);
}

bool Is(const Error& err, const Error& target) {
  // The walk never visits success values, so a success target has to be answered here.
  if (!target) return !err;
  // The callback is a plain function pointer, which a lambda with captures cannot convert to, so
  // the target travels through the untyped argument.
  auto visit = [](const Error& e, const void* t) {
    const Error& want = *static_cast<const Error*>(t);
    return e == want || e.impl()->MatchesTarget(want);
  };
  return VisitChain(err, visit, &target);
}

bool IsTimeout(const Error& err) {
  auto visit = [](const Error& e, const void*) { return e.impl()->Timeout(); };
  return VisitChain(err, visit, nullptr);
}

}  // namespace qev::base

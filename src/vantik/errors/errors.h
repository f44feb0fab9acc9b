// Abnormal ends turned into errors, and the non-waiting offer to a queue that its owner may close.
//
// `PanicToError` runs a function on the caller's task and reports an exception that escapes it
// as the error "panic error: <what>", so that no abnormal end passes on to the caller.
//
// `Offer` puts a value on a channel without waiting and tells the three outcomes apart: sent,
// dropped because the channel is full, or refused because it is closed. The relays and listeners
// that share queues with their owners use it where a send might meet a closed queue: a closed
// queue is an ordinary outcome here, never an abnormal end.
//
// Both are safe from any number of tasks at once (as far as the function and channel are).
#pragma once

#include <functional>

#include "base/chan.h"
#include "base/error.h"
#include "base/select.h"

namespace qev::vantik::errors {

// Runs fn; an exception that escapes it becomes "panic error: <what>" (for an exception that is
// no std::exception, "panic error: unknown exception").
base::Error PanicToError(const std::function<void()>& fn);

enum class OfferResult { kSent, kFull, kClosed };

// Sends v on ch if that needs no waiting. A value that was not sent is dropped.
template <class T>
OfferResult Offer(const base::Chan<T>& ch, T v) {
  bool sent = false;
  // A send case completes at once on a closed channel (not sent); the default case is taken when
  // the channel is full.
  if (base::Select(base::SendCase<T>(ch, std::move(v), &sent), base::DefaultCase()) == 1) {
    return OfferResult::kFull;
  }
  return sent ? OfferResult::kSent : OfferResult::kClosed;
}

}  // namespace qev::vantik::errors

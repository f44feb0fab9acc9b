// One frame on its way to the connection, written by its sender or queued for the session's
// send task (internal to the module).
//
// A frame is a header, an optional body and an optional result queue of one slot. The body is
// the writer's own buffer while the writer waits for the result; the send task copies it out
// under `mu` before writing, and a writer that gives up first replaces it under `mu` by a
// private copy, so the frame may still be written later while the writer reuses its buffer.
//
// A stream reuses its frames from write to write once their result has come back; after a
// give-up the frame belongs to the queue and the stream takes a fresh one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "yamux/frame.h"

namespace qev::yamux {

struct SendFrame {
  // A frame that reports its result, or one that does not (sent without waiting).
  explicit SendFrame(bool with_result) {
    if (with_result) result.emplace(1);
  }

  Header hdr;
  std::optional<base::Chan<base::Error>> result;  // success is reported as no error
  // Set by its writer: whether the frame is bulk data (write_class.h), which waits behind
  // urgent frames, is bounded by what the connection holds and goes out in chunks
  // (send_schedule.h). Every other frame is urgent.
  bool bulk = false;

  // Guards body and own_body once the frame is queued; before that they are its writer's alone
  // (a direct write takes the body without the lock), so they carry no annotation.
  base::Mutex mu;
  std::span<const uint8_t> body;  // bytes still to be taken by the send task
  std::vector<uint8_t> own_body;  // the private copy made when the writer gave up

  // Under mu, by a writer that stops waiting: keeps the bytes the send task has not taken yet.
  void KeepBody() {
    base::MutexLock lock(mu);
    if (body.empty() || body.data() == own_body.data()) return;
    own_body.assign(body.begin(), body.end());
    body = own_body;
  }
};

using SendFramePtr = std::shared_ptr<SendFrame>;

}  // namespace qev::yamux

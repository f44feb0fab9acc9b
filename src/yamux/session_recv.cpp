// The session's receive task and its frame handlers.
#include <string>

#include "base/heap.h"
#include "base/mutex.h"
#include "base/select.h"
#include "yamux/session.h"

namespace qev::yamux {
namespace {

// Read failures that only say the connection went away are not logged.
bool QuietReadError(const base::Error& err) {
  // Matching is by substring and case-sensitive, so any error whose text contains "closed" counts
  // as quiet, whatever its type.
  if (err == base::kEOF) return true;
  const std::string text = err.Text();
  return text.find("closed") != std::string::npos ||
         text.find("reset by peer") != std::string::npos;
}

}  // namespace

// The first error from any frame ends the loop and becomes the cause given to ExitErr. RecvOne
// blocks between frames, so the shrink check runs only after a frame has been handled.
void Session::RecvLoop() {
  Header hdr;
  base::Error err;
  base::Time next_shrink = clock_->Now() + kShrinkEvery;
  while (!err) {
    err = RecvOne(hdr);
    // Between frames, now and then: frames come at least with every keep-alive ping.
    if (!err && clock_->Now() >= next_shrink) {
      ShrinkIdleStreams();
      // Counted from now, not from the missed deadline: with a deadline at 10 s and the next frame
      // at 31 s, one shrink runs and the next is due at 41 s.
      next_shrink = clock_->Now() + kShrinkEvery;
    }
  }
  // Closed before ExitErr, so a waiter on recv_done_ does not also wait for the shutdown.
  recv_done_.Close();
  ExitErr(err);
}

void Session::ShrinkIdleStreams() {
  size_t dropped = 0;
  {
    base::MutexLock lock(stream_mu_);
    for (auto& entry : streams_) dropped += entry.second->DropEmptyBuffer();
  }
  // The sum over all streams is compared, so many small buffers can reach the threshold together.
  // The heap is asked after stream_mu_ is released.
  if (dropped >= Stream::kLargeRecvBuffer) base::ReleaseFreedMemorySoon();
}

// Handles one whole frame, body included, so that the next call starts at a header. An empty error
// means carry on; any other ends the session.
base::Error Session::RecvOne(Header& hdr) {
  base::IoResult got = base::ReadFull(buf_read_, hdr.Bytes());
  if (got.err) {
    if (!QuietReadError(got.err)) Logf(*logger_, "[ERR] yamux: Failed to read header: %v", got.err);
    return got.err;
  }
  if (hdr.Version() != kProtoVersion) {
    Logf(*logger_, "[ERR] yamux: Invalid protocol version: %d", hdr.Version());
    return kErrInvalidVersion;
  }
  switch (hdr.MsgType()) {
    case kTypeData:
    case kTypeWindowUpdate:
      return HandleStreamMessage(hdr);
    case kTypePing:
      return HandlePing(hdr);
    case kTypeGoAway:
      return HandleGoAway(hdr);
    default:
      return kErrInvalidMsgType;
  }
}

base::Error Session::HandleStreamMessage(const Header& hdr) {
  const uint32_t id = hdr.StreamID();
  const uint16_t flags = hdr.Flags();
  // A Syn frame can also carry data or a window increment, so the stream is registered first and
  // the same frame is then applied to it below. A refused stream is normally missing from that
  // lookup, and its payload is discarded.
  if (flags & kFlagSyn) {
    if (base::Error err = IncomingStream(id)) return err;
  }
  StreamPtr stream;
  {
    // Only the pointer is copied under the lock. The handlers below take the stream's state lock,
    // which comes before stream_mu_, and ReadData may wait for the connection.
    base::MutexLock lock(stream_mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) stream = it->second;
  }
  if (!stream) {
    // The payload is read and dropped so that the framing stays in step.
    if (hdr.MsgType() == kTypeData && hdr.Length() > 0) {
      Logf(*logger_, "[WARN] yamux: Discarding data for stream: %d", id);
      base::IoResult dropped = buf_read_.Discard(hdr.Length());
      if (dropped.err) Logf(*logger_, "[ERR] yamux: Failed to discard data: %v", dropped.err);
    } else {
      Logf(*logger_, "[WARN] yamux: frame for missing stream: %v", hdr);
    }
    return {};
  }
  base::Error err = hdr.MsgType() == kTypeWindowUpdate ? stream->IncrSendWindow(hdr, flags)
                                                       : stream->ReadData(hdr, flags, buf_read_);
  if (err) {
    local_go_away_.store(1);
    SendProtocolGoAway();
    return err;
  }
  return {};
}

base::Error Session::IncomingStream(uint32_t id) {
  Header reset;
  reset.Encode(kTypeWindowUpdate, kFlagRst, id, 0);
  if (local_go_away_.load() == 1) return SendNoWait(reset);

  StreamPtr stream = Stream::New(shared_from_this(), id, StreamState::kSynReceived);
  base::MutexLock lock(stream_mu_);
  if (streams_.count(id) > 0) {
    Logf(*logger_, "[ERR] yamux: duplicate stream declared");
    local_go_away_.store(1);
    // SendProtocolGoAway can wait for the whole write time-out; holding stream_mu_ meanwhile would
    // block every user of the table.
    lock.Unlock();
    SendProtocolGoAway();
    return kErrDuplicateStream;
  }
  // Entered in the table before it is offered, so an accepter never gets an unregistered stream.
  // TrySend does not wait: a full backlog undoes the entry and resets the stream, while the
  // session goes on.
  streams_[id] = stream;
  if (!accept_ch_.TrySend(stream)) {
    Logf(*logger_, "[WARN] yamux: backlog exceeded, forcing connection reset");
    streams_.erase(id);
    return SendNoWait(reset);
  }
  return {};
}

void Session::SendProtocolGoAway() {
  Header go_away;
  go_away.Encode(kTypeGoAway, 0, 0, kGoAwayProtoErr);
  // The session ends right after this frame; waiting until it is written (within the write
  // time-out) lets the peer learn why before the connection closes.
  if (base::Error err = SendAndWaitQuietly(go_away)) {
    Logf(*logger_, "[WARN] yamux: failed to send go away: %v", err);
  }
}

base::Error Session::HandlePing(const Header& hdr) {
  // A ping has no body; its length field carries the id that pairs request and reply.
  const uint32_t id = hdr.Length();
  if (hdr.Flags() & kFlagSyn) {
    // One replier answers; requests beyond its small backlog are dropped, so a flood of pings
    // costs neither threads nor memory.
    ping_reply_ch_.TrySend(id);
    return {};
  }
  std::optional<base::DoneSignal> reply;
  {
    base::MutexLock lock(ping_mu_);
    auto it = pings_.find(id);
    // An unknown id is ignored, as with a second reply to the same ping: the first one removed the
    // entry.
    if (it == pings_.end()) return {};
    reply = std::move(it->second);
    pings_.erase(it);
  }
  reply->Close();
  return {};
}

void Session::PingReplyLoop() {
  for (;;) {
    std::optional<uint32_t> id;
    if (base::Select(base::RecvCase(ping_reply_ch_, &id), base::DoneCase(shutdown_ch_)) == 1) {
      return;
    }
    if (!id) return;
    Header reply;
    reply.Encode(kTypePing, kFlagAck, 0, *id);
    if (base::Error err = SendNoWait(reply)) {
      Logf(*logger_, "[WARN] yamux: failed to send ping reply: %v", err);
    }
  }
}

// The length field carries the reason code. Only the normal code lets the session continue; the
// others return an error that ends RecvLoop.
base::Error Session::HandleGoAway(const Header& hdr) {
  switch (hdr.Length()) {
    case kGoAwayNormal:
      remote_go_away_.store(1);
      return {};
    case kGoAwayProtoErr:
      Logf(*logger_, "[ERR] yamux: received protocol error go away");
      return kErrGoAwayProtocol;
    case kGoAwayInternalErr:
      Logf(*logger_, "[ERR] yamux: received internal error go away");
      return kErrGoAwayInternal;
    default:
      Logf(*logger_, "[ERR] yamux: received unexpected go away");
      return kErrGoAwayUnexpected;
  }
}

}  // namespace qev::yamux

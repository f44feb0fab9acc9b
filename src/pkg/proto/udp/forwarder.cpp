#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "base/sync.h"
#include "base/task.h"
#include "pkg/proto/udp/udp.h"
#include "pkg/util/net/proxy_protocol.h"
#include "vantik/errors/errors.h"
#include "vantik/pool/buf.h"

namespace qev::proto::udp {
namespace {

int64_t MonotonicNanos() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// The socket of one source address.
struct Source {
  base::UDPConnPtr sock;
  std::atomic<int64_t> last_active{MonotonicNanos()};  // of the last datagram either way

  void Touch() { last_active.store(MonotonicNanos(), std::memory_order_relaxed); }
};
using SourcePtr = std::shared_ptr<Source>;

std::string KeyOf(const std::optional<msg::UDPAddr>& a) {
  return a ? a->String() : "<nil>";
}

}  // namespace

struct PacketForwarder::State {
  base::UDPAddr dst;
  ReplySink reply;
  size_t buf_size;
  std::shared_ptr<vantik::pool::Buffer> batch_room;  // room for the replies behind a first one
  std::string version;
  ForwarderOptions options;
  base::Error full;  // the refusal of a source beyond options.maxSources

  base::Mutex mu;
  std::unordered_map<std::string, SourcePtr> table GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  // The reply tasks that have not ended; one is added only while not closed.
  std::shared_ptr<base::WaitGroup> tasks = std::make_shared<base::WaitGroup>();

  // Removes the entry of `key` when it is still `src` (a failed source's key may already belong
  // to a newer socket).
  void Remove(const std::string& key, const SourcePtr& src) {
    base::MutexLock lock(mu);
    auto it = table.find(key);
    if (it != table.end() && it->second == src) table.erase(it);
  }
};

namespace {

using StatePtr = std::shared_ptr<PacketForwarder::State>;

void ReplyTask(StatePtr st, std::string key, std::optional<base::UDPAddr> user, SourcePtr src) {
  constexpr size_t kBatch = PacketForwarder::kReplyBatch;
  std::vector<uint8_t> buf = vantik::pool::GetBuf(st->buf_size);
  // Packets for the replies of a burst: their addresses stay, their contents are replaced. Only
  // the first is kept while the source is quiet.
  std::vector<msg::UDPPacket> replies(1);
  if (user) replies[0].RemoteAddr = msg::UDPAddr(std::move(*user));
  for (;;) {
    // fails only when closed or without deadlines
    (void)src->sock->SetReadDeadline(base::Now() + st->options.idleTimeout);
    base::IoResult r = src->sock->Read(buf);
    if (r.err) break;  // idle, displaced or closed
    src->Touch();
    replies[0].Content.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    // The replies that came behind this one go with it; their room is pooled, held only for
    // the moment they are read.
    std::vector<uint8_t> more = st->batch_room->Get();
    std::span<uint8_t> room[kBatch - 1];
    size_t lens[kBatch - 1];
    for (size_t i = 0; i < kBatch - 1; ++i) {
      room[i] = std::span(more).subspan(i * st->buf_size, st->buf_size);
    }
    const size_t extra = src->sock->ReadWaiting(room, lens);
    if (replies.size() < 1 + extra) replies.resize(1 + extra, replies[0]);
    for (size_t i = 0; i < extra; ++i) {
      replies[1 + i].Content.assign(room[i].begin(),
                                    room[i].begin() + static_cast<std::ptrdiff_t>(lens[i]));
    }
    st->batch_room->Put(std::move(more));
    if (!st->reply(std::span<const msg::UDPPacket>(replies.data(), 1 + extra))) break;
    if (extra == 0 && replies.size() > 1) replies.resize(1);  // the burst is over
  }
  vantik::pool::PutBuf(std::move(buf));
  st->Remove(key, src);
  (void)src->sock->Close();  // nothing to do if closing fails
}

// The PROXY header followed by the content in *out, for the first datagram of a new socket;
// false when no header goes with it (none asked for, no source address, or a header failure).
bool WithHeader(const PacketForwarder::State& st, const msg::UDPPacket& p,
                std::vector<uint8_t>* out) {
  if (st.version.empty() || !p.RemoteAddr) return false;
  if (util::net::BuildProxyProtocolHeader(base::Addr("udp", *p.RemoteAddr),
                                          base::Addr("udp", st.dst), st.version, out)) {
    return false;
  }
  out->insert(out->end(), p.Content.begin(), p.Content.end());
  return true;
}

}  // namespace

std::shared_ptr<PacketForwarder> PacketForwarder::New(base::UDPAddr dst, ReplySink reply,
                                                      size_t bufSize,
                                                      std::string proxyProtocolVersion,
                                                      ForwarderOptions options) {
  auto st = std::make_shared<State>();
  st->dst = std::move(dst);
  st->reply = std::move(reply);
  st->buf_size = bufSize;
  st->batch_room = vantik::pool::NewBuffer(bufSize * (kReplyBatch - 1));
  st->version = std::move(proxyProtocolVersion);
  st->options = options;
  st->full = base::Errorf("%d UDP peers live already", options.maxSources);
  return std::shared_ptr<PacketForwarder>(new PacketForwarder(std::move(st)));
}

void PacketForwarder::Dispatch(const msg::UDPPacket& p) {
  const StatePtr& st = state_;
  std::string key = KeyOf(p.RemoteAddr);
  SourcePtr src;
  bool fresh = false;
  {
    base::MutexLock lock(st->mu);
    if (st->closed) return;
    auto it = st->table.find(key);
    if (it != st->table.end()) {
      src = it->second;
    } else if (st->table.size() >= st->options.maxSources) {
      // The sources that pass keep their sockets; a new one waits until some have gone idle.
      lock.Unlock();
      base::ReportRefused("UDP peer", st->full);
      return;
    } else {
      base::UDPConnResult dialed = base::DialUDP(st->dst);
      if (dialed.err) return;  // dropped; the next packet of this source tries again
      src = std::make_shared<Source>();
      src->sock = std::move(dialed.conn);
      st->table.emplace(key, src);
      st->tasks->Add(1);
      fresh = true;
    }
  }
  if (fresh) {
    // Started before the first write, so a source is counted as live once its datagram is out.
    std::optional<base::UDPAddr> user;
    if (p.RemoteAddr) user = *p.RemoteAddr;
    base::TaskResult started =
        base::TryGo([st, key, user, src] { ReplyTask(st, key, user, src); },
                    {.small = true, .group = st->tasks, .purpose = "UDP peer"});
    if (started.err) {
      // This source is refused: its datagram is dropped, and the next one tries again.
      st->Remove(key, src);
      (void)src->sock->Close();  // nothing to do if closing fails
      return;
    }
  }
  std::vector<uint8_t> framed;
  std::span<const uint8_t> datagram = p.Content;
  if (fresh && WithHeader(*st, p, &framed)) datagram = framed;
  if (src->sock->Write(datagram).err) {
    // nothing to do if closing fails
    (void)src->sock->Close();  // it leaves the table when its reply task ends
  } else {
    src->Touch();
    // fails only when closed or without deadlines
    (void)src->sock->SetReadDeadline(base::Now() + st->options.idleTimeout);
  }
}

void PacketForwarder::Close() {
  std::vector<SourcePtr> sources;
  {
    base::MutexLock lock(state_->mu);
    state_->closed = true;
    for (const auto& [key, src] : state_->table) sources.push_back(src);
  }
  for (const SourcePtr& src : sources) (void)src->sock->Close();  // nothing to do if closing fails
}

void PacketForwarder::Wait() {
  state_->tasks->Wait();
}

PacketPtr NewUDPPacket(std::span<const uint8_t> content, std::optional<base::UDPAddr> local,
                       std::optional<base::UDPAddr> remote) {
  auto p = std::make_shared<msg::UDPPacket>();
  p->Content.assign(content.begin(), content.end());
  if (local) p->LocalAddr = msg::UDPAddr(std::move(*local));
  if (remote) p->RemoteAddr = msg::UDPAddr(std::move(*remote));
  return p;
}

std::span<const uint8_t> GetContent(const msg::UDPPacket& p) {
  return p.Content;
}

base::Error Forwarder(base::UDPAddr dst, PacketQueue in, PacketQueue out, size_t bufSize,
                      std::string proxyProtocolVersion, ForwarderOptions options) {
  // Replies are offered to the outbound queue: dropped when it is full, the end of their
  // source's task once it is closed.
  std::shared_ptr<PacketForwarder> fwd = PacketForwarder::New(
      std::move(dst),
      [out](std::span<const msg::UDPPacket> replies) {
        for (const msg::UDPPacket& reply : replies) {
          if (vantik::errors::Offer(out, std::make_shared<msg::UDPPacket>(reply)) ==
              vantik::errors::OfferResult::kClosed) {
            return false;
          }
        }
        return true;
      },
      bufSize, std::move(proxyProtocolVersion), options);
  base::TaskResult started = base::TryGo(
      [fwd, in]() mutable {
        while (std::optional<PacketPtr> p = in.Recv()) {
          if (*p) fwd->Dispatch(**p);
        }
        // The work connection is gone: its sources' sockets go with it, so that their reply
        // tasks end now rather than at the idle time-out.
        fwd->Close();
      },
      {.small = true, .purpose = "UDP work connection"});
  if (started.err) {
    fwd->Close();
    return started.err;
  }
  return {};
}

}  // namespace qev::proto::udp

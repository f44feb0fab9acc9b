#include <mutex>
#include <unordered_map>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/task.h"
#include "pkg/proto/udp/udp.h"
#include "vantik/errors/errors.h"
#include "vantik/pool/buf.h"

namespace qev::proto::udp {
namespace {

// An address in normal form: the 16-byte IP, the port and, for IPv6, the zone as an interface
// name (a numeric zone is looked up).
std::string NormalKey(const base::UDPAddr& a) {
  base::IP ip = a.ip.To16();
  std::string key(base::AsString(ip.Bytes()));
  key += static_cast<char>(a.port >> 8);
  key += static_cast<char>(a.port);
  if (!a.ip.IsV4() && !a.zone.empty()) {
    std::string zone = a.zone;
    if (zone.find_first_not_of("0123456789") == std::string::npos && zone.size() < 10) {
      std::string name = base::InterfaceName(static_cast<unsigned>(std::stoul(zone)));
      if (!name.empty()) zone = name;
    }
    key += zone;
  }
  return key;
}

// The local users seen as senders on the socket, with the time of their last traffic.
class Senders {
 public:
  explicit Senders(const ForwardUserConnOptions& o)
      : clock_(base::ClockOrReal(o.clock)), idle_(o.senderIdle), max_(o.maxSenders) {}

  void Saw(const base::UDPAddr& a) {
    base::Time now = clock_.Now();
    base::MutexLock lock(mu_);
    std::string key = NormalKey(a);
    auto [it, inserted] = last_.insert_or_assign(key, now);
    if (inserted && last_.size() > max_) DropOldestLocked(key);
  }

  // Whether a reply may go to `a`; a reply counts as traffic.
  bool MayAnswer(const base::UDPAddr& a) {
    base::Time now = clock_.Now();
    base::MutexLock lock(mu_);
    auto it = last_.find(NormalKey(a));
    if (it == last_.end()) return false;
    if (now - it->second >= idle_) {
      last_.erase(it);
      return false;
    }
    it->second = now;
    return true;
  }

 private:
  // Drops the sender idle the longest, never `keep` (the one just added).
  void DropOldestLocked(const std::string& keep) REQUIRES(mu_) {
    auto oldest = last_.end();
    for (auto it = last_.begin(); it != last_.end(); ++it) {
      if (it->first != keep && (oldest == last_.end() || it->second < oldest->second)) oldest = it;
    }
    if (oldest != last_.end()) last_.erase(oldest);
  }

  base::Clock& clock_;
  const base::Duration idle_;
  const size_t max_;
  base::Mutex mu_;
  std::unordered_map<std::string, base::Time> last_ GUARDED_BY(mu_);
};

}  // namespace

base::Error ForwardUserConn(base::UDPConnPtr socket, PacketQueue in, PacketQueue out,
                            size_t bufSize, ForwardUserConnOptions options) {
  auto senders = std::make_shared<Senders>(options);
  if (options.replyGroup) options.replyGroup->Add(1);  // a refused start tells it Done itself
  base::TaskResult started = base::TryGo(
      [socket, in, senders]() mutable {
        while (std::optional<PacketPtr> p = in.Recv()) {
          const msg::UDPPacket* packet = p->get();
          if (!packet || !packet->RemoteAddr || !senders->MayAnswer(*packet->RemoteAddr)) continue;
          // UDP may lose it anyway
          (void)socket->WriteTo(packet->Content, *packet->RemoteAddr);  // a failed send is ignored
        }
      },
      {.small = true, .group = options.replyGroup, .purpose = "UDP visitor socket"});
  if (started.err) return started.err;
  std::vector<uint8_t> buf = vantik::pool::GetBuf(bufSize);
  for (;;) {
    base::UDPConn::ReadFromResult r = socket->ReadFrom(buf);
    if (r.err) break;
    senders->Saw(r.addr);
    PacketPtr p = NewUDPPacket(std::span(buf.data(), r.n), std::nullopt, r.addr);
    if (vantik::errors::Offer(out, std::move(p)) == vantik::errors::OfferResult::kClosed) break;
  }
  vantik::pool::PutBuf(std::move(buf));
  return {};
}

}  // namespace qev::proto::udp

// ConnImpl: the sending path (stream scheduling, packets, flow-control credit).
#include <algorithm>

#include "platform/quic/engine.h"

namespace qev::platform::quic::internal {
namespace {
constexpr size_t kMaxViews = 16;
}  // namespace

void ConnImpl::Schedule(StreamImpl* s) {
  if (s->scheduled_ || closed_) return;
  auto it = streams_.find(s->id_);
  if (it == streams_.end()) return;
  s->scheduled_ = true;
  (s->FirstClass() ? first_list_ : bulk_list_).push_back(it->second);
  ep_->Wake();
}

StreamImpl* ConnImpl::FirstSendable(StreamList& list, StreamImpl* const* tried, size_t ntried) {
  const bool first_class = &list == &first_list_;
  for (auto it = list.begin(); it != list.end();) {
    StreamImpl* s = it->get();
    if (s->engine_closed_ || s->flow_blocked_ || !s->HasPending()) {
      s->scheduled_ = false;
      it = list.erase(it);
    } else if (s->FirstClass() != first_class) {
      (first_class ? bulk_list_ : first_list_).push_back(std::move(*it));
      it = list.erase(it);
    } else if (std::find(tried, tried + ntried, s) != tried + ntried) {
      ++it;
    } else {
      return s;
    }
  }
  return nullptr;
}

StreamImpl* ConnImpl::NextSendable(bool bulk_leads, StreamImpl* const* tried, size_t ntried) {
  if (bulk_leads) {
    if (StreamImpl* s = FirstSendable(bulk_list_, tried, ntried)) return s;
  }
  if (StreamImpl* s = FirstSendable(first_list_, tried, ntried)) return s;
  return FirstSendable(bulk_list_, tried, ntried);
}

void ConnImpl::Rotate(StreamImpl* s) {
  for (StreamList* list : {&first_list_, &bulk_list_}) {
    auto it = std::find_if(list->begin(), list->end(), [s](const auto& p) { return p.get() == s; });
    if (it == list->end()) continue;
    std::shared_ptr<StreamImpl> held = std::move(*it);
    list->erase(it);
    list->push_back(std::move(held));
    return;
  }
}

// Hands the next piece of stream `s` (or only control frames, for nullptr) to the library.
// Returns false on a connection error; *produced tells whether a datagram was completed.
bool ConnImpl::WriteOne(uint64_t ts, StreamImpl* s, Datagram* out, bool* produced) {
  *produced = false;
  std::span<const uint8_t> views[kMaxViews];
  ngtcp2_vec vecs[kMaxViews];
  size_t nvec = 0;
  uint64_t given = 0;
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  int64_t id = -1;
  if (s) {
    id = s->id_;
    nvec = s->send_.Peek(static_cast<size_t>(s->sent_ - s->acked_), views, kMaxViews);
    for (size_t i = 0; i < nvec; i++) {
      vecs[i] = {const_cast<uint8_t*>(views[i].data()), views[i].size()};
      given += views[i].size();
    }
    if (s->fin_requested_ && s->sent_ + given == s->written_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_ssize ndatalen = -1;
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, out->data, kMaxPayload, &ndatalen,
                                             flags, id, vecs, nvec, ts);
  if (s && ndatalen >= 0) {
    s->sent_ += static_cast<uint64_t>(ndatalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == given)
      s->fin_sent_ = true;
    Rotate(s);
  }
  if (n >= 0) {
    out->len = static_cast<size_t>(n);
    *produced = n > 0;
    return true;
  }
  switch (n) {
    case NGTCP2_ERR_WRITE_MORE:
      return true;
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      if (ngtcp2_conn_get_max_stream_data_left(conn_, id) == 0) s->flow_blocked_ = true;
      return true;
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_NOT_FOUND:
      if (s) {
        if (!s->write_canceled_) s->write_stopped_ = true;
        s->Notify();
      }
      return true;
    default:
      HandleLibError(static_cast<int>(n));
      return false;
  }
}

bool ConnImpl::WritePackets(uint64_t ts) {
  if (closed_) return true;
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  size_t budget = std::max<size_t>(1, quantum / kMaxPayload);
  bool conn_blocked = false;
  for (size_t packets = 0; packets < budget;) {
    Datagram* out = ep_->OutSlot();
    if (!out) return false;
    // Fill one datagram: pieces of streams while the library asks for more (each stream once),
    // then control frames, which also completes a datagram the library is still coalescing. The
    // first class leads, except that bulk leads one after kFirstClassTurn bytes while both wait.
    const bool bulk_leads = first_run_ >= kFirstClassTurn;
    bool produced = false;
    bool first_led = false;
    StreamImpl* tried[8];
    size_t ntried = 0;
    while (!produced) {
      StreamImpl* s = conn_blocked || ntried == std::size(tried)
                          ? nullptr
                          : NextSendable(bulk_leads && ntried == 0, tried, ntried);
      if (s && ngtcp2_conn_get_max_data_left(conn_) == 0 && s->sent_ < s->written_) {
        conn_blocked = true;  // connection credit is exhausted: only control frames now
        s = nullptr;
      }
      if (s && ntried == 0) first_led = s->FirstClass();
      if (s) tried[ntried++] = s;
      if (!WriteOne(ts, s, out, &produced)) return true;
      if (!s) break;
    }
    if (!produced) break;
    // Only datagrams led by the first class while bulk also waited count toward bulk's turn.
    first_run_ = first_led && FirstSendable(bulk_list_, tried, 0) ? first_run_ + out->len : 0;
    out->addr = peer_;
    ep_->CommitOut();
    packets++;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return true;
}

void ConnImpl::OnStreamConsumed(StreamImpl* s, size_t n) {
  if (closed_ || n == 0) return;
  if (!s->engine_closed_) ngtcp2_conn_extend_max_stream_offset(conn_, s->id_, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ep_->Wake();
}

void ConnImpl::MaybeReturnCredit(StreamImpl* s) {
  if (closed_ || s->credit_returned_ || ngtcp2_conn_is_local_stream(conn_, s->id_)) return;
  if (!s->engine_closed_ || !s->ReadDone() || !s->WriteDone()) return;
  s->credit_returned_ = true;
  ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  ep_->Wake();
}

}  // namespace qev::platform::quic::internal

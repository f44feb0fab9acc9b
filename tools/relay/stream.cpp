// One stream from the front: which wire it speaks, whether it is a control stream (a login) or
// a work connection, and the server side of the login up to stream protection.
#include <algorithm>
#include <cstring>

#include "base/crypto/random.h"
#include "base/mutex.h"
#include "pkg/msg/readwriter.h"
#include "pkg/msg/types.h"
#include "pkg/proto/wire/frame.h"
#include "pkg/proto/wire/hello.h"
#include "pkg/util/net/crypto.h"
#include "pkg/util/util/util.h"
#include "tools/relay/internal.h"
#include "vantik/net/shared_conn.h"

namespace qev::tools::relay {

namespace {

// The first message of a stream must come within this time.
constexpr auto kFirstMessageLimit = std::chrono::seconds(30);
// The server's choice for a client hello: the JSON codec, the first algorithm of the client's
// list that both support, the UDP packet codec asked for when the client offers it.
base::Error ChooseServerHello(std::span<const uint8_t> payload, const std::string& udp_codec,
                              proto::wire::ServerHello* out) {
  proto::wire::ClientHello offer;
  proto::wire::Frame frame;
  frame.Payload.assign(payload.begin(), payload.end());
  if (base::Error err = proto::wire::Conn::UnmarshalFrame(frame, &offer)) return err;
  out->Selected.Message.Codec = std::string(proto::wire::kMessageCodecJSON);
  if (!udp_codec.empty() &&
      proto::wire::Supports(offer.Capabilities.Message.UDPPacketCodecs, udp_codec)) {
    out->Selected.Message.UDPPacketCodec = udp_codec;
  }
  for (const std::string& a : offer.Capabilities.Crypto.Algorithms) {
    if (proto::wire::IsSupportedAEADAlgorithm(a)) {
      out->Selected.Crypto.Algorithm = a;
      break;
    }
  }
  if (out->Selected.Crypto.Algorithm.empty()) return base::NewError("no common aead algorithm");
  out->Selected.Crypto.ServerRandom.resize(proto::wire::kCryptoRandomSize);
  return base::crypto::RandomBytes(out->Selected.Crypto.ServerRandom);
}

}  // namespace

void Impl::ServeStream(base::ConnPtr raw, std::function<void()> drop) {
  {
    base::MutexLock lock(mu);
    ++counters.streams;
  }
  bool kept = false;
  struct CloseUnlessKept {
    base::ConnPtr& raw;
    bool& kept;
    ~CloseUnlessKept() {
      if (!kept) (void)raw->Close();  // nothing to do if closing fails
    }
  } guard{raw, kept};
  auto cap = std::make_shared<CaptureConn>(raw, opts.capture_limit);
  // fails only when closed or without deadlines
  (void)cap->SetReadDeadline(base::Now() + kFirstMessageLimit);
  // The first byte tells the wires apart: the preface of v2, else a classic frame.
  vantik::net::SharedConnResult peek = vantik::net::NewSharedConn(cap);
  uint8_t first[7];
  if (base::ReadFull(*peek.reader, std::span(first, 1)).err) return;

  msg::MessagePtr m;
  if (first[0] == proto::wire::kMagic[0]) {
    if (base::ReadFull(*peek.reader, std::span(first + 1, 6)).err) return;
    if (std::memcmp(first, proto::wire::kMagic, 7) != 0) return;
    auto wc = proto::wire::NewConn(cap, proto::wire::kDefaultMaxFramePayloadSize);
    auto rw = msg::NewV2ReadWriterWithConn(wc);
    proto::wire::Frame frame;
    if (base::Error err = wc->ReadFrame(&frame)) return;
    if (frame.Type == proto::wire::ClientHelloFrame) {
      if (rw->ReadMsg(&m) || !msg::As<msg::Login>(m.get())) return;
      (void)cap->SetReadDeadline({});  // fails only when closed or without deadlines
      ServeControl(cap, drop, "v2", m, rw, std::move(frame.Payload));
      return;
    }
    if (msg::DecodeV2MessageFrame(frame, &m)) return;
    (void)cap->SetReadDeadline({});  // fails only when closed or without deadlines
    if (msg::As<msg::NewVisitorConn>(m.get())) {
      kept = ServeVisitor(cap, rw, m, "v2", cap);
    } else {
      kept = ServeWork(cap, rw, m, "v2", cap);
    }
    return;
  }

  auto rw = msg::NewV1ReadWriter(peek.conn);
  if (rw->ReadMsg(&m)) return;
  (void)cap->SetReadDeadline({});  // fails only when closed or without deadlines
  if (msg::As<msg::Login>(m.get())) {
    ServeControl(cap, drop, "v1", m, rw, {});
    return;
  }
  if (msg::As<msg::NewVisitorConn>(m.get())) {
    kept = ServeVisitor(peek.conn, rw, m, "v1", cap);
  } else {
    // The first message has taken the peeked byte back: the rest of the stream is read from the
    // capture itself, which hands its bytes to a sink where the stream under it can.
    kept = ServeWork(cap, rw, m, "v1", cap);
  }
}

std::string Impl::VerifyLogin(const msg::Login& login) const {
  return verifier->VerifyLogin(login).Text();
}

std::string Impl::VerifyPing(const msg::Ping& ping) const {
  return verifier->VerifyPing(ping).Text();
}

std::string Impl::VerifyNewWorkConn(const msg::NewWorkConn& work) const {
  return verifier->VerifyNewWorkConn(work).Text();
}

void Impl::ServeControl(const std::shared_ptr<CaptureConn>& stream, std::function<void()> drop,
                        const std::string& wire, msg::MessagePtr m,
                        std::shared_ptr<msg::ReadWriter> plain, std::vector<uint8_t> client_hello) {
  const msg::Login& login = *msg::As<msg::Login>(m.get());
  auto control = std::make_shared<ControlState>();
  control->capture = stream;
  control->info.wire = wire;
  {
    base::MutexLock lock(mu);
    control->info.session = ++next_session;
    controls.push_back(control);
  }
  const int64_t id = control->info.session;
  struct MarkClosed {
    Impl* impl;
    ControlState& control;
    ~MarkClosed() {
      base::MutexLock lock(impl->mu);
      control.info.closed = true;
      impl->changed.notify_all();
    }
  } mark{this, *control};
  Record(true, id, "control", wire, m);

  Faults f = faults();
  if (f.login_silent) {
    uint8_t sink[512];
    while (!stream->Read(sink).err) {
    }
    return;
  }
  if (f.login_delay > base::Duration::zero() && !Sleep(f.login_delay)) return;

  std::string error = f.login_error.empty() ? VerifyLogin(login) : f.login_error;
  std::string run_id = login.RunID;
  if (run_id.empty()) run_id = util::RandIDWithLen(16).first;

  proto::wire::CryptoContext crypto;
  std::string crypto_udp_codec;
  if (wire == "v2") {
    proto::wire::ServerHello answer;
    if (base::Error err = ChooseServerHello(client_hello, opts.udp_packet_codec, &answer)) {
      answer.Error = err.Text();
    }
    if (!f.server_hello_error.empty()) answer.Error = f.server_hello_error;
    proto::wire::Frame frame;
    if (proto::wire::NewJSONFrame(f.server_hello_frame_type, answer, &frame)) return;
    auto v2 = std::static_pointer_cast<msg::V2ReadWriter>(plain);
    if (v2->WireConn()->WriteFrame(frame) || !answer.Error.empty()) return;
    crypto.Algorithm = answer.Selected.Crypto.Algorithm;
    crypto.TranscriptHash = proto::wire::HashCryptoTranscript(client_hello, frame.Payload);
    crypto_udp_codec = answer.Selected.Message.UDPPacketCodec;
  }

  auto resp = std::make_shared<msg::LoginResp>();
  resp->Version = "0.71.1";
  resp->Error = error;
  if (error.empty()) resp->RunID = run_id;
  Record(false, id, "control", wire, resp);
  if (plain->WriteMsg(*resp) || !error.empty()) return;

  base::ConnPtr protected_stream = stream;
  base::Error err;
  if (login.ClientSpec.Type == "ssh-tunnel") {
    // Such a client protects nothing after its login.
  } else if (wire == "v2") {
    err = util::net::NewAEADCryptoReadWriter(
        stream, std::span(reinterpret_cast<const uint8_t*>(opts.token.data()), opts.token.size()),
        util::net::AEADRoleServer, crypto.Algorithm, crypto.TranscriptHash, &protected_stream);
  } else {
    err = util::net::NewCryptoReadWriter(stream, opts.token, &protected_stream);
  }
  if (err) return;
  std::shared_ptr<msg::ReadWriter> rw;
  if (wire == "v2") {
    rw = msg::NewV2ReadWriter(protected_stream);
  } else {
    rw = msg::NewV1ReadWriter(protected_stream);
  }

  auto s = std::make_shared<Session>();
  s->id = id;
  s->run_id = run_id;
  s->user = login.User;
  s->wire = wire;
  s->udp_codec = crypto_udp_codec;
  s->drop = std::move(drop);
  s->control = control;
  s->pool = std::clamp<int64_t>(login.PoolCount, 0, opts.max_pool_count);
  s->dispatcher = msg::NewDispatcher(msg::NewConn(stream, rw));
  std::weak_ptr<Session> weak = s;
  for (const msg::V1MsgType& t : msg::v1MsgTypeTable()) {
    s->dispatcher->RegisterHandler(*t.type->make(), [this, weak](const msg::MessagePtr& in) {
      if (SessionPtr live = weak.lock()) {
        Record(true, live->id, "control", live->wire, in);
        HandleMessage(live, in);
      }
    });
  }
  {
    base::MutexLock lock(mu);
    if (!running) return;
    control->info.run_id = run_id;
    sessions[id] = s;
    // A login answered before an earlier one of the run id got here (the client gave up on that
    // one at once) keeps its place: the later login is the live session.
    SessionPtr& latest = by_run_id[run_id];
    if (!latest || latest->id < id) latest = s;
    changed.notify_all();
  }
  s->dispatcher->Run();
  FillPool(s);
  if (f.drop_after_login) s->drop();
  s->dispatcher->Done().Wait();
  s->dispatcher->Wait();
  EndSession(s);
}

}  // namespace qev::tools::relay

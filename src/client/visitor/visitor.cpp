#include "client/visitor/visitor.h"
#include "base/mutex.h"

#include "base/format.h"
#include "base/task.h"
#include "client/visitor/stcp.h"
#include "client/visitor/sudp.h"
#include "client/visitor/xtcp.h"
#include "pkg/msg/types.h"
#include "pkg/util/util/util.h"
#include "vantik/io/io.h"

namespace qev::client::visitor {

namespace v1 = config::v1;

std::string udpPacketCodecFromHelper(Helper& helper) {
  auto* provider = dynamic_cast<udpPacketCodecProvider*>(&helper);
  return provider ? provider->UDPPacketCodec() : std::string();
}

std::string VisitedProxyName(const v1::VisitorBaseConfig& cfg, const std::string& user) {
  if (!cfg.ServerUser.empty()) return cfg.ServerUser + "." + cfg.ServerName;
  if (!user.empty()) return user + "." + cfg.ServerName;
  return cfg.ServerName;
}

BaseVisitor::BaseVisitor(base::Context ctx, ClientConfigPtr clientCfg, HelperPtr helper)
    : clientCfg_(std::move(clientCfg)),
      helper_(std::move(helper)),
      internalLn_(util::net::NewInternalListener()),
      ctx_(std::move(ctx)),
      xl_(util::xlog::FromContextSafe(ctx_)),
      owner_(base::TaskOwnerOf(ctx_)) {}

base::Error BaseVisitor::AcceptConn(base::ConnPtr conn) {
  return internalLn_->PutConn(std::move(conn));
}

void BaseVisitor::setListener(base::ListenerPtr l) {
  base::MutexLock lock(connsMu_);
  l_ = std::move(l);
}

void BaseVisitor::Close() {
  base::ListenerPtr l;
  {
    base::MutexLock lock(connsMu_);
    l = l_;
  }
  if (l) (void)l->Close();              // nothing to do if closing fails
  (void)internalLn_->Close();           // nothing to do if closing fails
  if (plugin_) (void)plugin_->Close();  // nothing to do if closing fails
  announcing_.CloseAll();
  serving_.CloseAll();
}

void BaseVisitor::JoinOutliving(base::ConnPtr user, base::ConnPtr stream,
                                std::function<void()> done) {
  auto join = [user, stream, done] {
    vantik::io::Join(user, stream);
    done();
  };
  if (!owner_) {
    join();
    return;
  }
  if (!owner_->Track(user)) {  // the tunnel client is stopping
    (void)stream->Close();     // nothing to do if closing fails
    done();
    return;
  }
  // From here the owner's end closes `user`, not the visitor's Close.
  untrackServing(user);
  base::Error started = owner_->Go(
      [join, owner = owner_, user] {
        join();
        owner->Untrack(user);
      },
      "joined visitor connection");
  if (started) {
    owner_->Untrack(user);
    (void)stream->Close();  // nothing to do if closing fails
    done();
  }
}

base::Error BaseVisitor::Spawn(std::function<void()> fn) {
  tasks_->Add(1);  // a refused start tells the group Done itself
  return base::TryGo([self = shared_from_this(), fn = std::move(fn)] { fn(); },
                     base::TaskOptions{.small = true, .group = tasks_, .purpose = "visitor"})
      .err;
}

base::Error BaseVisitor::acceptLoop(base::ListenerPtr listener, std::string label,
                                    std::function<void(base::ConnPtr)> handler) {
  return Spawn([self = shared_from_this(), listener = std::move(listener), label = std::move(label),
                handler = std::move(handler)] {
    for (;;) {
      base::ConnResult accepted = listener->Accept();
      if (accepted.err) {
        self->xl_->Warnf("%s listener closed", label);
        return;
      }
      base::ConnPtr conn = std::move(accepted.conn);
      if (!self->trackServing(conn)) continue;
      // A connection that gets no task, or whose task runs out of memory, is closed alone.
      self->tasks_->Add(1);  // a refused start tells the group Done itself
      base::TaskResult started = base::TryGo(
          [self, handler, conn] {
            if (!base::GuardWork("visitor connection", [&] { handler(conn); })) {
              (void)conn->Close();  // nothing to do if closing fails
            }
            self->untrackServing(conn);
          },
          base::TaskOptions{.small = true, .group = self->tasks_, .purpose = "visitor connection"});
      if (started.err) {
        (void)conn->Close();  // nothing to do if closing fails
        self->untrackServing(conn);
      }
    }
  });
}

bool BaseVisitor::trackServing(const base::ConnPtr& conn) {
  if (serving_.Track(conn)) return true;
  (void)conn->Close();  // nothing to do if closing fails
  return false;
}

void BaseVisitor::untrackServing(const base::ConnPtr& conn) {
  serving_.Untrack(conn);
}

bool BaseVisitor::trackAnnouncing(const base::ConnPtr& conn) {
  if (announcing_.Track(conn)) return true;
  (void)conn->Close();  // nothing to do if closing fails
  return false;
}

void BaseVisitor::untrackAnnouncing(const base::ConnPtr& conn) {
  announcing_.Untrack(conn);
}

base::ConnResult BaseVisitor::dialRawVisitorConn(const v1::VisitorBaseConfig& cfg) {
  MsgConnResult opened = helper_->ConnectServer();
  if (opened.err) return {nullptr, base::Errorf("connect to server error: %w", opened.err)};
  std::shared_ptr<msg::Conn> conn = opened.conn;
  // A visitor closed meanwhile has closed the stream: the steps below fail on it.
  trackAnnouncing(conn);
  struct Untrack {
    BaseVisitor* self;
    const base::ConnPtr conn;
    ~Untrack() { self->untrackAnnouncing(conn); }
  } untrack{this, conn};
  auto fail = [&conn](base::Error err) -> base::ConnResult {
    (void)conn->Close();  // nothing to do if closing fails
    return {nullptr, std::move(err)};
  };

  const int64_t now = base::UnixNano(base::Now()) / 1000000000;
  msg::NewVisitorConn announce;
  announce.RunID = helper_->RunID();
  announce.ProxyName = VisitedProxyName(cfg, clientCfg_->User);
  announce.SignKey = util::GetAuthKey(cfg.SecretKey, now);
  announce.Timestamp = now;
  announce.UseEncryption = cfg.Transport.UseEncryption;
  announce.UseCompression = cfg.Transport.UseCompression;
  if (base::Error err = conn->WriteMsg(announce)) {
    return fail(base::Errorf("send newVisitorConnMsg to server error: %w", err));
  }

  // fails only when closed or without deadlines
  (void)conn->SetReadDeadline(base::Now() + kNewVisitorConnRespTimeout);
  msg::NewVisitorConnResp resp;
  if (base::Error err = conn->ReadMsgInto(resp)) {
    // Every stream kind reports the missed answer in the same words ("i/o timeout"), the
    // multiplexer's own deadline text included.
    if (base::IsTimeout(err)) err = base::kErrTimeout;
    return fail(base::Errorf("read newVisitorConnRespMsg error: %w", err));
  }
  (void)conn->SetReadDeadline({});  // fails only when closed or without deadlines
  if (!resp.Error.empty()) {
    return fail(base::Errorf("start new visitor connection error: %s", resp.Error));
  }
  return {conn->Underlying(), {}};
}

WrappedVisitorConn wrapVisitorConn(base::ConnPtr conn, const v1::VisitorBaseConfig& cfg) {
  WrappedVisitorConn out{std::move(conn), [] {}, {}};
  if (cfg.Transport.UseEncryption) {
    vantik::io::StreamResult enc = vantik::io::WithEncryption(out.stream, cfg.SecretKey);
    if (enc.err) {
      return {nullptr, [] {}, base::Errorf("create encryption stream error: %w", enc.err)};
    }
    out.stream = enc.stream;
  }
  if (cfg.Transport.UseCompression) {
    vantik::io::CompressedStream c = vantik::io::WithCompressionFromPool(out.stream);
    out.stream = c.stream;
    out.recycle = c.recycle;
  }
  return out;
}

NewVisitorResult NewVisitor(const base::Context& ctx, const VisitorConfigurerPtr& record,
                            ClientConfigPtr clientCfg, HelperPtr helper, base::Clock* clock) {
  const v1::VisitorBaseConfig& cfg = *record->GetBaseConfig();
  std::shared_ptr<util::xlog::Logger> xl = util::xlog::FromContextSafe(ctx)->Spawn();
  xl->AppendPrefix(cfg.Name);
  base::Context visitorCtx = util::xlog::NewContext(ctx, xl);
  auto base = std::make_shared<BaseVisitor>(visitorCtx, std::move(clientCfg), helper);

  if (!cfg.Plugin.Type.empty()) {
    // The plugin feeds the internal listener; it holds the listener, not the visitor.
    std::weak_ptr<util::net::InternalListener> ln = base->internalLn();
    plugin::visitor::PluginContext pluginCtx{
        .Name = cfg.Name,
        .Ctx = visitorCtx,
        .VnetController = helper->VNetController(),
        .SendConnToVisitor =
            [ln](base::ConnPtr conn) {
              auto l = ln.lock();
              if (l && !l->PutConn(conn)) return;
              // nothing to do if closing fails
              (void)conn->Close();  // the visitor is gone or closed: nobody else will
            },
        .Clock = clock,
    };
    plugin::visitor::CreateResult made =
        plugin::visitor::Create(cfg.Plugin.Type, pluginCtx, cfg.Plugin.Options);
    if (made.err) return {nullptr, made.err};
    base->setPlugin(std::move(made.plugin));
  }

  if (auto stcp = std::dynamic_pointer_cast<v1::STCPVisitorConfig>(record)) {
    return {std::make_shared<STCPVisitor>(base, std::move(stcp)), {}};
  }
  if (auto sudp = std::dynamic_pointer_cast<v1::SUDPVisitorConfig>(record)) {
    return {std::make_shared<SUDPVisitor>(base, std::move(sudp)), {}};
  }
  if (auto xtcp = std::dynamic_pointer_cast<v1::XTCPVisitorConfig>(record)) {
    return {std::make_shared<XTCPVisitor>(base, std::move(xtcp), base->clientCfgPtr()), {}};
  }
  if (base->plugin()) (void)base->plugin()->Close();  // nothing to do if closing fails
  return {nullptr, base::Errorf("unsupported visitor type: %s", cfg.Type)};
}

}  // namespace qev::client::visitor

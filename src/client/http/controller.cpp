/*
 * Serves the client's admin API by turning requests into calls on the config manager and its
 * results into answers. `RegisterRoutes` ties each path to a `Controller` method. A method takes
 * the name from the path, has `recordOfBody` decode a definition where one is sent, and calls
 * `manager_`. Errors of the manager get their status code in `toHTTPError`, and records go back
 * through `definitionOf` or `listOf`. The methods change no member of the controller, so whatever
 * lasts between requests lies behind the manager.
 */
#include "client/http/controller.h"

#include <algorithm>

#include "base/format.h"
#include "base/json/json.h"
#include "pkg/util/http/guard.h"
#include "pkg/util/net/http.h"
#include "platform/http/fileserver.h"

namespace qev::client::http {

namespace ph = platform::http;
namespace uh = util::http;
using configmgmt::ConfigManager;

namespace {

// Any other text, such as "yes" or "tRUE", counts as false and is not reported as an error.
bool parseBool(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

// The definition of a stored or live record as a JSON answer (500 when it does not convert).
template <class Definition, class Ptr>
uh::Result definitionOf(const Ptr& cfg) {
  // The record comes from the manager and not from the request, so a failed conversion is a server
  // error.
  auto [def, err] = Definition::FromConfigurer(cfg);
  if (err) return uh::Fail(uh::NewError(500, err.Text()));
  return uh::JSON(def);
}

// The record of a request body: read, decoded, validated and converted.
template <class Definition>
std::pair<std::shared_ptr<typename Definition::Configurer>, base::Error> recordOfBody(
    uh::Context& ctx, std::string_view pathName, bool checkName) {
  // Each failure in here already carries code 400, so callers pass it straight to `uh::Fail`;
  // `toHTTPError` would give 500 to an error it does not recognise.
  auto [body, read_err] = ctx.Body();
  if (read_err) return {nullptr, uh::NewError(400, base::Sprintf("read body error: %v", read_err))};
  Definition def;
  if (base::Error err = base::json::Unmarshal(body, &def)) {
    return {nullptr, uh::NewError(400, base::Sprintf("parse JSON error: %v", err))};
  }
  // Creating passes an empty name and false, as its path holds no name; updating passes the name
  // from the path and true. Validation comes before the conversion, so `ToConfigurer` sees
  // definitions that passed it.
  if (base::Error err = def.Validate(pathName, checkName)) {
    return {nullptr, uh::NewError(400, err.Text())};
  }
  auto [cfg, err] = def.ToConfigurer();
  if (err) return {nullptr, uh::NewError(400, err.Text())};
  return {cfg, {}};
}

// `Definition` decides which list of the answer is filled, so `List` must be the matching response
// type. One record that does not convert fails the whole answer; a partial list is not sent.
template <class Definition, class List, class Items>
uh::Result listOf(const Items& items) {
  List out;
  for (const auto& cfg : items) {
    auto [def, err] = Definition::FromConfigurer(cfg);
    if (err) return uh::Fail(uh::NewError(500, err.Text()));
    // `if constexpr` drops the branch not taken, so a response type needs just its own member. The
    // written return type makes the lambda give back a reference; a copy would lose the
    // `push_back`.
    auto& defs = [&]() -> std::vector<Definition>& {
      if constexpr (std::is_same_v<Definition, model::ProxyDefinition>) {
        return out.Proxies;
      } else {
        return out.Visitors;
      }
    }();
    defs.push_back(std::move(def));
  }
  auto& defs = [&]() -> std::vector<Definition>& {
    if constexpr (std::is_same_v<Definition, model::ProxyDefinition>) {
      return out.Proxies;
    } else {
      return out.Visitors;
    }
  }();
  // Sorting by name makes the answer independent of the order in which the manager lists its
  // records.
  std::sort(defs.begin(), defs.end(),
            [](const Definition& a, const Definition& b) { return a.Name < b.Name; });
  return uh::JSON(out);
}

}  // namespace

// `base::Is` is used so that an error wrapped with more text can still be matched. A disabled
// store answers 404 like a missing record, a conflict 409, and whatever is not listed here 500. No
// error in gives no error out.
base::Error Controller::toHTTPError(const base::Error& err) {
  if (!err) return {};
  int code = 500;
  if (base::Is(err, configmgmt::ErrInvalidArgument)) {
    code = 400;
  } else if (base::Is(err, configmgmt::ErrNotFound) ||
             base::Is(err, configmgmt::ErrStoreDisabled)) {
    code = 404;
  } else if (base::Is(err, configmgmt::ErrConflict)) {
    code = 409;
  }
  return uh::NewError(code, err.Text());
}

uh::Result Controller::Reload(uh::Context& ctx) {
  // A missing parameter means a reload that is not strict; "?strictConfig=1" asks for a strict
  // one.
  std::string strict = ctx.Query("strictConfig");
  if (base::Error err = manager_->ReloadFromFile(!strict.empty() && parseBool(strict))) {
    return uh::Fail(toHTTPError(err));
  }
  return uh::NoResult();
}

uh::Result Controller::Stop(uh::Context& ctx) {
  // The answer goes out whole before the client starts closing, which closes this server.
  ph::SetHeader(ctx.Resp.Header(), "Content-Length", "0");
  // Headers have to be set before this call sends the status. With a length of 0 the receiver
  // knows that the answer is complete without waiting for the connection to close.
  ctx.Resp.WriteHeader(200);
  (void)ctx.Resp.Flush();  // the client may be gone
  manager_->GracefulClose(std::chrono::milliseconds(100));
  return uh::NoResult();
}

// Builds one row of the status answer. Fields whose condition does not hold keep their defaults,
// so a row without a configuration still shows name, type, phase and error.
model::ProxyStatusResp Controller::buildProxyStatusResp(const proxy::WorkingStatus& status) {
  model::ProxyStatusResp row;
  row.Name = status.Name;
  row.Type = status.Type;
  row.Status = status.Phase;
  row.Err = status.Err;
  if (status.Cfg) {
    const config::v1::ProxyBaseConfig* base = status.Cfg->GetBaseConfig();
    // Port 0 means that no local port is set, so no address is shown.
    if (base->LocalPort != 0) {
      row.LocalAddr = base::JoinHostPort(base->LocalIP, std::to_string(base->LocalPort));
    }
    if (base->Plugin.Options) row.Plugin = base->Plugin.Type;
  }
  // The remote address is left out when there is an error, unless the proxy is running: an error
  // text beside a running phase does not hide it.
  if (status.Err.empty() || status.Phase == proxy::ProxyPhaseRunning) {
    row.RemoteAddr = status.RemoteAddr;
    // Plain joining without a separator, so the colon must come from the status: server "relay"
    // and remote ":6000" give "relay:6000".
    if (status.Type == "tcp" || status.Type == "udp") row.RemoteAddr = serverAddr_ + row.RemoteAddr;
  }
  if (manager_->IsStoreProxyEnabled(status.Name)) row.Source = "store";
  return row;
}

uh::Result Controller::Status(uh::Context&) {
  model::StatusResp out;
  for (const proxy::WorkingStatus& s : manager_->GetProxyStatus()) {
    // The first row of a type creates its list, so types without a proxy do not appear in the
    // answer.
    out[s.Type].push_back(buildProxyStatusResp(s));
  }
  for (auto& [type, rows] : out) {
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.Name < b.Name; });
  }
  return uh::JSON(out);
}

// Returns the text of the file as it is, not wrapped in JSON as the definitions are.
uh::Result Controller::GetConfig(uh::Context&) {
  configmgmt::Result<std::string> r = manager_->ReadConfigFile();
  if (r.err) return uh::Fail(toHTTPError(r.err));
  return uh::Raw(std::move(r.value));
}

uh::Result Controller::PutConfig(uh::Context& ctx) {
  auto [body, err] = ctx.Body();
  if (err) return uh::Fail(uh::NewError(400, base::Sprintf("read request body error: %v", err)));
  // Refused before the manager is called, so an empty request cannot blank the file. The text is
  // not parsed here, and this method does not ask for a reload itself.
  if (body.empty()) return uh::Fail(uh::NewError(400, "body can't be empty"));
  if (base::Error werr = manager_->WriteConfigFile(body)) return uh::Fail(toHTTPError(werr));
  return uh::NoResult();
}

uh::Result Controller::GetProxyConfig(uh::Context& ctx) {
  std::string name = ctx.Param("name");
  if (name.empty()) return uh::Fail(uh::NewError(400, "proxy name is required"));
  configmgmt::StoredProxy cfg = manager_->GetProxyConfig(name);
  // This lookup reports a missing proxy by a null pointer and not by an error, so the 404 is made
  // here and not in `toHTTPError`.
  if (!cfg) return uh::Fail(uh::NewError(404, base::Sprintf("proxy %q not found", name)));
  return definitionOf<model::ProxyDefinition>(cfg);
}

uh::Result Controller::GetVisitorConfig(uh::Context& ctx) {
  std::string name = ctx.Param("name");
  if (name.empty()) return uh::Fail(uh::NewError(400, "visitor name is required"));
  configmgmt::StoredVisitor cfg = manager_->GetVisitorConfig(name);
  // Null stands for a missing visitor, as in `GetProxyConfig`.
  if (!cfg) return uh::Fail(uh::NewError(404, base::Sprintf("visitor %q not found", name)));
  return definitionOf<model::VisitorDefinition>(cfg);
}

uh::Result Controller::ListStoreProxies(uh::Context&) {
  auto r = manager_->ListStoreProxies();
  // When the manager reports a disabled store, the answer is 404 and not an empty list.
  if (r.err) return uh::Fail(toHTTPError(r.err));
  return listOf<model::ProxyDefinition, model::ProxyListResp>(r.value);
}

uh::Result Controller::ListStoreVisitors(uh::Context&) {
  auto r = manager_->ListStoreVisitors();
  if (r.err) return uh::Fail(toHTTPError(r.err));
  return listOf<model::VisitorDefinition, model::VisitorListResp>(r.value);
}

uh::Result Controller::GetStoreProxy(uh::Context& ctx) {
  std::string name = ctx.Param("name");
  if (name.empty()) return uh::Fail(uh::NewError(400, "proxy name is required"));
  // Unlike `GetProxyConfig`, this call returns an error with its value, so a missing record gets
  // its 404 from `toHTTPError`.
  auto r = manager_->GetStoreProxy(name);
  if (r.err) return uh::Fail(toHTTPError(r.err));
  return definitionOf<model::ProxyDefinition>(r.value);
}

uh::Result Controller::GetStoreVisitor(uh::Context& ctx) {
  std::string name = ctx.Param("name");
  if (name.empty()) return uh::Fail(uh::NewError(400, "visitor name is required"));
  auto r = manager_->GetStoreVisitor(name);
  if (r.err) return uh::Fail(toHTTPError(r.err));
  return definitionOf<model::VisitorDefinition>(r.value);
}

uh::Result Controller::CreateStoreProxy(uh::Context& ctx) {
  // The error of `recordOfBody` is passed on unchanged to keep its 400, while errors of the
  // manager are mapped, for example a conflict to 409.
  auto [cfg, err] = recordOfBody<model::ProxyDefinition>(ctx, "", false);
  if (err) return uh::Fail(err);
  auto r = manager_->CreateStoreProxy(cfg);
  if (r.err) return uh::Fail(toHTTPError(r.err));
  // The answer shows the record that the manager returned, not the one decoded from the body.
  return definitionOf<model::ProxyDefinition>(r.value);
}

uh::Result Controller::CreateStoreVisitor(uh::Context& ctx) {
  auto [cfg, err] = recordOfBody<model::VisitorDefinition>(ctx, "", false);
  if (err) return uh::Fail(err);
  auto r = manager_->CreateStoreVisitor(cfg);
  if (r.err) return uh::Fail(toHTTPError(r.err));
  return definitionOf<model::VisitorDefinition>(r.value);
}

uh::Result Controller::UpdateStoreProxy(uh::Context& ctx) {
  std::string name = ctx.Param("name");
  // Checked before the body is read, since the decoding step needs the name for its validation.
  if (name.empty()) return uh::Fail(uh::NewError(400, "proxy name is required"));
  auto [cfg, err] = recordOfBody<model::ProxyDefinition>(ctx, name, true);
  if (err) return uh::Fail(err);
  // The name from the path selects the record to replace; the new content travels separately in
  // `cfg`.
  auto r = manager_->UpdateStoreProxy(name, cfg);
  if (r.err) return uh::Fail(toHTTPError(r.err));
  return definitionOf<model::ProxyDefinition>(r.value);
}

uh::Result Controller::UpdateStoreVisitor(uh::Context& ctx) {
  std::string name = ctx.Param("name");
  if (name.empty()) return uh::Fail(uh::NewError(400, "visitor name is required"));
  auto [cfg, err] = recordOfBody<model::VisitorDefinition>(ctx, name, true);
  if (err) return uh::Fail(err);
  auto r = manager_->UpdateStoreVisitor(name, cfg);
  if (r.err) return uh::Fail(toHTTPError(r.err));
  return definitionOf<model::VisitorDefinition>(r.value);
}

uh::Result Controller::DeleteStoreProxy(uh::Context& ctx) {
  std::string name = ctx.Param("name");
  if (name.empty()) return uh::Fail(uh::NewError(400, "proxy name is required"));
  // Success has no record to show, so the answer carries no definition, unlike create and update.
  if (base::Error err = manager_->DeleteStoreProxy(name)) return uh::Fail(toHTTPError(err));
  return uh::NoResult();
}

uh::Result Controller::DeleteStoreVisitor(uh::Context& ctx) {
  std::string name = ctx.Param("name");
  if (name.empty()) return uh::Fail(uh::NewError(400, "visitor name is required"));
  if (base::Error err = manager_->DeleteStoreVisitor(name)) return uh::Fail(toHTTPError(err));
  return uh::NoResult();
}

// Sets up all routes of the admin server. The order of the `Use` calls is the order in which the
// middleware is added: cross-origin guard, authentication, request log.
void RegisterRoutes(const uh::RouterRegisterHelper& helper, std::shared_ptr<Controller> c,
                    bool storeEnabled, bool loopback) {
  ph::Router& main = *helper.Router;
  // Registered on the main router and not on `sub`, so the middleware below does not apply and a
  // probe needs no login.
  main.HandleFunc("/healthz",
                  [](ph::ResponseWriter& w, const ph::Request&) { w.WriteHeader(200); });
  ph::Router& sub = main.NewRoute().Subrouter();
  sub.Use(uh::NewCrossOriginGuard(loopback));
  // Copied into a local so that the stored lambda owns its own handle and does not depend on
  // `helper`, which is just a reference.
  auto auth = helper.AuthMiddleware;
  sub.Use([auth](ph::HandlerPtr next) { return auth->Middleware(std::move(next)); });
  sub.Use([](ph::HandlerPtr next) { return uh::NewRequestLogger(std::move(next)); });

  using Method = uh::Result (Controller::*)(uh::Context&);
  // Each handler holds a copy of the shared pointer, so the controller lives as long as the routes
  // do. The member pointer lets this one lambda serve methods of the same signature.
  auto route = [&](const char* path, const char* method, Method m) {
    sub.NewRoute().Path(path).Methods({method}).Handler(
        uh::MakeHTTPHandlerFunc([c, m](uh::Context& ctx) { return ((*c).*m)(ctx); }));
  };
  route("/api/reload", "GET", &Controller::Reload);
  route("/api/stop", "POST", &Controller::Stop);
  route("/api/status", "GET", &Controller::Status);
  route("/api/config", "GET", &Controller::GetConfig);
  route("/api/config", "PUT", &Controller::PutConfig);
  route("/api/proxy/{name}/config", "GET", &Controller::GetProxyConfig);
  route("/api/visitor/{name}/config", "GET", &Controller::GetVisitorConfig);
  // Without a store these paths are not registered at all, so such requests do not reach the
  // controller.
  if (storeEnabled) {
    route("/api/store/proxies", "GET", &Controller::ListStoreProxies);
    route("/api/store/proxies", "POST", &Controller::CreateStoreProxy);
    route("/api/store/proxies/{name}", "GET", &Controller::GetStoreProxy);
    route("/api/store/proxies/{name}", "PUT", &Controller::UpdateStoreProxy);
    route("/api/store/proxies/{name}", "DELETE", &Controller::DeleteStoreProxy);
    route("/api/store/visitors", "GET", &Controller::ListStoreVisitors);
    route("/api/store/visitors", "POST", &Controller::CreateStoreVisitor);
    route("/api/store/visitors/{name}", "GET", &Controller::GetStoreVisitor);
    route("/api/store/visitors/{name}", "PUT", &Controller::UpdateStoreVisitor);
    route("/api/store/visitors/{name}", "DELETE", &Controller::DeleteStoreVisitor);
  }
  sub.Handle("/favicon.ico", ph::FileServer(helper.AssetsFS)).Methods({"GET"});
  // The prefix is cut off before the lookup: "/static/app.js" is read as "app.js" from the assets.
  sub.PathPrefix("/static/")
      .Methods({"GET"})
      .Handler(util::net::MakeHTTPGzipHandler(
          ph::StripPrefix("/static/", ph::FileServer(helper.AssetsFS))));
  sub.HandleFunc(
      "/", [](ph::ResponseWriter& w, const ph::Request&) { ph::Redirect(w, "/static/", 301); });
}

}  // namespace qev::client::http

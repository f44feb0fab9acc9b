// A request router: routes tried in the order they were added, the first that matches serves.
//
// A route matches on its path, an exact template ("/api/proxy/{name}/config", where `{name}`
// matches one non-empty path element and is handed to the handler in `Request::vars`) or a
// prefix ("/static/"), on its methods when it has any, and through its sub-router when it has
// one; a route without a path matches every path. Middlewares of a router wrap the handler of a
// route of that router that matched (the first added is the outermost) and run for nothing else.
//
// `ServeHTTP` (the top router only) answers, before any route is tried, a path that is not in
// clean form (a doubled slash, "." or ".." elements) with 301 to the cleaned path, the query
// kept; a path that no route matches with 404 "404 page not found"; a path matched only by
// routes of other methods with 405 and no body. Neither of these runs a middleware.
//
// Paths are compared in their decoded form. Routes and middlewares are added before the router
// serves; serving is then safe from any number of tasks at once. References to routes and
// sub-routers stay valid as long as the router.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace qev::platform::http {

using Middleware = std::function<HandlerPtr(HandlerPtr)>;

class Router;

class Route {
 public:
  // The path must equal the template (variables in braces).
  Route& Path(std::string tpl);
  // The path must begin with `prefix`.
  Route& PathPrefix(std::string prefix);
  // The method must be one of these (exact, upper case).
  Route& Methods(std::vector<std::string> methods);
  Route& Handler(HandlerPtr h);
  Route& HandlerFunc(std::function<void(ResponseWriter&, const Request&)> fn);
  // The router that matched requests go on to; made on the first call.
  Router& Subrouter();

  enum class Match { kNone, kMethodMismatch, kMatch };
  struct Result {
    Match match = Match::kNone;
    HandlerPtr handler;
    std::map<std::string, std::string> vars;
  };
  Result Try(const Request& r) const;

 private:
  bool MatchPath(const std::string& path, std::map<std::string, std::string>& vars) const;

  enum class PathKind { kAny, kExact, kPrefix };
  PathKind kind_ = PathKind::kAny;
  std::string prefix_;
  std::vector<std::string> segments_;  // of an exact template; "{x}" for a variable
  std::vector<std::string> methods_;
  HandlerPtr handler_;
  std::unique_ptr<Router> sub_;
};

class Router final : public http::Handler {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Route& NewRoute();
  Route& Handle(std::string tpl, HandlerPtr h) {
    return NewRoute().Path(std::move(tpl)).Handler(std::move(h));
  }
  Route& HandleFunc(std::string tpl, std::function<void(ResponseWriter&, const Request&)> fn) {
    return NewRoute().Path(std::move(tpl)).HandlerFunc(std::move(fn));
  }
  Route& PathPrefix(std::string prefix) { return NewRoute().PathPrefix(std::move(prefix)); }
  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }

  // The first route that matches, its handler wrapped in this router's middlewares.
  Route::Result Match(const Request& r) const;
  void ServeHTTP(ResponseWriter& w, const Request& r) override;

 private:
  std::deque<Route> routes_;
  std::vector<Middleware> middlewares_;
};

// The clean form of a URL path: "/" first, no doubled slashes, "." and ".." resolved (never
// above the root), a trailing slash kept ("" gives "/").
std::string CleanPath(std::string_view path);

}  // namespace qev::platform::http

/*
 * Finds the handler for a request by walking the routes, and answers by itself when there is none.
 * `ServeHTTP` settles the path's form and calls `Match`, which asks each route's `Try`; a route
 * with a sub-router calls that router's `Match` in turn, so nesting is plain recursion. On the way
 * back each router adds its own middlewares around the handler, and the variables travel in the
 * `Result` until they are put into a copy of the request.
 */
#include "platform/http/router.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/strings.h"

namespace qev::platform::http {
namespace {

// "{}" has no name and is compared as plain text; the shortest variable is "{x}".
bool IsVariable(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The handler wrapped in `middlewares`, the first the outermost.
HandlerPtr Wrap(HandlerPtr h, const std::vector<Middleware>& middlewares) {
  // Goes backwards because each step adds a layer outside the last: with a and b added in that
  // order, b wraps the handler and then a wraps b.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

}  // namespace

// The template is cut the way `MatchPath` cuts the request path, so the two can be compared
// element by element. `Path` and `PathPrefix` set the same kind, so the later call decides.
Route& Route::Path(std::string tpl) {
  kind_ = PathKind::kExact;
  segments_ = base::Split(tpl, "/");
  return *this;
}

Route& Route::PathPrefix(std::string prefix) {
  kind_ = PathKind::kPrefix;
  prefix_ = std::move(prefix);
  return *this;
}

Route& Route::Methods(std::vector<std::string> methods) {
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Handler(HandlerPtr h) {
  handler_ = std::move(h);
  return *this;
}

Route& Route::HandlerFunc(std::function<void(ResponseWriter&, const Request&)> fn) {
  return Handler(http::HandlerFunc(std::move(fn)));
}

Router& Route::Subrouter() {
  if (!sub_) sub_ = std::make_unique<Router>();
  return *sub_;
}

bool Route::MatchPath(const std::string& path, std::map<std::string, std::string>& vars) const {
  switch (kind_) {
    case PathKind::kAny:
      return true;
    case PathKind::kPrefix:
      return path.starts_with(prefix_);
    case PathKind::kExact:
      break;
  }
  std::vector<std::string> parts = base::Split(path, "/");
  if (parts.size() != segments_.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& want = segments_[i];
    if (IsVariable(want)) {
      if (parts[i].empty()) return false;
      // Drops the braces: "{name}" has 6 characters, and the 4 from index 1 are "name".
      found[want.substr(1, want.size() - 2)] = parts[i];
    } else if (parts[i] != want) {
      return false;
    }
  }
  // Handed over only once every element fits, so a failed match leaves `vars` as it was.
  for (auto& [k, v] : found) vars[k] = std::move(v);
  return true;
}

Route::Result Route::Try(const Request& r) const {
  Result out;
  if (!MatchPath(r.path, out.vars)) return {};
  // Tested after the path, so a method mismatch always means that the path did fit.
  if (!methods_.empty() &&
      std::find(methods_.begin(), methods_.end(), r.method) == methods_.end()) {
    out.match = Match::kMethodMismatch;
    return out;
  }
  if (sub_) {
    // The sub-router gets the whole path, not the rest after a prefix, so its templates must spell
    // out the prefix again.
    Result inner = sub_->Match(r);
    if (inner.match != Match::kMatch) return {inner.match, nullptr, {}};
    // On equal names the inner router's value replaces the outer one.
    for (auto& [k, v] : inner.vars) out.vars[k] = std::move(v);
    out.handler = std::move(inner.handler);
  } else {
    out.handler = handler_;
  }
  // A route given neither a handler nor a matching sub-router counts as no match, so the search
  // goes on to later routes.
  if (!out.handler) return {};
  out.match = Match::kMatch;
  return out;
}

Route& Router::NewRoute() {
  // Adding at the end of a deque leaves references to its elements valid; callers keep such
  // references while they add more routes.
  return routes_.emplace_back();
}

Route::Result Router::Match(const Request& r) const {
  bool mismatch = false;
  for (const Route& route : routes_) {
    Route::Result result = route.Try(r);
    if (result.match == Route::Match::kMatch) {
      result.handler = Wrap(std::move(result.handler), middlewares_);
      return result;
    }
    // Only remembered, not returned, because a later route may take the same path with this
    // method.
    mismatch = mismatch || result.match == Route::Match::kMethodMismatch;
  }
  return {mismatch ? Route::Match::kMethodMismatch : Route::Match::kNone, nullptr, {}};
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) {
  if (std::string clean = CleanPath(r.path); clean != r.path) {
    // The path is held decoded, so it is escaped again for the header: "//x y" is cleaned to "/x
    // y" and sent as "/x%20y".
    std::string location = EscapePath(clean);
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    Redirect(w, std::move(location), 301);
    return;
  }
  Route::Result result = Match(r);
  switch (result.match) {
    case Route::Match::kMatch: {
      // The request is const, so the variables go into a copy made for the handler.
      Request matched = r;
      matched.vars = std::move(result.vars);
      result.handler->ServeHTTP(w, matched);
      return;
    }
    case Route::Match::kMethodMismatch:
      w.WriteHeader(405);
      return;
    case Route::Match::kNone:
      Error(w, "404 page not found", 404);
      return;
  }
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    // At the root there is nothing to drop, so "/../../x" gives "/x".
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view part : kept) out.append("/").append(part);
  // Looks at the last character of the input: "/a/b/" keeps its slash, while "/a/." ends in a dot
  // and gives "/a".
  if (!path.empty() && path.back() == '/' && !out.empty()) out.push_back('/');
  if (out.empty()) return "/";
  return out;
}

}  // namespace qev::platform::http

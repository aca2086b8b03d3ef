/*
 * Picks a handler by method and exact path and fills in the reply, with the router itself
 * answering when no route fits. serve() times answer(), which runs the guard, then findRoute(),
 * then the handler or a 404 or 405 reply. The routes, guard and observer are read without a lock,
 * so they must be set before requests are served.
 */
#include "network/http/router.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace kestrel {

namespace {

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes outside A-Z
// must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- requests and replies

std::string HTTPRequest::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return "";
}

void HTTPResponse::setHeader(std::string_view name, std::string value) {
  headers.erase(std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); }),
                headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

std::string HTTPResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

void writeJSON(HTTPResponse& res, std::string_view canonicalJSON) {
  res.status = 200;
  res.json = true;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.body.assign(canonicalJSON);
  res.body.push_back('\n');
  // A shared body is used in place of `body` when set, so one left from an earlier reply would
  // hide this one.
  res.sharedBody.reset();
}

void writeJSON(HTTPResponse& res, std::shared_ptr<const std::string> bodyWithLineFeed) {
  // This call leaves a lone line feed in `body` and resets sharedBody, so the shared body must be
  // set after it.
  writeJSON(res, std::string_view());
  res.body.clear();
  res.sharedBody = std::move(bodyWithLineFeed);
}

void httpError(HTTPResponse& res, int status, std::string_view message) {
  res.status = status;
  res.sharedBody.reset();
  res.json = false;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body.push_back('\n');
}

void getOnly(HTTPResponse& res) {
  httpError(res, 405, "GET only");
  res.setHeader("Allow", "GET");
}

// ---------------------------------------------------------------- router

void Router::handle(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

namespace {

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

// Returns the first match in registration order, so a duplicate route is never reached. The first
// pass needs both path and method to match: with "GET /" and "POST /x", a GET of /x falls through
// to "/". The pointer goes into routes_, and a later handle() may invalidate it.
const Router::Route* Router::findRoute(std::string_view method, std::string_view path) const {
  for (const Route& r : routes_)
    if (r.path == path && methodMatches(r.method, method)) return &r;
  // "/" matches every path; an exact path takes precedence.
  for (const Route& r : routes_)
    if (r.path == "/" && methodMatches(r.method, method)) return &r;
  return nullptr;
}

const Router::Handler* Router::find(std::string_view method, std::string_view path) const {
  const Route* r = findRoute(method, path);
  return r ? &r->handler : nullptr;
}

void Router::serve(const HTTPRequest& req, HTTPResponse& res) const {
  if (!observer_) {
    std::string route;
    return answer(req, res, route);
  }
  const auto started = std::chrono::steady_clock::now();
  std::string route;
  answer(req, res, route);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  observer_(route, res.status, took.count());
}

void Router::answer(const HTTPRequest& req, HTTPResponse& res, std::string& route) const {
  // `route` stays empty here, which tells the observer that no route answered.
  if (guard_ && !guard_(req, res)) return;
  if (const Route* r = findRoute(req.method, req.path)) {
    // The registered path, not the requested one, so the catch-all is reported as "/".
    route = r->path;
    r->handler(req, res);
    return;
  }
  // Every route whose path matches this one: its own, and "/", which matches all paths.
  std::set<std::string> allowed;
  for (const Route& r : routes_)
    if (r.path == req.path || r.path == "/") allowed.insert(r.method);
  if (allowed.empty()) return httpError(res, 404, "404 page not found");
  // GET routes answer HEAD too. The set sorts and removes duplicates, so GET and POST routes give
  // "GET, HEAD, POST".
  if (allowed.count("GET")) allowed.insert("HEAD");
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  httpError(res, 405, "Method Not Allowed");
  res.setHeader("Allow", allow);
}

}  // namespace kestrel

// HTTP routing for the loopback control API and the dashboard: the request and reply
// types the handlers see, method-and-exact-path routing, and the JSON and error replies.
// Knows nothing of the server underneath (http/server.h) or of the node.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrel {

// One request as the handlers see it. Valid only during the handler call.
struct HTTPRequest {
  std::string method;                                      // as sent, e.g. "GET", "HEAD", "POST"
  std::string path;                                        // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in request order
  std::string host;                                        // the Host header as sent; empty when absent
  std::string contentType;                                 // the Content-Type header as sent; empty when absent
  // Reads the body: at most `limit` bytes into *out, *exceeded set when the body held
  // more. Reading past the limit is never done. Null when the request has no body reader.
  std::function<Error(size_t limit, std::string* out, bool* exceeded)> readBody;

  // The first value of a query parameter; empty when absent.
  std::string queryValue(std::string_view name) const;
};

// The reply a handler builds; the server writes it after the handler returns.
struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body shared with other replies, used instead of `body` when set: a large reply
  // built once serves every request for it without a copy each.
  std::shared_ptr<const std::string> sharedBody;
  bool json = false;  // written by writeJSON (write failures are logged)

  // Replaces every header of that name (case-insensitive) with one value.
  void setHeader(std::string_view name, std::string value);
  // The first value of a header (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

// Method-and-exact-path routing. Routes are registered before serving starts; serve() may
// then run on many threads at once.
class Router {
 public:
  using Handler = std::function<void(const HTTPRequest&, HTTPResponse&)>;
  // Looks at every request before routing: true lets it through; false means the guard
  // has written the refusal, which is the reply.
  using Guard = std::function<bool(const HTTPRequest&, HTTPResponse&)>;
  // Told of every request served: the path of the route that answered it ("/" for the
  // catch-all; empty when the guard or the router itself answered), the reply's status
  // and the seconds the guard and handler took.
  using Observer = std::function<void(const std::string& route, int status, double seconds)>;

  // Registers a route. A "GET" route also answers "HEAD" for its path.
  void handle(std::string method, std::string path, Handler handler);

  // The handler that answers (method, path), or null when the router itself answers
  // (405). "GET /" answers every GET and HEAD path without a route of its own.
  const Handler* find(std::string_view method, std::string_view path) const;
  // Sets the guard every request passes first (none by default). Before serving only.
  void setGuard(Guard guard) { guard_ = std::move(guard); }
  // Sets the observer (none by default). Before serving only; called on the serving threads.
  void setObserver(Observer observer) { observer_ = std::move(observer); }
  // Answers one request: the guard's refusal, the handler, or 405 with an Allow header
  // listing the methods that the path accepts.
  void serve(const HTTPRequest& req, HTTPResponse& res) const;

 private:
  struct Route {
    std::string method, path;
    Handler handler;
  };
  const Route* findRoute(std::string_view method, std::string_view path) const;
  void answer(const HTTPRequest& req, HTTPResponse& res, std::string& route) const;

  std::vector<Route> routes_;
  Guard guard_;
  Observer observer_;
};

// Status 200, "Content-Type: application/json", "Cache-Control: no-store", and the
// canonical JSON bytes followed by one line feed.
void writeJSON(HTTPResponse& res, std::string_view canonicalJSON);
// The same with a shared body that already ends with its line feed.
void writeJSON(HTTPResponse& res, std::shared_ptr<const std::string> bodyWithLineFeed);
// An error reply: the message and a line feed as "text/plain; charset=utf-8" with
// "X-Content-Type-Options: nosniff".
void httpError(HTTPResponse& res, int status, std::string_view message);
// The answer of a GET route to a HEAD request: 405 "GET only", with "Allow: GET".
void getOnly(HTTPResponse& res);

}  // namespace kestrel

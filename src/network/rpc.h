// The loopback-only HTTP control API: the router, the JSON and error replies, the status
// object and the server itself. The server refuses every address that is not a loopback
// IP literal; there is no other access rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "network/stop.h"

namespace kestrel {

class Node;

// One request as the handlers see it. Valid only during the handler call.
struct HTTPRequest {
  std::string method;   // as sent, e.g. "GET", "HEAD", "POST"
  std::string path;     // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;   // decoded, in request order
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
  bool json = false;   // written by writeJSON (write failures are logged)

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

  // Registers a route. A "GET" route also answers "HEAD" for its path.
  void handle(std::string method, std::string path, Handler handler);

  // The handler that answers (method, path), or null when the router itself answers
  // (405). "GET /" answers every GET and HEAD path without a route of its own.
  const Handler* find(std::string_view method, std::string_view path) const;
  // Answers one request: runs the handler, or writes 405 with an Allow header listing the
  // methods that the path accepts.
  void serve(const HTTPRequest& req, HTTPResponse& res) const;

 private:
  struct Route {
    std::string method, path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Status 200, "Content-Type: application/json", "Cache-Control: no-store", and the
// canonical JSON bytes followed by one line feed.
void writeJSON(HTTPResponse& res, std::string_view canonicalJSON);
// An error reply: the message and a line feed as "text/plain; charset=utf-8" with
// "X-Content-Type-Options: nosniff".
void httpError(HTTPResponse& res, int status, std::string_view message);

// The status object of a node; encodeStatus writes its 18 members in ascending key order.
struct NodeStatus {
  std::vector<std::string> authenticatedPeers;   // sorted fingerprints
  int64_t blockHeight = 0;
  std::string chainTip;
  int64_t lockedHeight = 0;
  int64_t mempool = 0;
  bool mining = false;
  int64_t mintedBitcoin = 0;
  int64_t mintedDigibyte = 0;
  std::string nextEngine;
  std::string pgpFingerprint;
  int64_t pgpPeerCount = 0;
  std::string wallet;
  int64_t walletBalance = 0;
  int64_t walletSpendable = 0;
};

// Takes the node's read lock for the whole computation.
NodeStatus status(const Node& node);
std::string encodeStatus(const NodeStatus& s);

// Registers the four control routes ("GET /status", "GET /utxos", "GET /peers",
// "POST /transaction") after the dashboard's. The node must outlive the router.
void rpcRoutes(Node& node, Router& router);

// Splits "host:port" ("[v6]:port" for IPv6) and accepts the host only when it is a
// loopback IP literal: 127.0.0.0/8, IPv4-mapped ::ffff:127.x.y.z, or ::1. Returns the
// host (without brackets) and the port; "HTTP control API MUST bind to loopback only" for
// every other host (names, "localhost" and an empty host included).
Result<std::pair<std::string, int>> loopbackEndpoint(std::string_view rpc);

struct RPCServerOptions {
  std::chrono::milliseconds headerTimeout{5000};    // reading a request's header
  std::chrono::milliseconds requestTimeout{8000};   // reading a whole request; also the idle keep-alive wait
  std::chrono::milliseconds writeTimeout{8000};     // writing a response, from the end of the header
  // Called once listening, with the bound port (useful with port 0). Tests only.
  std::function<void(int port)> onListening;
};

// Serves the control API and the dashboard on node.rpc until `stop` is closed, then closes
// the listener and every open connection at once and returns no error. Returns the error
// that kept it from serving otherwise (bad address, address in use). Blocks; run it on its
// own thread. The node and `stop` must outlive the call.
Error rpcServer(Node& node, const StopSignal& stop);
Error rpcServer(Node& node, const StopSignal& stop, const RPCServerOptions& options);

}  // namespace kestrel

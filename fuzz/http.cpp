// libFuzzer target: the control API's HTTP server, end to end over loopback TCP.
//
// Once per process the node's real HTTP server (rpcServer: the dashboard's routes and the
// control API behind the loopback Host guard) is started on a free port for an empty node
// with a fresh wallet, with short timeouts, on a background thread. Each input is one
// connection: its bytes (every "@PORT@" replaced by the bound port, so seeds can carry an
// allowed Host header) are written raw, the write side is shut down, and the reply is read
// until the server closes the connection. A server that keeps the connection open well
// past its own timeouts, a reply that is not HTTP, more answers than the input has request
// headers (one request in, at most one answer out) or an answer that names Connection,
// Content-Length or Content-Type twice is a finding; sanitizer reports in the server
// threads are caught as in any target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "consensus/chain.h"
#include "consensus/wallet.h"
#include "fuzz_support.h"
#include "main/rpc_server.h"
#include "network/http/server.h"
#include "network/netbase/stop.h"
#include "network/node/node.h"

using namespace kestrel;
using kestrel::fuzz::require;

namespace {

// How long a connection may stay open after the request was written: several times the
// server's own request timeout, so only a connection the server never ends counts.
constexpr auto kCloseDeadline = std::chrono::seconds(10);

// The node and its server live for the whole process (never destroyed: libFuzzer ends the
// process with exit(), and the server thread is still serving then).
struct Server {
  std::shared_ptr<Node> node;
  StopSignal stop;
  int port = -1;
};

Server* startServer() {
  ::signal(SIGPIPE, SIG_IGN);
  auto* s = new Server;
  static char dir[] = "/tmp/kestrel-fuzz-http-XXXXXX";
  require(::mkdtemp(dir) != nullptr, "mkdtemp failed");
  // The node never writes there (no transaction it is sent can be admitted to an empty
  // chain); the empty directory goes when libFuzzer ends the process with exit().
  std::atexit([] { ::rmdir(dir); });
  Result<WalletFile> wallet = generateWallet();
  require(!wallet.err, "generateWallet failed", wallet.err.message());
  NodeSetup setup;
  setup.wallet = wallet.value;
  setup.dataDir = dir;
  setup.chainFile = std::string(dir) + "/chain.TESTNET.json";
  setup.rpc = "127.0.0.1:0";
  s->node = std::make_shared<Node>(std::move(setup));

  auto listening = std::make_shared<std::promise<int>>();
  std::future<int> port = listening->get_future();
  HTTPServerOptions options;
  options.headerTimeout = std::chrono::milliseconds(500);
  options.requestTimeout = std::chrono::milliseconds(1000);
  options.writeTimeout = std::chrono::milliseconds(1000);
  options.onListening = [listening](int p) { listening->set_value(p); };
  std::thread([s, options] {
    Error err = rpcServer(*s->node, s->stop, options);
    require(false, "the HTTP server stopped serving", err.message());
  }).detach();
  s->port = port.get();
  return s;
}

std::string withPort(std::string_view raw, int port) {
  static constexpr std::string_view kMark = "@PORT@";
  std::string out;
  const std::string p = std::to_string(port);
  size_t at = 0;
  for (;;) {
    size_t hit = raw.find(kMark, at);
    if (hit == std::string_view::npos) break;
    out.append(raw.substr(at, hit - at));
    out.append(p);
    at = hit + kMark.size();
  }
  out.append(raw.substr(at));
  return out;
}

// Header blocks in the input: no request can begin but after one ended, so more answers
// than this (or than one, for an input without any) answer something twice.
size_t headerBlocks(std::string_view request) {
  size_t n = 0;
  for (size_t at = request.find("\r\n\r\n"); at != std::string_view::npos; at = request.find("\r\n\r\n", at + 4)) ++n;
  return n;
}

// The final status lines in the reply (a line of its own starting "HTTP/1.1 NNN ", NNN not
// 1xx), and whether any answer's header names one field twice where once is all HTTP
// allows.
struct Answers {
  size_t count = 0;
  bool repeatedField = false;
};
Answers answersIn(std::string_view reply) {
  Answers a;
  for (size_t at = 0; at + 13 <= reply.size(); ++at) {
    if ((at != 0 && reply[at - 1] != '\n') || reply.compare(at, 9, "HTTP/1.1 ") != 0) continue;
    bool status = reply[at + 12] == ' ';
    for (size_t d = 9; d < 12; ++d) status = status && reply[at + d] >= '0' && reply[at + d] <= '9';
    // An interim "100 Continue" comes before the one answer of its request.
    if (!status || reply[at + 9] == '1') continue;
    ++a.count;
    const size_t end = reply.find("\r\n\r\n", at);
    const std::string_view head = reply.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    for (std::string_view field : {"\r\nConnection:", "\r\nContent-Length:", "\r\nContent-Type:"}) {
      const size_t first = head.find(field);
      if (first != std::string_view::npos && head.find(field, first + 1) != std::string_view::npos)
        a.repeatedField = true;
    }
  }
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server* server = startServer();
  const std::string request = withPort(std::string_view(reinterpret_cast<const char*>(data), size), server->port);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  require(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "connect to the server failed");

  // The server may answer and close before all bytes are written: a failed write ends it.
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + kCloseDeadline;
  bool closed = false;
  bool cut = false;  // the reply was longer than what is kept of it
  while (!closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;  // end of stream or reset: either way the server ended it
    } else if (reply.size() < 65536) {
      reply.append(buf, static_cast<size_t>(n));
    } else {
      cut = true;
    }
  }
  ::close(fd);
  // For looking at what the server answers a given input: KESTREL_FUZZ_SHOW_REPLY=1.
  static const bool show = ::getenv("KESTREL_FUZZ_SHOW_REPLY") != nullptr;
  if (show) std::fprintf(stderr, "---- reply (%zu bytes)\n%s\n", reply.size(), reply.c_str());
  require(closed, "the server kept the connection open past every timeout", request);
  if (!reply.empty()) require(reply.rfind("HTTP/1.", 0) == 0, "the reply is not HTTP", reply);
  // One request in, at most one answer out, and no header field of an answer twice.
  const Answers answers = answersIn(reply);
  if (!cut) require(answers.count <= std::max<size_t>(1, headerBlocks(request)), "more answers than requests", reply);
  require(!answers.repeatedField, "an answer names a header field twice", reply);
  return 0;
}

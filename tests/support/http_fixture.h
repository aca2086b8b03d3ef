// Test helpers for the control API: nodes filled from the long-chain fixture, a server
// running rpcServer on a free loopback port, and a raw HTTP/1.1 client that shows the
// exact bytes of a reply. Header-only; used by several test units.
#pragma once

#include <arpa/inet.h>
#include <strings.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consensus/codec.h"
#include "consensus/json.h"
#include "consensus/chain.h"
#include "consensus/pow.h"
#include "consensus/wallet.h"
#include "store/wallet_file.h"
#include "store/file.h"
#include "network/node.h"
#include "network/rpc.h"
#include "network/stop.h"

namespace kestrel::testing {

inline std::string fixtureDir() { return std::string(KESTREL_FIXTURES_DIR) + "/chain-30000"; }

// The first `n` blocks of the fixture chain (the whole file is read once per process).
inline std::vector<BlockPtr> fixtureBlocks(size_t n) {
  static std::vector<BlockPtr> all = [] {
    std::vector<BlockPtr> blocks;
    Result<std::string> text = readFile(fixtureDir() + "/chain.TESTNET.json");
    EXPECT_FALSE(text.err) << text.err.message();
    Result<json::Value> v = json::parse(text.value);
    EXPECT_FALSE(v.err) << v.err.message();
    for (const auto& [key, member] : v.value.members) {
      if (key != "blocks") continue;
      // Only the first blocks are ever needed by these tests.
      for (size_t i = 0; i < member.items.size() && i < 200; ++i) {
        auto b = std::make_shared<Block>();
        Error err = decodeValue(member.items[i], *b);
        EXPECT_FALSE(err) << err.message();
        blocks.push_back(b);
      }
    }
    return blocks;
  }();
  EXPECT_LE(n, all.size());
  return std::vector<BlockPtr>(all.begin(), all.begin() + static_cast<long>(std::min(n, all.size())));
}

// The miner of every fixture block.
inline WalletFile fixtureWallet() {
  Result<WalletFile> w = loadWallet(fixtureDir() + "/wallet.TESTNET.json");
  EXPECT_FALSE(w.err) << w.err.message();
  return w.value;
}
inline WalletFile fixtureSecondWallet() {
  Result<WalletFile> w = loadWallet(fixtureDir() + "/second.wallet.json");
  EXPECT_FALSE(w.err) << w.err.message();
  return w.value;
}

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An offline-style node filled by hand: the fixture's first `blocks` blocks, the fixture
// miner's wallet, a data directory for the chain file, and the control API on a free port.
inline std::shared_ptr<Node> makeNode(size_t blocks, const std::string& dataDir) {
  auto node = std::make_shared<Node>();
  Result<Chain> chain = replay(fixtureBlocks(blocks), node->now());
  EXPECT_FALSE(chain.err) << chain.err.message();
  node->chain = std::move(chain.value);
  node->wallet = fixtureWallet();
  node->dataDir = dataDir;
  node->chainFile = dataDir + "/chain.TESTNET.json";
  node->rpc = "127.0.0.1:0";
  return node;
}

// rpcServer on its own thread; the destructor closes the stop signal and joins it.
class ServerThread {
 public:
  explicit ServerThread(Node& node, RPCServerOptions options = {}) {
    std::promise<int> listening;
    std::future<int> port = listening.get_future();
    auto once = std::make_shared<std::once_flag>();
    auto promise = std::make_shared<std::promise<int>>(std::move(listening));
    options.onListening = [promise, once](int p) { std::call_once(*once, [&] { promise->set_value(p); }); };
    thread_ = std::thread([this, &node, options, promise, once] {
      result_ = rpcServer(node, stop_, options);
      std::call_once(*once, [&] { promise->set_value(-1); });
      done_ = true;
    });
    port_ = port.get();
  }
  ~ServerThread() { stopAndJoin(); }

  // Closes the stop signal and waits for rpcServer to return; returns its error.
  Error stopAndJoin() {
    stop_.close();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int port() const { return port_; }
  bool done() const { return done_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  StopSignal stop_;
  std::thread thread_;
  int port_ = -1;
  Error result_;
  std::atomic<bool> done_{false};
};

// A plain blocking loopback TCP client.
inline int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes (or the time limit passes); returns what arrived.
inline std::string readUntilClose(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct RawReply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;   // in order, names as sent
  std::string body;
  std::string raw;

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "";
  }
  bool hasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return true;
    return false;
  }
};

// Parses one reply from raw bytes (status line, headers, then the rest as the body).
inline RawReply parseReply(const std::string& raw) {
  RawReply r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  r.statusLine = head.substr(0, lineEnd);
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  return r;
}

// One request on a new connection ("Connection: close" is added); the whole reply.
inline RawReply rawRequest(int port, const std::string& method, const std::string& target,
                           const std::string& body = "", const std::string& extraHeaders = "") {
  int fd = connectLoopback(port);
  if (fd < 0) return RawReply{};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  sendAll(fd, req);
  std::string raw = readUntilClose(fd);
  ::close(fd);
  return parseReply(raw);
}

}  // namespace kestrel::testing

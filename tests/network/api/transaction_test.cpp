// The control API's UTXO listing and transaction intake over real loopback connections,
// served by its routes alone: address checks, the listing following the chain, gossip of
// an accepted transaction, the body limit and the errors of reading a body, and JSON only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/spend.h"
#include "network/api/control_api.h"
#include "network/node/node.h"
#include "network/transport/peer.h"
#include "network/transport/wire.h"
#include "support/base/temp_dir.h"
#include "support/network/api/api_server.h"
#include "support/network/http/http_client.h"
#include "support/network/http/keep_alive.h"
#include "support/store/fixture_wallets.h"

namespace kestrel {
namespace {

using namespace kestrel::test;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ /utxos

TEST(UTXOs, AddressChecksAndListing) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  APIServerThread server(*node);
  const int port = server.port();
  const std::string address = fixtureWallet().Address;
  std::string upper = address;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));

  for (std::string target : {std::string("/utxos"), std::string("/utxos?address="), "/utxos?address=" + upper,
                             "/utxos?address=" + address.substr(1), "/utxos?addr=" + address}) {
    RawReply r = rawRequest(port, "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "invalid address\n") << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }

  RawReply none = rawRequest(port, "GET", "/utxos?address=" + std::string(40, '0'));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  std::string expected = "[";
  for (const AvailableUTXO& u : node->spendable(address)) {
    if (expected.size() > 1) expected += ",";
    expected += encode(u);
  }
  expected += "]\n";
  RawReply mine = rawRequest(port, "GET", "/utxos?address=" + address + "&address=" + std::string(40, '0'));
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, expected);
  EXPECT_EQ(node->spendable(address).size(), 2u);  // the third coinbase is immature

  // Asked again, the listing is the same bytes; once the tip moves it follows the chain.
  EXPECT_EQ(rawRequest(port, "GET", "/utxos?address=" + address).body, expected);
  ASSERT_FALSE(node->receiveBlock(fixtureBlocks(4).at(3)));
  RawReply after = rawRequest(port, "GET", "/utxos?address=" + address);
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body, expected);
  EXPECT_EQ(std::count(after.body.begin(), after.body.end(), '{'), 3) << after.body;
}

// ------------------------------------------------------------ POST /transaction

// A connection that records what is sent to the peer, slowly.
class RecordingConn : public Conn {
 public:
  Result<size_t> read(char*, size_t) override { return size_t{0}; }
  Error writeAll(std::string_view data) override {
    std::this_thread::sleep_for(milliseconds(200));
    std::lock_guard<std::mutex> l(mu);
    written.append(data);
    return Error();
  }
  void setReadDeadline(Deadline) override {}
  void setWriteDeadline(Deadline) override {}
  void close() override {}
  std::string remoteAddr() const override { return "test"; }
  std::string text() {
    std::lock_guard<std::mutex> l(mu);
    return written;
  }

 private:
  std::mutex mu;
  std::string written;
};

Transaction payment(const Node& node, int64_t amount) {
  Result<Transaction> tx =
      makeSpend(node.wallet(), node.spendable(node.wallet().Address), fixtureSecondWallet().Address, amount, 1000);
  EXPECT_FALSE(tx.err) << tx.err.message();
  return tx.value;
}

TEST(Transaction, AcceptedAfterGossipAndAnsweredWithItsID) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  auto conn = std::make_shared<RecordingConn>();
  auto peer = std::make_shared<Peer>(conn, "127.0.0.1:1", "PEER1");
  NodeTestAccess::peers(*node)["PEER1"] = peer;
  APIServerThread server(*node);

  Transaction tx = payment(*node, 125000000);
  // The first complete value counts; the text after it is never read as part of it.
  RawReply r = rawRequest(server.port(), "POST", "/transaction", encode(tx) + "\n{\"kind\": garbage");
  // The line was queued for the peer before the reply; the slow connection does not hold
  // the reply up, and the line arrives whole.
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_TRUE(peer->drain(std::chrono::seconds(10)));
  const std::string sent = conn->text();
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"status\":\"accepted to testnet mempool\",\"transaction_id\":\"" + transactionID(tx) + "\"}\n");
  EXPECT_NE(sent.find("\"kind\":\"tx\""), std::string::npos) << sent;
  EXPECT_NE(sent.find(encode(tx)), std::string::npos);
  EXPECT_EQ(sent.back(), '\n');
  {
    ReaderLock l(NodeTestAccess::mutex(*node));
    EXPECT_EQ(NodeTestAccess::mempool(*node).transactions().count(transactionID(tx)), 1u);
  }

  // The same transfer again: the mempool's refusal, and nothing more is gossiped.
  RawReply again = rawRequest(server.port(), "POST", "/transaction", encode(tx));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "transaction already in mempool\n");
  EXPECT_EQ(again.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(conn->text(), sent);
}

TEST(Transaction, BodyLimitAndReaderErrors) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  APIServerThread server(*node);
  const int port = server.port();
  const std::string valid = encode(payment(*node, 1000));

  struct Case {
    std::string name, body;
    int status;
    std::string reply;  // exact body; empty: only the status is checked
  } cases[] = {
      {"value not ending within 64 KiB", "{\"kind\":\"" + std::string(70000, 'a') + "\"}", 400,
       "http: request body too large\n"},
      {"list not ending within 64 KiB", "[" + std::string(70000, ' '), 400, "http: request body too large\n"},
      {"short unfinished value", "{\"kind\":\"transfer\"", 400, "json: unexpected end of JSON input\n"},
      {"empty body", "", 400, "json: unexpected end of JSON input\n"},
      {"syntax error", "}", 400, ""},
      {"wrong shape", "[1,2,3]", 400, ""},
      {"no inputs", "{\"kind\":\"transfer\",\"inputs\":[],\"outputs\":[]}", 400, ""},
  };
  for (const auto& c : cases) {
    RawReply r = rawRequest(port, "POST", "/transaction", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw.substr(0, 300);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
  }
  // At the byte: a value ending with byte 65,536 is read (and refused for its shape), one
  // ending a byte later is past the limit.
  for (size_t size : {65536, 65537}) {
    RawReply r = rawRequest(port, "POST", "/transaction", "[" + std::string(size - 2, ' ') + "]");
    EXPECT_EQ(r.status, 400) << size;
    EXPECT_EQ(r.body == "http: request body too large\n", size == 65537) << size << ": " << r.body;
  }
  {
    ReaderLock l(NodeTestAccess::mutex(*node));
    EXPECT_TRUE(NodeTestAccess::mempool(*node).empty());
  }

  // A value that ends within the limit counts although the body goes on far beyond it.
  RawReply big = rawRequest(port, "POST", "/transaction", valid + std::string(200000, 'x'));
  EXPECT_EQ(big.status, 200) << big.raw.substr(0, 300);
  // The same, chunked, for a payment from the other mature output.
  Result<Transaction> other = makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(1)},
                                        fixtureSecondWallet().Address, 2000, 1000);
  ASSERT_FALSE(other.err) << other.err.message();
  const std::string second = encode(other.value);
  std::string chunked = "POST /transaction HTTP/1.1\r\n" + hostHeader(port) +
                        "Content-Type: application/json\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", second.size());
  chunked += size + second + "\r\n0\r\n\r\n";
  int fd = connectLoopback(port);
  sendAll(fd, chunked);
  RawReply c = parseReply(readUntilClose(fd));
  ::close(fd);
  EXPECT_EQ(c.status, 200) << c.raw;
}

// A cross-site page can POST text/plain or a form without asking first; only a JSON body
// reaches the transaction route, and nothing else is admitted.
TEST(Transaction, MustBeSentAsJSON) {
  TempDir dir;
  auto node = makeNode(3, dir.path());
  APIServerThread server(*node);
  const int port = server.port();
  Result<Transaction> spend = makeSpend(node->wallet(), {node->spendable(node->wallet().Address).at(0)},
                                        fixtureSecondWallet().Address, 1000, 1000);
  ASSERT_FALSE(spend.err) << spend.err.message();
  const std::string tx = encode(spend.value);
  for (const std::string type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                                 "application/jsonx", "text/json"}) {
    RawReply r = rawRequest(port, "POST", "/transaction", tx, "Content-Type: " + type + "\r\n");
    EXPECT_EQ(r.status, 415) << type;
    EXPECT_EQ(r.body, "http: content type must be application/json\n") << type;
  }
  RawReply untyped = sendRaw(port, "POST /transaction HTTP/1.1\r\n" + hostHeader(port) + "Connection: close\r\n" +
                                       "Content-Length: " + std::to_string(tx.size()) + "\r\n\r\n" + tx);
  EXPECT_EQ(untyped.status, 415);
  {
    ReaderLock l(NodeTestAccess::mutex(*node));
    EXPECT_TRUE(NodeTestAccess::mempool(*node).empty());
  }
  // The media type is read without case and with parameters.
  RawReply typed = rawRequest(port, "POST", "/transaction", tx, "Content-Type: Application/JSON; charset=utf-8\r\n");
  EXPECT_EQ(typed.status, 200) << typed.raw;
}

// Limits far beyond anything a test waits for, so that "at once" can be told apart from
// "at a limit" on a loaded machine.
HTTPServerOptions longTimeouts() {
  HTTPServerOptions o;
  o.headerTimeout = milliseconds(60000);
  o.requestTimeout = milliseconds(60000);
  o.writeTimeout = milliseconds(60000);
  return o;
}

TEST(Transaction, PostWithoutLengthHasAnEmptyBody) {
  TempDir dir;
  auto node = makeNode(0, dir.path());
  APIServerThread server(*node, longTimeouts());
  int fd = connectLoopback(server.port());
  sendAll(fd, "POST /transaction HTTP/1.1\r\n" + hostHeader(server.port()) +
                  "Content-Type: application/json\r\nConnection: close\r\n\r\n");
  // Answered at once, not after the whole-request limit.
  auto start = Clock::now();
  RawReply r = parseReply(readUntilClose(fd, milliseconds(60000)));
  EXPECT_LT(Clock::now() - start, milliseconds(20000));
  ::close(fd);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "json: unexpected end of JSON input\n");
}

}  // namespace
}  // namespace kestrel

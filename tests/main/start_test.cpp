// The start command: its checks in process, and whole nodes run as separate program
// processes on loopback ports, driven through the status and send commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "consensus/amount.h"
#include "consensus/chain.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "main/browser.h"
#include "main/commands.h"
#include "pgp/identity.h"
#include "support/main/console.h"
#include "support/pgp/gpg_home.h"
#include "support/network/p2p/net_nodes.h"
#include "support/main/built_program.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::AgentStopper;
using test::exitedWith;
using test::freeEndpoint;
using test::Program;
using test::TempDir;
using test::waitUntil;

// The status object of a running node through the status command, or null on failure.
json::Value statusOf(const std::string& dir, const std::string& rpc) {
  Program p(dir, {"status", "--rpc", rpc});
  if (!exitedWith(p.wait(), 0)) return {};
  auto v = json::parse(p.out());
  return v.ok() ? v.value : json::Value{};
}

const json::Value* member(const json::Value& v, const std::string& key) {
  for (const auto& [k, m] : v.members)
    if (k == key) return &m;
  return nullptr;
}
std::string text(const json::Value& v, const std::string& key) {
  const json::Value* m = member(v, key);
  return m ? m->text : "";
}

// Whether the chain file in dataDir holds a transaction with that ID.
bool chainHolds(const std::string& dataDir, const std::string& txid) {
  std::string network;
  std::vector<BlockPtr> blocks;
  if (decodeChainFile(test::readAll(dataDir + "/chain.TESTNET.json"), network, blocks)) return false;
  for (const auto& b : blocks)
    for (const auto& tx : b->Transactions.value_or(std::vector<Transaction>{}))
      if (transactionID(tx) == txid) return true;
  return false;
}

// Whether something listens on the TCP port of a loopback endpoint, read from the kernel's
// socket table (without connecting, which the node would take for a peer).
bool listening(const std::string& endpoint) {
  const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  std::istringstream table(test::readAll("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

TEST(StartCommand, AnIntervalBelowOneSecondIsRefusedBeforeAnythingIsCreated) {
  TempDir tmp;
  StartOptions o;
  o.data = tmp / "never";
  o.listen = freeEndpoint();
  o.rpc = freeEndpoint();
  o.interval = 999ms;
  Error err = cmdStart(test::StringConsole(), o);
  EXPECT_EQ(err.message(), "mining interval must be >=1 second");
  EXPECT_FALSE(std::filesystem::exists(o.data));
  o.interval = std::chrono::nanoseconds(-1);
  EXPECT_EQ(cmdStart(test::StringConsole(), o).message(), "mining interval must be >=1 second");
}

TEST(StartCommand, APeerEndpointWithoutAPortFrom1To65535IsRefusedBeforeAnythingIsCreated) {
  TempDir tmp;
  struct Case {
    std::string peer;  // the --peer value
    std::string bad;   // the endpoint the error names
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:70000", "127.0.0.1:70000"},
      {"[::1]:65536", "[::1]:65536"},
      {"127.0.0.1", "127.0.0.1"},    // no port
      {"127.0.0.1:", "127.0.0.1:"},  // an empty port
      {"::1", "::1"},                // IPv6 without brackets: no port
      {"127.0.0.1:p2p", "127.0.0.1:p2p"},
      {"127.0.0.1:-1", "127.0.0.1:-1"},
      {"127.0.0.1:18444, 127.0.0.1:99999 ", "127.0.0.1:99999"},  // the bad piece, trimmed
  };
  for (const Case& c : cases) {
    StartOptions o;
    o.data = tmp / "never";
    o.listen = freeEndpoint();
    o.rpc = freeEndpoint();
    o.peer = c.peer;
    o.interval = 1s;
    Error err = cmdStart(test::StringConsole(), o);
    ASSERT_TRUE(err) << c.peer;
    EXPECT_EQ(err.message(), "invalid --peer endpoint \"" + c.bad + "\": want HOST:PORT with a port from 1 to 65535")
        << c.peer;
    EXPECT_TRUE(err.is(ErrorCode::kInvalid)) << c.peer;
    EXPECT_FALSE(std::filesystem::exists(o.data)) << c.peer;
  }

  // Good endpoints pass on to the next step, which here fails on a data directory that is
  // a file.
  const std::string file = tmp / "file";
  test::writeAll(file, "x");
  for (const std::string peer :
       {"127.0.0.1:18444", "[::1]:1", "localhost:65535", " 127.0.0.1:18444 ,\t[::1]:18446 ", ""}) {
    StartOptions o;
    o.data = file;
    o.listen = freeEndpoint();
    o.rpc = freeEndpoint();
    o.peer = peer;
    o.interval = 1s;
    Error err = cmdStart(test::StringConsole(), o);
    ASSERT_TRUE(err) << peer;
    EXPECT_EQ(err.message().find("--peer"), std::string::npos) << peer << ": " << err.message();
  }
}

TEST(StartCommand, TwoNodeProcessesAuthenticateMineAndConfirmAPayment) {
  TempDir tmp;
  const std::string d1 = tmp / "n1", d2 = tmp / "n2";
  AgentStopper agents({d1, d2});
  const std::string p2p1 = freeEndpoint(), rpc1 = freeEndpoint(), p2p2 = freeEndpoint(), rpc2 = freeEndpoint();
  Program n1(tmp.path(), {"start", "--data", d1, "--listen", p2p1, "--rpc", rpc1, "--mine", "--interval", "1s"});
  // Two chains that each locked blocks of their own (three deep) never merge, so the
  // second node must take the first one's chain before it has mined three blocks itself.
  // It starts once the first node serves and listens, so that its first dial finds it,
  // and it mines at a slow cadence: its third block would come 30 s after its start,
  // far beyond a handshake even on a busy machine, while the first node's blocks (one a
  // second) carry the payment.
  ASSERT_TRUE(waitUntil([&] { return !text(statusOf(tmp.path(), rpc1), "wallet").empty() && listening(p2p1); }, 120s))
      << n1.err();
  Program n2(tmp.path(),
             {"start", "--data", d2, "--listen", p2p2, "--rpc", rpc2, "--peer", p2p1, "--mine", "--interval", "10s"});

  // Mutual authentication, seen through the status command.
  json::Value s1, s2;
  ASSERT_TRUE(waitUntil(
      [&] {
        s1 = statusOf(tmp.path(), rpc1);
        s2 = statusOf(tmp.path(), rpc2);
        auto count = [](const json::Value& s) {
          const json::Value* c = member(s, "pgp_peer_count");
          return c ? c->text : "";
        };
        return count(s1) == "1" && count(s2) == "1";
      },
      120s))
      << n1.err() << n2.err();
  ASSERT_EQ(member(s1, "authenticated_peers")->items.at(0).text, text(s2, "pgp_node_fingerprint"));
  ASSERT_EQ(member(s2, "authenticated_peers")->items.at(0).text, text(s1, "pgp_node_fingerprint"));
  const std::string to = text(s2, "wallet");

  // The first node pays the second once it has mined something spendable.
  std::string txid, lastSend;
  ASSERT_TRUE(waitUntil(
      [&] {
        auto spendable = parseAmount(text(statusOf(tmp.path(), rpc1), "wallet_spendable_KRL"));
        if (spendable.err || spendable.value < 130000000) return false;
        Program send(tmp.path(), {"send", "--data", d1, "--rpc", rpc1, "--to", to, "--amount", "1.25"});
        const bool sent = exitedWith(send.wait(), 0);
        lastSend = send.out() + send.err();
        if (!sent) return false;
        const std::string prefix = "TESTNET transaction submitted: ";
        std::string out = send.out();
        if (out.rfind(prefix, 0) != 0) return false;
        txid = out.substr(prefix.size(), 64);
        return true;
      },
      120s))
      << "last send: " << lastSend << "\n"
      << n1.err();

  // Confirmed in both chains, and both nodes on one tip at one moment.
  ASSERT_TRUE(waitUntil([&] { return chainHolds(d1, txid) && chainHolds(d2, txid); }, 120s)) << n1.err() << n2.err();
  ASSERT_TRUE(waitUntil(
      [&] {
        std::string t1 = text(statusOf(tmp.path(), rpc1), "chain_tip");
        std::string t2 = text(statusOf(tmp.path(), rpc2), "chain_tip");
        return !t1.empty() && t1 == t2;
      },
      120s))
      << n1.err() << n2.err();

  n1.signal(SIGTERM);
  n2.signal(SIGTERM);
  auto w1 = n1.wait(), w2 = n2.wait();
  EXPECT_TRUE(exitedWith(w1, 0)) << n1.err();
  EXPECT_TRUE(exitedWith(w2, 0)) << n2.err();
  EXPECT_NE(n1.err().find("Kestrel TESTNET ready. 1:1 PoW engine alternation, 15s intended cadence. Ctrl+C to exit."),
            std::string::npos)
      << n1.err();
  EXPECT_NE(n2.err().find("PGP-authenticated peer " + p2p1 + " identity "), std::string::npos) << n2.err();
  EXPECT_NE(test::readAll(d2 + "/peer-pins.json").find(p2p1), std::string::npos);
  // A stopped node leaves no gpg-agent behind for its home (one that is still going
  // away is waited for).
  EXPECT_TRUE(kestrel::test::agentsUnder(tmp.path()).empty());
}

TEST(StartCommand, AnInterruptEndsWithStatusZeroAndEachListedPeerGetsOneDialler) {
  TempDir tmp;
  const std::string d = tmp / "n";
  AgentStopper agents({d});
  const std::string a = freeEndpoint(), b = freeEndpoint();  // nothing listens there
  // Started the way a shell starts a background job: with interrupts ignored.
  auto old = signal(SIGINT, SIG_IGN);
  Program n(tmp.path(), {"start", "--data", d, "--listen", freeEndpoint(), "--rpc", freeEndpoint(), "--quiet", "--peer",
                         " " + a + " ,\t" + b + " "});
  signal(SIGINT, old);
  ASSERT_TRUE(waitUntil([&] {
    std::string e = n.err();
    return e.find("waiting for bootstrap peer " + a + ": ") != std::string::npos &&
           e.find("waiting for bootstrap peer " + b + ": ") != std::string::npos;
  })) << n.err();
  n.signal(SIGINT);
  EXPECT_TRUE(exitedWith(n.wait(), 0)) << n.err();
  // Every dial line names one of the two endpoints exactly.
  std::istringstream lines(n.err());
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("waiting for bootstrap peer ");
    if (at == std::string::npos) continue;
    std::string rest = line.substr(at + 27);
    EXPECT_TRUE(rest.rfind(a + ": ", 0) == 0 || rest.rfind(b + ": ", 0) == 0) << line;
  }
  // A warning, so shown under --quiet too, and once while the reason stays the same.
  const std::string first = "waiting for bootstrap peer " + a + ": ";
  EXPECT_EQ(n.err().find(first), n.err().rfind(first)) << n.err();
  EXPECT_EQ(n.err().find("ERROR"), std::string::npos) << n.err();
}

// A peer list with an empty item, or more endpoints than are dialled, stops the start
// before anything is opened.
TEST(StartCommand, APeerListWithAnEmptyItemOrTooManyPeersIsRefused) {
  TempDir tmp;
  std::string many;
  for (int i = 1; i <= 33; ++i) many += (i > 1 ? "," : "") + std::string("127.0.0.1:") + std::to_string(20000 + i);
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:1,,127.0.0.1:2", "an empty endpoint between commas"},
      {"127.0.0.1:1, ,127.0.0.1:2", "an empty endpoint between commas"},
      {"127.0.0.1:1,", "an empty endpoint between commas"},
      {many, "33 bootstrap peers: at most 32 are dialled"},
  };
  for (const auto& [list, why] : cases) {
    Program n(tmp.path(),
              {"start", "--data", tmp / "d", "--listen", freeEndpoint(), "--rpc", freeEndpoint(), "--peer", list});
    EXPECT_TRUE(exitedWith(n.wait(), 1)) << n.err();
    EXPECT_EQ(n.err(), "ERROR: invalid --peer \"" + list + "\": " + why + "\n") << n.err();
    EXPECT_FALSE(std::filesystem::exists(tmp / "d")) << "nothing was created";
  }
}

TEST(StartCommand, ServerFailuresEndTheCommandWithTheirError) {
  TempDir tmp;
  AgentStopper agents({tmp / "a", tmp / "b", tmp / "c"});
  // The P2P endpoint is taken.
  auto taken = TCPListener::listen("127.0.0.1:0");
  ASSERT_FALSE(taken.err);
  const std::string busy = taken.value->addr();
  {
    Program n(tmp.path(), {"start", "--data", tmp / "a", "--listen", busy, "--rpc", freeEndpoint()});
    EXPECT_TRUE(exitedWith(n.wait(), 1)) << n.err();
    EXPECT_NE(n.err().find("ERROR: listen tcp " + busy + ": bind: Address already in use\n"), std::string::npos)
        << n.err();
  }
  // The control API is asked for a non-loopback address: refused after the ready line.
  {
    Program n(tmp.path(), {"start", "--data", tmp / "b", "--listen", freeEndpoint(), "--rpc", "0.0.0.0:1"});
    EXPECT_TRUE(exitedWith(n.wait(), 1)) << n.err();
    std::string e = n.err();
    auto ready = e.find("Kestrel TESTNET ready.");
    auto error = e.find("ERROR: HTTP control API MUST bind to loopback only\n");
    EXPECT_NE(ready, std::string::npos) << e;
    EXPECT_NE(error, std::string::npos) << e;
    EXPECT_LT(ready, error);
  }
  // A damaged wallet stops the start before any task.
  {
    std::filesystem::create_directories(tmp / "c");
    test::writeAll(tmp / "c/wallet.TESTNET.json", "{}");
    Program n(tmp.path(), {"start", "--data", tmp / "c", "--listen", freeEndpoint(), "--rpc", freeEndpoint()});
    EXPECT_TRUE(exitedWith(n.wait(), 1)) << n.err();
    EXPECT_EQ(n.err().find("ready"), std::string::npos) << n.err();
  }
}

TEST(Browser, TheOpenerGetsTheAddressAndFailuresAreIgnored) {
  TempDir tmp;
  const std::string got = tmp / "got";
  test::writeAll(tmp / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + got + "'\n");
  chmod((tmp / "xdg-open").c_str(), 0700);
  {
    kestrel::test::ScopedEnv path("PATH", tmp.path().c_str());
    openBrowser("http://127.0.0.1:18445/");
  }
  EXPECT_EQ(test::readAll(got), "http://127.0.0.1:18445/|");
  // No opener at all: nothing happens, nothing fails.
  kestrel::test::ScopedEnv path("PATH", (tmp / "empty").c_str());
  openBrowser("http://127.0.0.1:18445/");
}

}  // namespace
}  // namespace kestrel

// The error texts of the commands that say what to try: words left after the flags,
// transport failures of status, a bootstrap peer that is no P2P port, an RPC value written
// as a URL, and the damaged files of a data directory named.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "consensus/json.h"
#include "main/commands.h"
#include "main/rpc_client.h"
#include "main/run.h"
#include "network/api/control_api.h"
#include "network/node/init.h"
#include "support/main/console.h"
#include "support/pgp/gpg_home.h"
#include "support/main/rpc_server_fixture.h"
#include "support/base/reserved_ports.h"
#include "support/main/built_program.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

using test::TempDir;

// A loopback TCP server that accepts each connection, reads what arrives and closes it
// without a word: how a P2P port treats an HTTP request.
class SilentCloser {
 public:
  // The address asks for no port, so bind takes a free one and getsockname reads it back into
  // port_. The socket is listening before the constructor returns, so a client can connect even if
  // the thread has not run yet.
  SilentCloser() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once fd_ and port_ are set, because the thread uses fd_ at once.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit brings an idle loop back to its test of stop_, so the destructor does
        // not hang in a wait for a connection that never comes.
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        pollfd r{c, POLLIN, 0};
        char buf[4096];
        // Waits up to five seconds for the client to speak and reads its request before closing.
        // Closing with unread bytes could reset the connection, and the client would then report a
        // reset instead of an empty reply. The bytes and the result of read do not matter.
        if (::poll(&r, 1, 5000) == 1 && ::read(c, buf, sizeof buf) < 0) {
        }
        ::close(c);
      }
    });
  }
  // The thread is joined before the listening socket is closed, so it never polls or accepts on a
  // closed descriptor. With a silent client connected, the join can take about five seconds.
  ~SilentCloser() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Written by the thread that destroys the object and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A word left after the flags ends the program with the error before it does anything:
// no data directory or wallet made, no node started, no block mined.
TEST(StrayArguments, RefusedByTheProgramBeforeAnythingIsDone) {
  // The working directory is separate from the one given for logs, because the test ends by
  // requiring it to be empty.
  TempDir logs, work;
  // In the first case -mine is a switch and does not take the word after it, so "false" is left
  // over and gets named even though valid flags follow. In the other two the stray word stands
  // first or last.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"start", "--data", "Z", "-mine", "false", "--listen", "127.0.0.1:38474", "--rpc", "127.0.0.1:38475"},
       "ERROR: unexpected argument \"false\": write switches as -mine=false\n"},
      {{"mine", "Mx", "--blocks", "2"},
       "ERROR: unexpected argument \"Mx\": mine takes flags only, each value right after its flag (--name value or "
       "--name=value); see Kestrel-Core help mine\n"},
      {{"validate", "--data", "M", "extra"},
       "ERROR: unexpected argument \"extra\": validate takes flags only, each value right after its flag (--name "
       "value or --name=value); see Kestrel-Core help validate\n"},
  };
  for (const auto& [args, error] : cases) {
    // The data directories Z and M are relative names, so one created by mistake would show up in
    // the working directory.
    test::Program p(logs.path(), args, false, work.path());
    ASSERT_TRUE(test::exitedWith(p.wait(), 1)) << args[0] << ": " << p.err();
    EXPECT_EQ(p.err(), error);
    EXPECT_EQ(p.out(), "");
    EXPECT_TRUE(std::filesystem::is_empty(work.path())) << args[0] << " left something in its working directory";
  }
}

TEST(Hints, StatusTransportFailuresSayWhatToTry) {
  SilentCloser p2pLike;
  // A reserved port with no listener behind it, so a connection to it is refused.
  const std::string nobody = "127.0.0.1:" + std::to_string(test::reservePort());
  struct Case {
    std::string rpc;
    std::vector<std::string> wanted;  // every one of these is in the message
  } cases[] = {
      {nobody,
       {"Get \"http://" + nobody + "/status\": ", "Couldn't connect to server",
        "is the node running at " + nobody + "?"}},
      {p2pLike.endpoint(),
       {"Empty reply from server", "looks like a node's P2P port (--listen)", "give --rpc the node's --rpc endpoint"}},
      {"https://" + nobody,
       {"--rpc \"https://" + nobody +
        "\": the control API is plain HTTP at HOST:PORT; give "
        "--rpc HOST:PORT (such as 127.0.0.1:18445) or http://HOST:PORT, not another URL"}},
      {"http://" + nobody + "/status", {"give --rpc HOST:PORT"}},
      {"127.0.0.1", {"Couldn't connect to server", "is the node running at 127.0.0.1?"}},
  };
  // The last case gives no port, so HTTP's default port 80 applies, and its expected text needs
  // nothing to be listening there on loopback.
  for (const Case& c : cases) {
    test::StringConsole console;
    Error e = cmdStatus(console, c.rpc);
    EXPECT_EQ(console.out.str(), "");
    ASSERT_TRUE(e) << c.rpc;
    for (const std::string& w : c.wanted) EXPECT_NE(e.message().find(w), std::string::npos) << e.message();
    // No node answered in these cases, so the message must not read as if one had rejected the
    // request.
    EXPECT_EQ(e.message().find("RPC rejected"), std::string::npos);
  }
}

TEST(Hints, ABootstrapPeerThatGivesNoTLSAnswerIsNamedAsPerhapsNotAP2PPort) {
  TempDir tmp;
  const std::string data = tmp / "n";
  // Locals are destroyed in reverse order: the node goes first, then the peer it talks to, then
  // this object, and the directory last.
  test::AgentStopper agents({data});
  SilentCloser notP2P;
  const std::string listen = "127.0.0.1:" + std::to_string(test::reservePort());
  const std::string rpc = "127.0.0.1:" + std::to_string(test::reservePort());
  test::Program node(tmp.path(),
                     {"start", "--data", data, "--listen", listen, "--rpc", rpc, "--peer", notP2P.endpoint()});
  // SilentCloser reads the node's opening TLS bytes and closes, which the node sees as EOF. The
  // message must add the hint about mixed-up endpoints to that bare EOF.
  const std::string wanted = "waiting for bootstrap peer " + notP2P.endpoint() + ": EOF (no TLS answer from " +
                             notP2P.endpoint() +
                             ": is it a node's P2P --listen endpoint, not its HTTP --rpc endpoint?)";
  EXPECT_TRUE(test::waitUntil([&] { return node.err().find(wanted) != std::string::npos; }, std::chrono::seconds(120)))
      << node.err();
  // The node is still waiting for its peer here, so this also checks that an interrupt during that
  // wait ends it with status 0.
  node.signal(SIGINT);
  EXPECT_TRUE(test::exitedWith(node.wait(), 0)) << node.err();
}

TEST(Hints, AnRPCValueWrittenAsAURLReachesTheNode) {
  // The three accepted spellings give one base URL without a trailing slash, so a path such as
  // /status can be appended to it.
  EXPECT_EQ(rpcBaseURL("127.0.0.1:18445").value, "http://127.0.0.1:18445");
  EXPECT_EQ(rpcBaseURL("http://127.0.0.1:18445").value, "http://127.0.0.1:18445");
  EXPECT_EQ(rpcBaseURL("http://127.0.0.1:18445/").value, "http://127.0.0.1:18445");
  // Another scheme or a path is refused as invalid, not trimmed into something usable.
  for (const char* other : {"https://127.0.0.1:18445", "http://127.0.0.1:18445/status", "ftp://x:1"})
    EXPECT_TRUE(rpcBaseURL(other).err.is(ErrorCode::kInvalid)) << other;

  TempDir dir;
  auto node = test::makeNode(2, dir.path());
  // Declared after the node it serves, so it is destroyed before that node.
  test::ServerThread server(*node);
  ASSERT_GT(server.port(), 0);
  for (const std::string& rpc : {server.base(), server.base() + "/"}) {
    test::StringConsole console;
    Error e = cmdStatus(console, rpc);
    const std::string out = console.out.str();
    ASSERT_FALSE(e) << e.message();
    EXPECT_NE(out.find("\"block_height\": 2,"), std::string::npos) << out;
  }
}

TEST(Hints, DamagedFilesOfADataDirectoryAreNamed) {
  // The contents cover two kinds of damage: JSON cut off in the middle, and complete JSON of the
  // wrong shape, such as a number for blocks or an array for the wallet.
  struct Case {
    std::string file, content, advice;
  } cases[] = {
      {"chain.TESTNET.json", "{\"network\":\"kestrel", "the chain file is damaged: move it away"},
      {"chain.TESTNET.json", "{\"blocks\":7}", "the chain file is damaged"},
      {"wallet.TESTNET.json", "{\"type\":\"ed25519\",", "the wallet file is damaged: put back a copy"},
      {"wallet.TESTNET.json", "[]", "the wallet file is damaged"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string path = tmp / c.file;
    test::writeAll(path, c.content);
    Result<std::shared_ptr<Node>> opened = offlineNode(tmp.path(), nullptr);
    ASSERT_TRUE(opened.err) << c.content;
    // The inner error is the reader's own; the outer one wraps it with the path and the advice.
    // The advice in the table is just the beginning of the full text, so the message is compared
    // as a prefix.
    const Error inner = opened.err.inner();
    ASSERT_TRUE(inner) << opened.err.message();
    // The reader's own text stays, after the file's path and before the advice.
    EXPECT_EQ(opened.err.message().rfind(path + ": " + inner.message() + " (" + c.advice, 0), 0u)
        << opened.err.message();
    // Wrapping must keep the code, so that callers who branch on it see the same kind of error.
    EXPECT_EQ(opened.err.code(), inner.code()) << opened.err.message();
    EXPECT_EQ(test::readAll(path), c.content) << "a damaged file is never replaced";
  }
  // So does repair-chain, which reads the chain file without replaying it.
  {
    TempDir dir;
    test::writeAll(dir / "chain.TESTNET.json", "{\"blocks\":[");
    Error e = cmdRepairChain(test::StringConsole(), dir.path());
    EXPECT_EQ(e.message().rfind(dir / "chain.TESTNET.json" + ": " + e.inner().message() + " (the chain file", 0), 0u)
        << e.message();
  }
  // The send command names its wallet file too.
  TempDir tmp;
  test::writeAll(tmp / "wallet.TESTNET.json", "{");
  SendOptions o;
  o.data = tmp.path();
  // The expected error is about the wallet, which shows that the wallet file is read before the
  // command tries this endpoint.
  o.rpc = "127.0.0.1:1";
  o.amount = "1";
  o.fee = "0.00001000";
  Error e = cmdSend(test::StringConsole(), o);
  // Compared as a whole, unlike the prefixes above, so any change to the wallet advice has to be
  // made here too.
  EXPECT_EQ(e.message(), tmp / "wallet.TESTNET.json" +
                             ": json: unexpected end of JSON input (the wallet file is "
                             "damaged: put back a copy of it; moving it away makes a new, empty wallet, and the coins "
                             "of the old one are lost)");
}

}  // namespace
}  // namespace kestrel

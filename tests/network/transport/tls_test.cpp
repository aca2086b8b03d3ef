// The TLS transport on loopback: the ephemeral certificate, the connection's deadlines,
// concurrent use and close, the exporter, the listener and the dialler.

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "network/netbase/host_port.h"
#include "network/transport/dial.h"
#include "network/transport/keepalive.h"
#include "network/transport/tcp_listener.h"
#include "network/transport/tls_config.h"
#include "network/transport/tls_conn.h"
#include "support/base/reserved_ports.h"
#include "support/base/bounded_wait.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using test::freeEndpoint;

// Drives the TLS transport over real loopback sockets and reads its certificate back through
// OpenSSL. The fixture makes a fresh TLSConfig and a listener on a port the kernel picks, then
// connects pairs: one thread accepts and runs the server handshake while the test's thread dials,
// since each handshake needs the other side to answer. Tests about blocked calls publish the
// blocked thread's id, wait until it sleeps, and only then close. The tests outside the fixture
// build their own listeners for refused, silent, plain-HTTP and IPv6 endpoints, and read
// keep-alive options from the raw descriptors.
X509* certOf(const TLSConfig& c) { return SSL_CTX_get0_certificate(c.server); }

TEST(EphemeralTLS, CertificateHasTheFixedShape) {
  auto made = ephemeralTLS();
  ASSERT_FALSE(made.err) << made.err.message();
  X509* x = certOf(*made.value);
  ASSERT_NE(x, nullptr);

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(x)), 0);

  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key), EVP_PKEY_ED25519);
  // X509_verify gives 1 for a match, 0 for a mismatch and a negative number on error, so the
  // result is compared with 1 and not taken as a truth value.
  EXPECT_EQ(X509_verify(x, key), 1) << "self-signed with its own key";

  // The conversion allocates a new BIGNUM, which the test must free; the pointers from the get0
  // calls still belong to the certificate.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 125);
  BN_free(serial);

  // Validity: one hour back, one day ahead.
  time_t now = time(nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  // ASN1_TIME_diff splits the span into whole days and left-over seconds: 25 hours arrive as 1 day
  // and 3600 s, and 86400 + 3600 = 90000 = 25 * 3600.
  EXPECT_EQ(days * 86400 + secs, 25 * 3600);
  ASN1_TIME* nowTime = ASN1_TIME_set(nullptr, now);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), nowTime), 1);
  // The clock is read after the certificate was made, so the gap can exceed an hour slightly; 5 s
  // absorbs that and the rounding to whole seconds.
  EXPECT_NEAR(days * 86400 + secs, 3600, 5);
  ASN1_TIME_free(nowTime);

  // OpenSSL returns all bits set when the extension is absent, so equality proves both that it is
  // there and that it holds this one usage.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  // The flags above leave out purposes OpenSSL has no flag for, so the decoded list is counted as
  // well. It is a copy that the test frees.
  auto* ekus = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(ekus, nullptr);
  EXPECT_EQ(sk_ASN1_OBJECT_num(ekus), 1);
  sk_ASN1_OBJECT_pop_free(ekus, ASN1_OBJECT_free);

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  // An ASN1_STRING need not end in a null byte, so its length is passed explicitly.
  std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                  ASN1_STRING_length(name->d.dNSName));
  EXPECT_EQ(dns, kCertificateDNSName);
  // The size check comes first because size() - 8 would wrap on a shorter name; it also demands
  // something before the suffix.
  EXPECT_TRUE(dns.size() > 8 && dns.compare(dns.size() - 8, 8, ".invalid") == 0);
  GENERAL_NAMES_free(names);

  // Both contexts must refuse anything below TLS 1.3. With SSL_VERIFY_NONE the client's handshake
  // goes on although the certificate is self-signed.
  for (SSL_CTX* ctx : {made.value->server, made.value->client}) {
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  }
}

TEST(EphemeralTLS, EveryCallMakesANewKeyAndSerial) {
  auto a = ephemeralTLS(), b = ephemeralTLS();
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  // EVP_PKEY_eq gives 1 only for equal keys and may be negative when they can't be compared, hence
  // "not 1" here, while ASN1_INTEGER_cmp gives 0 for equal serials.
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(certOf(*a.value)), X509_get0_pubkey(certOf(*b.value))), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(certOf(*a.value)), X509_get0_serialNumber(certOf(*b.value))), 0);
}

// A listener on a free loopback port and connected TLS pairs made through it.
class TLSPair : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests use both members
  // without checking them.
  void SetUp() override {
    auto cfg = ephemeralTLS();
    ASSERT_FALSE(cfg.err);
    tls = cfg.value;
    auto l = TCPListener::listen("127.0.0.1:0");
    ASSERT_FALSE(l.err) << l.err.message();
    listener = std::move(l.value);
  }

  // Dials and accepts; both handshakes complete.
  void connectPair(std::shared_ptr<TLSConn>& client, std::shared_ptr<TLSConn>& server) {
    // The accepting thread writes these two, and they are read only after the join, so they need
    // no lock.
    std::shared_ptr<TLSConn> accepted;
    Error serverErr;
    std::thread t([&] {
      auto fd = listener->accept();
      ASSERT_FALSE(fd.err);
      auto c = TLSConn::make(fd.value, tls->server, TLSConn::Role::Server);
      ASSERT_FALSE(c.err);
      accepted = c.value;
      // The deadline bounds the server's handshake, so the join below returns even when the client
      // gives up halfway.
      accepted->setReadDeadline(std::chrono::steady_clock::now() + 20s);
      serverErr = accepted->handshake();
      // Cleared again so that a test starts with a server whose reads wait without limit.
      accepted->setReadDeadline(std::nullopt);
    });
    auto d = dialTLS(listener->addr(), tls->client, 4s);
    // The join comes before the assertions: returning early from one with the thread still
    // joinable would terminate the process.
    t.join();
    ASSERT_FALSE(d.err) << d.err.message();
    ASSERT_FALSE(serverErr) << serverErr.message();
    client = d.value;
    server = accepted;
  }

  // A read may deliver fewer bytes than asked, so this loops until n have come. An error or an
  // early end of stream records a failure and returns the part received; ADD_FAILURE is used
  // because the fatal ASSERT macros can't be used in a function that returns a value.
  static std::string readExactly(Conn& c, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = c.read(out.data() + got, n - got);
      if (r.err || r.value == 0) {
        ADD_FAILURE() << "read failed: " << r.err.message();
        return out.substr(0, got);
      }
      got += r.value;
    }
    return out;
  }

  // One config serves both roles: its server context for accepted sockets, its client context for
  // dialling.
  std::shared_ptr<TLSConfig> tls;
  std::unique_ptr<TCPListener> listener;
};

// The label the peer sessions export their proof-of-possession key with (p2p/transcript.h).
constexpr const char* kExporterLabel = "EXPORTER-Kestrel-PoP-v0.2";

TEST_F(TLSPair, HandshakeIsTLS13WithOneExporterValueOnBothSides) {
  std::shared_ptr<TLSConn> c, s;
  connectPair(c, s);
  EXPECT_EQ(c->protocolVersion(), TLS1_3_VERSION);
  EXPECT_EQ(s->protocolVersion(), TLS1_3_VERSION);
  // Both ends derive the value from the secrets of their shared handshake, so it matches without
  // being sent. The label is an input too, so another label gives another value.
  auto ec = c->exportKeyingMaterial(kExporterLabel, 32);
  auto es = s->exportKeyingMaterial(kExporterLabel, 32);
  ASSERT_FALSE(ec.err);
  ASSERT_FALSE(es.err);
  EXPECT_EQ(ec.value.size(), 32u);
  EXPECT_EQ(ec.value, es.value);
  EXPECT_NE(c->exportKeyingMaterial("EXPORTER-other", 32).value, ec.value);

  // Another connection has another exporter value.
  std::shared_ptr<TLSConn> c2, s2;
  // The second pair uses the same listener and the same contexts, so only the new handshake can
  // account for the different value.
  connectPair(c2, s2);
  EXPECT_NE(c2->exportKeyingMaterial(kExporterLabel, 32).value, ec.value);

  // Remote addresses: the server sees the client's ephemeral port, the client the listener.
  EXPECT_EQ(c->remoteAddr(), listener->addr());
  // rfind with position 0 can match only at the start, which makes it a prefix test; the client's
  // port is not known in advance.
  EXPECT_EQ(s->remoteAddr().rfind("127.0.0.1:", 0), 0u) << s->remoteAddr();
}

TEST_F(TLSPair, DataFlowsBothWaysAtOnceOnOneConnection) {
  std::shared_ptr<TLSConn> c, s;
  connectPair(c, s);
  // Each side writes 4 MiB while its other thread reads the peer's 4 MiB: a design that
  // blocks inside SSL calls under one lock would deadlock here.
  const size_t n = 4 << 20;
  std::string a(n, 'a'), b(n, 'b');
  // Marks every 4096th byte so that lost or swapped chunks show up. At i = 8192 a gets 2 and b
  // gets 1; the cast keeps the low 8 bits, so a's marks repeat after 256 chunks, or 1 MiB.
  for (size_t i = 0; i < n; i += 4096) a[i] = static_cast<char>(i / 4096), b[i] = static_cast<char>(i / 8192);
  std::string gotAtServer, gotAtClient;
  std::thread w1([&] { EXPECT_FALSE(c->writeAll(a)); });
  std::thread w2([&] { EXPECT_FALSE(s->writeAll(b)); });
  std::thread r1([&] { gotAtServer = readExactly(*s, n); });
  std::thread r2([&] { gotAtClient = readExactly(*c, n); });
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  // Compared as a bool, so a mismatch does not print two 4 MiB strings.
  EXPECT_TRUE(gotAtServer == a);
  EXPECT_TRUE(gotAtClient == b);
}

TEST_F(TLSPair, DeadlinesFailReadsAndWritesWithTimeout) {
  std::shared_ptr<TLSConn> c, s;
  connectPair(c, s);
  char buf[16];
  // The server has written nothing, so only the deadline can end this read.
  c->setReadDeadline(std::chrono::steady_clock::now() + 100ms);
  auto r = c->read(buf, sizeof buf);
  EXPECT_EQ(r.err.message(), "i/o timeout");

  // Nobody reads at the server: the socket buffers fill and the write times out.
  c->setWriteDeadline(std::chrono::steady_clock::now() + 300ms);
  Error w = c->writeAll(std::string(64 << 20, 'x'));
  EXPECT_EQ(w.message(), "i/o timeout");

  // A deadline in the past fails at once; clearing it lets reads wait again.
  s->setReadDeadline(std::chrono::steady_clock::now() - 1s);
  // What c managed to send is still waiting at s, yet the read must report the timeout: an expired
  // deadline wins over data that is ready.
  EXPECT_EQ(s->read(buf, sizeof buf).err.message(), "i/o timeout");
}

TEST_F(TLSPair, CloseFromAnotherThreadEndsABlockedRead) {
  std::shared_ptr<TLSConn> c, s;
  connectPair(c, s);
  std::atomic<bool> returned{false};
  std::atomic<pid_t> reader{0};
  Result<size_t> r;
  std::thread t([&] {
    char buf[16];
    // Published before the read, so the main thread can tell when this very thread has gone to
    // sleep.
    reader = test::currentTid();
    r = c->read(buf, sizeof buf);  // no deadline: only close() can end it
    returned = true;
  });
  EXPECT_TRUE(test::waitUntilBlocked(reader));
  // Shows that the read was still waiting before close(), so its end can be put down to the close.
  EXPECT_FALSE(returned);
  c->close();
  t.join();
  // r is a plain variable written by the reader; the join above makes reading it here free of a
  // race.
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(c->writeAll("x"));
}

TEST_F(TLSPair, PeerCloseIsACleanEndOfStreamAfterTheData) {
  std::shared_ptr<TLSConn> c, s;
  connectPair(c, s);
  ASSERT_FALSE(s->writeAll("last words"));
  s->close();
  EXPECT_EQ(readExactly(*c, 10), "last words");
  char buf[16];
  // No bytes and no error is how a connection reports an orderly end, as distinct from a broken
  // one.
  auto r = c->read(buf, sizeof buf);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, 0u);
}

TEST_F(TLSPair, ATLS12OnlyClientFailsTheHandshake) {
  Error serverErr;
  std::thread t([&] {
    auto fd = listener->accept();
    ASSERT_FALSE(fd.err);
    auto c = TLSConn::make(fd.value, tls->server, TLSConn::Role::Server);
    ASSERT_FALSE(c.err);
    c.value->setReadDeadline(std::chrono::steady_clock::now() + 20s);
    serverErr = c.value->handshake();
  });
  // This context stops at TLS 1.2 while the server's starts at TLS 1.3, so the two share no
  // version.
  SSL_CTX* old = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(old, TLS1_2_VERSION);
  // With verification off, the self-signed certificate can't be the cause of the failure.
  SSL_CTX_set_verify(old, SSL_VERIFY_NONE, nullptr);
  auto d = dialTLS(listener->addr(), old, 4s);
  t.join();
  SSL_CTX_free(old);
  EXPECT_TRUE(d.err);
  EXPECT_TRUE(serverErr);
  EXPECT_NE(serverErr.message().find("unsupported protocol"), std::string::npos) << serverErr.message();
}

TEST(TCPListenerTest, CloseEndsAWaitingAccept) {
  auto l = TCPListener::listen("127.0.0.1:0");
  ASSERT_FALSE(l.err);
  Result<int> r;
  std::atomic<pid_t> acceptor{0};
  std::thread t([&] {
    acceptor = test::currentTid();
    r = l.value->accept();
  });
  EXPECT_TRUE(test::waitUntilBlocked(acceptor));
  l.value->close();
  t.join();
  EXPECT_TRUE(r.err);
  // The closed state lasts: a later accept fails at once instead of waiting.
  EXPECT_TRUE(l.value->accept().err);
}

TEST(TCPListenerTest, AnEndpointInUseIsRefused) {
  auto a = TCPListener::listen("127.0.0.1:0");
  ASSERT_FALSE(a.err);
  // addr() names the port the kernel chose, so this asks for exactly the endpoint the first
  // listener still holds.
  auto b = TCPListener::listen(a.value->addr());
  ASSERT_TRUE(b.err);
  EXPECT_NE(b.err.message().find("Address already in use"), std::string::npos) << b.err.message();
  // An address without a port is refused too.
  EXPECT_TRUE(TCPListener::listen("127.0.0.1").err);
}

// Name resolution would wrap a port above 65535 to another one (99999 is 34463): the
// listener and the dialler refuse it instead.
TEST(TCPListenerTest, PortsAbove65535AreRefusedNotWrapped) {
  // 65536 is the first port out of range and would wrap to 0, which asks for any free port;
  // 4294967297 is 2^32 + 1 and would wrap to 1.
  for (const std::string endpoint : {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:4294967297"}) {
    auto l = TCPListener::listen(endpoint);
    ASSERT_TRUE(l.err) << endpoint << " listened on " << l.value->addr();
    EXPECT_EQ(l.err.message(), "listen tcp " + endpoint + ": invalid port");
    EXPECT_TRUE(l.err.is(ErrorCode::kInvalid));
  }
  auto cfg = ephemeralTLS();
  ASSERT_FALSE(cfg.err);
  auto d = dialTLS("127.0.0.1:99999", cfg.value->client, 4s);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err.message(), "dial tcp 127.0.0.1:99999: invalid port");
}

TEST(DialTLS, RefusedAndSilentEndpointsFail) {
  auto cfg = ephemeralTLS();
  ASSERT_FALSE(cfg.err);
  // Nothing listens.
  auto refused = dialTLS(freeEndpoint(), cfg.value->client, 4s);
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err.message().find("Connection refused"), std::string::npos) << refused.err.message();

  // Something accepts TCP but never speaks TLS: the one limit covers the handshake too.
  auto silent = TCPListener::listen("127.0.0.1:0");
  ASSERT_FALSE(silent.err);
  // The kernel completes the TCP connection from the listener's backlog though accept is never
  // called, so the dial gets as far as the handshake and runs out of time there.
  auto slow = dialTLS(silent.value->addr(), cfg.value->client, 300ms);
  ASSERT_TRUE(slow.err);
  EXPECT_EQ(slow.err.message(), "i/o timeout");
}

TEST(DialTLS, AnEndpointAnsweringPlainHTTPIsNamedAsNotAP2PPort) {
  auto cfg = ephemeralTLS();
  ASSERT_FALSE(cfg.err);
  // A stand-in HTTP server: it reads the client's hello and answers as HTTP would.
  auto http = TCPListener::listen("127.0.0.1:0");
  ASSERT_FALSE(http.err);
  std::thread server([&] {
    auto fd = http.value->accept();
    ASSERT_FALSE(fd.err);
    pollfd p{fd.value, POLLIN, 0};
    char buf[2048];
    // Takes the client's hello off the socket before replying: closing with unread bytes makes TCP
    // send a reset, which can discard the reply. The empty body only consumes the result of read.
    if (::poll(&p, 1, 20000) == 1 && ::read(fd.value, buf, sizeof buf) < 0) {
    }
    const std::string reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::write(fd.value, reply.data(), reply.size()) < 0) {
    }
    ::shutdown(fd.value, SHUT_WR);
    // After the half-close, waits for the client to send something or hang up, so the socket is
    // not closed while the reply is still under way.
    if (::poll(&p, 1, 20000) == 1 && ::read(fd.value, buf, sizeof buf) < 0) {
    }
    ::close(fd.value);
  });
  auto d = dialTLS(http.value->addr(), cfg.value->client, 20s);
  server.join();
  ASSERT_TRUE(d.err);
  // The reply's first bytes stand where a TLS record header belongs, so OpenSSL complains about
  // the version. The error must carry that reason as well as the hint.
  EXPECT_NE(d.err.message().find("wrong version number"), std::string::npos) << d.err.message();
  EXPECT_NE(d.err.message().find("it looks like an HTTP port, such as a node's --rpc endpoint, not a P2P --listen "
                                 "endpoint"),
            std::string::npos)
      << d.err.message();
}

// One connection dialled to the listener, with the TLS handshake completed on both sides.
struct DialledPair {
  Result<std::shared_ptr<TLSConn>> client;
  std::shared_ptr<TLSConn> server;  // null when accepting or its handshake failed
  // The raw descriptor behind the server connection, kept so that a test can query its socket
  // options; -1 until one is accepted.
  int acceptedFd = -1;
};
// Does the fixture's work for tests with their own listener, and also hands out the accepted
// descriptor. The two threads write different members of the pair, and the join precedes the
// return. Unlike connectPair, it leaves the 20 s read deadline on the server's side.
DialledPair dialAndAccept(TCPListener& listener, TLSConfig& cfg) {
  DialledPair pair;
  std::thread t([&] {
    auto fd = listener.accept();
    ASSERT_FALSE(fd.err);
    pair.acceptedFd = fd.value;
    auto server = TLSConn::make(fd.value, cfg.server, TLSConn::Role::Server).value;
    server->setReadDeadline(std::chrono::steady_clock::now() + 20s);
    EXPECT_FALSE(server->handshake());
    pair.server = server;
  });
  pair.client = dialTLS(listener.addr(), cfg.client, 4s);
  t.join();
  return pair;
}

TEST(DialTLS, IPv6LoopbackAddressesAreBracketed) {
  auto l = TCPListener::listen("[::1]:0");
  // A machine without IPv6 loopback skips the test instead of failing it.
  if (l.err) GTEST_SKIP() << "no IPv6 loopback here: " << l.err.message();
  auto cfg = ephemeralTLS();
  ASSERT_FALSE(cfg.err);
  DialledPair pair = dialAndAccept(*l.value, *cfg.value);
  ASSERT_FALSE(pair.client.err) << pair.client.err.message();
  ASSERT_NE(pair.server, nullptr);
  EXPECT_EQ(pair.client.value->remoteAddr(), l.value->addr());
  // The brackets keep the colons of the address apart from the one before the port.
  EXPECT_EQ(pair.server->remoteAddr().rfind("[::1]:", 0), 0u) << pair.server->remoteAddr();
}

// The keep-alive options of a socket: on/off, idle seconds, probe interval, probe count.
std::array<int, 4> keepAliveOf(int fd) {
  std::array<int, 4> v{-1, -1, -1, -1};
  // The order fixes the meaning of each array slot and must match the arrays the tests compare
  // with.
  const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                         {IPPROTO_TCP, TCP_KEEPIDLE},
                                         {IPPROTO_TCP, TCP_KEEPINTVL},
                                         {IPPROTO_TCP, TCP_KEEPCNT}};
  for (size_t i = 0; i < v.size(); ++i) {
    // getsockopt overwrites the length, so it is set afresh for each option.
    socklen_t len = sizeof v[i];
    if (getsockopt(fd, options[i].first, options[i].second, &v[i], &len) != 0) v[i] = -1;
  }
  return v;
}

// The descriptor of this process whose socket's local address is `local` (-1 when none).
int socketBoundTo(const sockaddr_storage& local, socklen_t localLen) {
  // Tries descriptors 0 to 4095; getsockname fails for closed ones and for those that are not
  // sockets, which skips them. A socket with a higher number is not found.
  for (int fd = 0; fd < 4096; ++fd) {
    // Zeroed so that bytes the kernel leaves unset compare equal in the memcmp.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && len == localLen &&
        std::memcmp(&ss, &local, len) == 0)
      return fd;
  }
  return -1;
}

// A vanished peer is noticed by the kernel's probes: both the socket the listener accepts
// and the one the dialler opens have keep-alive on, with the node's times.
TEST(KeepAlive, AcceptedAndDialledSocketsProbeTheirPeer) {
  auto l = TCPListener::listen("127.0.0.1:0");
  ASSERT_FALSE(l.err);
  auto cfg = ephemeralTLS();
  ASSERT_FALSE(cfg.err);
  DialledPair pair = dialAndAccept(*l.value, *cfg.value);
  ASSERT_FALSE(pair.client.err) << pair.client.err.message();
  ASSERT_NE(pair.server, nullptr);
  const int acceptedFd = pair.acceptedFd;

  // On, then 60 s of silence, then 4 probes 15 s apart: a vanished peer is given up after about 60
  // + 4 * 15 = 120 s.
  const std::array<int, 4> want{1, 60, 15, 4};
  EXPECT_EQ(keepAliveOf(acceptedFd), want);
  // The dialler's socket is the one bound to the address the accepted socket sees.
  sockaddr_storage dialler{};
  socklen_t len = sizeof dialler;
  // The accepted socket's peer address is the dialling socket's local address, which gives the
  // search a key without asking the TLSConn for its descriptor.
  ASSERT_EQ(getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&dialler), &len), 0);
  const int dialledFd = socketBoundTo(dialler, len);
  ASSERT_GE(dialledFd, 0);
  EXPECT_EQ(keepAliveOf(dialledFd), want);

  // Other times on any socket.
  EXPECT_FALSE(enableKeepAlive(acceptedFd, KeepAlive{std::chrono::seconds(7), std::chrono::seconds(3), 2}));
  // All three times differ from the earlier ones, so a call that left any of them unchanged would
  // show.
  EXPECT_EQ(keepAliveOf(acceptedFd), (std::array<int, 4>{1, 7, 3, 2}));
  // An invalid descriptor must come back as an error.
  EXPECT_TRUE(enableKeepAlive(-1));
}

}  // namespace
}  // namespace kestrel

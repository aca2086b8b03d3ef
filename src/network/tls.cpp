/*
 * Carries peer traffic over TLS on non-blocking sockets. ephemeralTLS makes the certificate and
 * the two contexts; sockets come from TCPListener::accept or dialTLS, and TLSConn::make wraps
 * them. Handshake, read and write share one loop: try the SSL call under sslMu_, and if it wants
 * the socket, drop the lock, wait in waitReady and try again. Closing sets an atomic flag and
 * signals an eventfd that the waiting polls also watch. Descriptors stay open until the
 * destructors run, so an object must outlive the calls made on it.
 */
#include "network/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace kestrel {

const char* const kCertificateDNSName = "kestrel-node.invalid";

namespace {

using Clock = std::chrono::steady_clock;

// Longest single poll(): deadline changes made while a thread waits take effect within it.
constexpr auto kPollSlice = std::chrono::milliseconds(250);

const char* const kClosedText = "use of closed network connection";
const char* const kTimeoutText = "i/o timeout";

// The OpenSSL error queue of this thread as one text (and the queue emptied).
std::string sslQueueText(const char* fallback) {
  // One failure can queue several errors; they are joined with "; ". Emptying the queue also
  // matters for later calls, because SSL_get_error looks at it and would blame a leftover entry on
  // the wrong call.
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

Error sslFailure(const char* what) { return Error(std::string(what) + ": " + sslQueueText("failed")); }

// Writing to a socket whose peer has gone must fail with EPIPE, not end the process.
void ignoreSigpipe() {
  static std::once_flag once;
  // Signal handling is shared by the whole process, so this runs once and replaces only the
  // default action; a handler installed elsewhere is kept.
  std::call_once(once, [] {
    struct sigaction old {};
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

std::string sockaddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  // The numeric flags keep this from doing a DNS lookup, so it does not block on a name server.
  // Failure gives an empty text, not an error.
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  return joinHostPort(host, port);
}

Error setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Error::fromErrno(errno, "fcntl");
  return Error();
}

// Milliseconds until deadline for poll(), capped at the slice; -1 never happens.
int pollMillis(Deadline deadline) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice).count();
  if (!deadline) return static_cast<int>(slice);
  // Rounding up keeps a wait of under a millisecond from becoming poll(0) and spinning. With 3.2
  // ms left the result is 4, with 900 ms it is 250, and with a passed deadline it is 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, slice));
}

// An unset deadline means no limit, so it loses to a set one; the result is unset only when both
// are.
Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Frees the lookup result on every return path of the caller. Use one object for one lookup:
// resolve overwrites the pointer without freeing an earlier list.
struct AddrInfoList {
  addrinfo* list = nullptr;
  ~AddrInfoList() {
    if (list) freeaddrinfo(list);
  }
};

Error resolve(const std::string& host, const std::string& port, bool passive, AddrInfoList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  // An empty host is passed as null, which getaddrinfo reads as the wildcard address when passive
  // is set and as loopback otherwise.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out.list);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves the reason in errno; the other codes have their own text from
    // gai_strerror.
    if (rc == EAI_SYSTEM) return Error::fromErrno(errno, "lookup " + host);
    return Error("lookup " + host + ": " + gai_strerror(rc));
  }
  return Error();
}

}  // namespace

TLSConfig::~TLSConfig() {
  // SSL_CTX_free accepts null, so a config dropped by ephemeralTLS after only one context was
  // created is released correctly.
  SSL_CTX_free(server);
  SSL_CTX_free(client);
}

// ------------------------------------------------------------------ addresses

Error splitHostPort(std::string_view endpoint, std::string& host, std::string& port) {
  auto bad = [&](const char* why) { return Error("address " + std::string(endpoint) + ": " + why); };
  if (!endpoint.empty() && endpoint.front() == '[') {
    auto close = endpoint.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    if (close + 1 >= endpoint.size() || endpoint[close + 1] != ':') return bad("missing port in address");
    // In "[::1]:80" the closing bracket is at index 4, so the host is the 3 characters from index
    // 1 and the port starts at index 6. The port text is not checked here and may be empty.
    host = std::string(endpoint.substr(1, close - 1));
    port = std::string(endpoint.substr(close + 2));
    return Error();
  }
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  // An unbracketed IPv6 address such as "::1" is refused here, since its last colon cannot be told
  // from a port separator. ":80" passes with an empty host.
  if (endpoint.substr(0, colon).find(':') != std::string_view::npos) return bad("too many colons in address");
  host = std::string(endpoint.substr(0, colon));
  port = std::string(endpoint.substr(colon + 1));
  return Error();
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  // The 3 extra bytes are the two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (v6) out.push_back('[');
  out.append(host);
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

// ------------------------------------------------------------------ certificate

Result<std::shared_ptr<TLSConfig>> ephemeralTLS() {
  // Builds the certificate in the order OpenSSL needs: key, fields, extensions, signature, then
  // installation in the server context. The owners free the key and certificate on return; the
  // server context holds its own references to them.
  ERR_clear_error();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return sslFailure("generate Ed25519 key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, EVP_PKEY_free);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> limit(BN_new(), BN_free), serial(BN_new(), BN_free);
  // Setting bit 125 of a zero number gives 2^125, and BN_rand_range draws from zero up to but not
  // including that limit.
  if (!limit || !serial || !BN_set_bit(limit.get(), 125) || !BN_rand_range(serial.get(), limit.get()))
    return sslFailure("draw certificate serial");

  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return sslFailure("create certificate");
  X509* x = cert.get();
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> empty(X509_NAME_new(), X509_NAME_free);
  time_t now = time(nullptr);
  // The chain stops at the first failing step. Subject and issuer are the same empty name, as a
  // self-signed certificate needs. The offsets are days, then seconds: made at 12:00, it is valid
  // from 11:00 until 12:00 the next day.
  bool ok = empty && X509_set_version(x, X509_VERSION_3) &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) &&
            X509_set_subject_name(x, empty.get()) && X509_set_issuer_name(x, empty.get()) &&
            ASN1_TIME_adj(X509_getm_notBefore(x), now, 0, -3600) &&
            ASN1_TIME_adj(X509_getm_notAfter(x), now, 1, 0) && X509_set_pubkey(x, key);
  if (!ok) return sslFailure("fill certificate");

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  const std::string san = std::string("critical,DNS:") + kCertificateDNSName;
  const std::pair<int, const char*> exts[] = {
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, san.c_str()},   // critical: the subject is empty
  };
  // X509_add_ext stores a copy, so the extension is freed at once whether or not adding it worked.
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return sslFailure("certificate extension");
    int added = X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    if (!added) return sslFailure("certificate extension");
  }
  // The signature covers the extensions, so it must come after the loop. The digest is null
  // because Ed25519 does its own hashing and takes none.
  if (X509_sign(x, key, nullptr) <= 0) return sslFailure("sign certificate");

  auto config = std::make_shared<TLSConfig>();
  config->server = SSL_CTX_new(TLS_server_method());
  config->client = SSL_CTX_new(TLS_client_method());
  if (!config->server || !config->client) return sslFailure("create TLS context");
  // Partial writes let SSL_write_ex report progress after each record, which writeAll adds up. The
  // moving buffer mode lets a retried write pass the same bytes from another address.
  const long mode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
  for (SSL_CTX* ctx : {config->server, config->client}) {
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION)) return sslFailure("set TLS version");
    // No chain or name is checked at this layer, so a finished handshake by itself does not tell
    // who the peer is.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, mode);
    // A peer that closes TCP without close_notify ends the stream like one that sends it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  if (SSL_CTX_use_certificate(config->server, x) != 1 || SSL_CTX_use_PrivateKey(config->server, key) != 1 ||
      SSL_CTX_check_private_key(config->server) != 1)
    return sslFailure("install certificate");
  return config;
}

// ------------------------------------------------------------------ connection

Result<std::shared_ptr<TLSConn>> TLSConn::make(int fd, SSL_CTX* ctx, Role role) {
  // Owns fd from the first line: every failure path closes it together with whatever was created
  // so far, so a caller must not close it after an error.
  ignoreSigpipe();
  if (Error e = setNonBlocking(fd)) {
    ::close(fd);
    return e;
  }
  int one = 1;
  // Sends small records at once instead of holding them back to be merged. The result is ignored
  // because the connection works without it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  std::string remote;
  // The address is read once and kept, since getpeername fails after the peer has disconnected. An
  // unknown peer leaves it empty.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
    remote = sockaddrText(reinterpret_cast<sockaddr*>(&peer), len);
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error e = Error::fromErrno(errno, "eventfd");
    ::close(fd);
    return e;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is closed
  // separately, here and in the destructor.
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    Error e = sslFailure("create TLS connection");
    SSL_free(ssl);
    ::close(wake);
    ::close(fd);
    return e;
  }
  if (role == Role::Server)
    SSL_set_accept_state(ssl);
  else
    SSL_set_connect_state(ssl);
  return std::shared_ptr<TLSConn>(new TLSConn(fd, wake, ssl, std::move(remote)));
}

TLSConn::TLSConn(int fd, int wakeFd, SSL* ssl, std::string remote)
    : fd_(fd), wakeFd_(wakeFd), remote_(std::move(remote)), ssl_(ssl) {}

TLSConn::~TLSConn() {
  SSL_free(ssl_);
  ::close(fd_);
  ::close(wakeFd_);
}

std::string TLSConn::remoteAddr() const { return remote_; }

void TLSConn::setReadDeadline(Deadline d) {
  // Deadlines have their own mutex so that setting one does not have to wait for an SSL call that
  // holds sslMu_.
  std::lock_guard<std::mutex> lock(deadlineMu_);
  readDeadline_ = d;
}

void TLSConn::setWriteDeadline(Deadline d) {
  std::lock_guard<std::mutex> lock(deadlineMu_);
  writeDeadline_ = d;
}

Deadline TLSConn::readDeadline() const {
  std::lock_guard<std::mutex> lock(deadlineMu_);
  return readDeadline_;
}

Deadline TLSConn::writeDeadline() const {
  std::lock_guard<std::mutex> lock(deadlineMu_);
  return writeDeadline_;
}

void TLSConn::close() {
  // The flag is set before taking sslMu_, so loops in other threads stop at their next check. The
  // exchange lets only the first caller go on; later ones return at once, perhaps before the first
  // has finished.
  if (closed_.exchange(true)) return;
  {
    // Best effort close_notify; never while a partial record is waiting to be written.
    std::lock_guard<std::mutex> lock(sslMu_);
    if (handshakeDone_ && !handshakeErr_ && !writePending_) {
      // SSL_shutdown is called once and its result is dropped: the peer's own close_notify is not
      // awaited. The queue is cleared afterwards so a failure here does not show up in a later
      // call on this thread.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  // Nobody reads the eventfd, so one write keeps it readable and wakes current and later polls
  // alike.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
}

// Success means "try the SSL call again", not "the socket is ready". Callers loop and fetch the
// deadline anew each time, so one moved from 10 s ahead to now is noticed within a 250 ms slice.
Error TLSConn::waitReady(Want want, Deadline deadline) {
  for (;;) {
    // Checked before the deadline, so a closed connection reports the close even if its time has
    // also run out.
    if (closed_) return Error(kClosedText);
    if (deadline && Clock::now() >= *deadline) return Error(kTimeoutText);
    pollfd fds[2] = {{fd_, static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0},
                     {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, 2, pollMillis(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno, "poll");
    }
    if (closed_ || (fds[1].revents & POLLIN)) return Error(kClosedText);
    // Any event counts, including POLLERR and POLLHUP, so that the next SSL call meets the socket
    // error and reports it.
    if (fds[0].revents) return Error();
    // Slice over: re-read the deadline, which another thread may have moved.
    return Error();
  }
}

// Classifies a failed SSL call made under sslMu_. Returns success with `want` set when the
// call must be retried after waiting; otherwise the error.
Error TLSConn::sslError(int ret, const char* what, Want& want) {
  // Must run on the same thread right after the failed call, with the error queue and errno
  // cleared before that call; otherwise old errors would be taken for new ones.
  int code = SSL_get_error(ssl_, ret);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      want = Want::Read;
      return Error();
    case SSL_ERROR_WANT_WRITE:
      want = Want::Write;
      return Error();
    case SSL_ERROR_ZERO_RETURN:
      // read() compares against this exact text to turn the end of the stream into zero bytes, so
      // the two must change together.
      return Error("EOF");
    case SSL_ERROR_SYSCALL: {
      // Saved first because building the queue text may change errno. The callers set errno to 0,
      // so a zero here means the system reported no error and the stream simply ended.
      int saved = errno;
      std::string queued = sslQueueText("");
      if (!queued.empty()) return Error(std::string(what) + ": " + queued);
      if (saved == 0) return Error("EOF");
      return Error::fromErrno(saved, what);
    }
    default:
      return sslFailure(what);
  }
}

Error TLSConn::handshake() {
  // Held through the whole attempt, waits included. A second caller blocks here and then finds
  // handshakeDone_ set. close() does not take this mutex, so it can still interrupt the attempt.
  std::lock_guard<std::mutex> serial(handshakeMu_);
  for (;;) {
    // Lives outside the locked block because sslError sets the direction under the lock and
    // waitReady uses it after release.
    Want want = Want::Read;
    {
      std::lock_guard<std::mutex> lock(sslMu_);
      if (handshakeDone_) return handshakeErr_;
      if (closed_) return Error(kClosedText);
      ERR_clear_error();
      errno = 0;
      int ret = SSL_do_handshake(ssl_);
      if (ret == 1) {
        // handshakeDone_ means finished, not succeeded; success is this flag together with an
        // empty handshakeErr_.
        handshakeDone_ = true;
        return Error();
      }
      if (Error e = sslError(ret, "tls handshake", want)) {
        handshakeDone_ = true;
        handshakeErr_ = e;
        return e;
      }
    }
    if (Error e = waitReady(want, earliest(readDeadline(), writeDeadline()))) {
      // A timeout here leaves the handshake unfinishable; later calls see the same error.
      std::lock_guard<std::mutex> lock(sslMu_);
      handshakeDone_ = true;
      handshakeErr_ = e;
      return e;
    }
  }
}

int TLSConn::protocolVersion() {
  std::lock_guard<std::mutex> lock(sslMu_);
  // A failed handshake also sets handshakeDone_, so both fields are tested; 0 means there is no
  // version to report.
  return handshakeDone_ && !handshakeErr_ ? SSL_version(ssl_) : 0;
}

Result<std::string> TLSConn::exportKeyingMaterial(std::string_view label, size_t length) {
  std::lock_guard<std::mutex> lock(sslMu_);
  if (!handshakeDone_ || handshakeErr_) return Error("export keying material: handshake not complete");
  // The string is sized first and filled in place with raw bytes, which may include zeros. The
  // label's length is passed separately, and its temporary copy lives until the call returns.
  std::string out(length, '\0');
  ERR_clear_error();
  // For TLS 1.3 an empty context and no context give the same value.
  if (SSL_export_keying_material(ssl_, reinterpret_cast<unsigned char*>(out.data()), length,
                                 std::string(label).c_str(), label.size(), nullptr, 0, 0) != 1)
    return sslFailure("export keying material");
  return out;
}

Result<size_t> TLSConn::read(char* buf, size_t n) {
  // Runs the handshake if nobody has yet, and afterwards just returns its stored result. Zero
  // bytes mean end of stream, or that n was 0.
  if (Error e = handshake()) return e;
  if (n == 0) return size_t{0};
  // A passed deadline fails the call even when data is waiting.
  if (Deadline d = readDeadline(); d && Clock::now() >= *d) return Error(kTimeoutText);
  for (;;) {
    if (closed_) return Error(kClosedText);
    // A read can also need the socket to be writable, for instance to answer a key update, so
    // sslError may change this.
    Want want = Want::Read;
    {
      std::lock_guard<std::mutex> lock(sslMu_);
      ERR_clear_error();
      errno = 0;
      size_t got = 0;
      int ret = SSL_read_ex(ssl_, buf, n, &got);
      if (ret == 1) return got;
      Error e = sslError(ret, "read", want);
      if (e) {
        if (e.message() == "EOF") return size_t{0};
        // Shutting the socket down can itself make the SSL call fail, so once closed_ is set the
        // error is reported as a close.
        return closed_ ? Error(kClosedText) : e;
      }
    }
    if (Error e = waitReady(want, readDeadline())) return e;
  }
}

Error TLSConn::writeAll(std::string_view data) {
  if (Error e = handshake()) return e;
  if (Deadline d = writeDeadline(); d && Clock::now() >= *d) return Error(kTimeoutText);
  // Counts the bytes OpenSSL has accepted. A record holds at most 16384, so 40000 bytes go out as
  // 16384, 32768 and 40000 in total. After an error, part of the data may already have been sent.
  size_t done = 0;
  while (done < data.size()) {
    if (closed_) return Error(kClosedText);
    Want want = Want::Write;
    {
      std::lock_guard<std::mutex> lock(sslMu_);
      ERR_clear_error();
      errno = 0;
      size_t wrote = 0;
      int ret = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &wrote);
      if (ret == 1) {
        done += wrote;
        // The held-back record is out, so close() may send close_notify again.
        writePending_ = false;
        continue;
      }
      Error e = sslError(ret, "write", want);
      if (e) return closed_ ? Error(kClosedText) : e;
      // OpenSSL may now hold an unfinished record. The retry passes the same range, because done
      // has not moved.
      writePending_ = true;
    }
    if (Error e = waitReady(want, writeDeadline())) return e;
  }
  return Error();
}

// ------------------------------------------------------------------ listener

Result<std::unique_ptr<TCPListener>> TCPListener::listen(const std::string& endpoint) {
  ignoreSigpipe();
  std::string host, port;
  if (Error e = splitHostPort(endpoint, host, port)) return Error("listen tcp " + endpoint + ": " + e.message());
  AddrInfoList addrs;
  if (Error e = resolve(host, port, true, addrs)) return Error("listen tcp " + endpoint + ": " + e.message());
  // Keeps the most recent failure; it is returned only if no address works. The first address that
  // can be bound and listened on ends the loop.
  Error last("listen tcp " + endpoint + ": no address");
  for (addrinfo* ai = addrs.list; ai; ai = ai->ai_next) {
    // Non-blocking, so that accept4 returns EAGAIN instead of waiting where close() could not wake
    // it.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::fromErrno(errno, "listen tcp " + endpoint + ": socket");
      continue;
    }
    int one = 1;
    // Lets a restarted node bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Error::fromErrno(errno, "listen tcp " + endpoint + ": bind");
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Error::fromErrno(errno, "listen tcp " + endpoint + ": listen");
      ::close(fd);
      continue;
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      last = Error::fromErrno(errno, "eventfd");
      ::close(fd);
      continue;
    }
    return std::unique_ptr<TCPListener>(new TCPListener(fd, wake));
  }
  return last;
}

TCPListener::~TCPListener() {
  ::close(fd_);
  ::close(wakeFd_);
}

void TCPListener::close() {
  // Only signals; the socket stays open until the destructor, so accept() in another thread does
  // not end up polling a reused descriptor number.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

std::string TCPListener::addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket rather than repeating the endpoint, so port 0 shows the port the system
  // picked.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<int> TCPListener::accept() {
  for (;;) {
    if (closed_) return Error(std::string("accept: ") + kClosedText);
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // ECONNABORTED concerns one client that left before being accepted, so the listener goes on to
    // the next.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::fromErrno(errno, "accept");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // There is no timeout because the eventfd ends the wait on close. The results are not
    // inspected: the loop checks closed_ and tries accept4 again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Error::fromErrno(errno, "poll");
  }
}

// ------------------------------------------------------------------ dialler

Result<std::shared_ptr<TLSConn>> dialTLS(const std::string& endpoint, SSL_CTX* ctx,
                                         Clock::duration timeout) {
  ignoreSigpipe();
  // One deadline is shared by all addresses and the handshake, so a slow first address leaves less
  // time for the next.
  const auto deadline = Clock::now() + timeout;
  const std::string prefix = "dial tcp " + endpoint + ": ";
  std::string host, port;
  if (Error e = splitHostPort(endpoint, host, port)) return Error(prefix + e.message());
  AddrInfoList addrs;
  if (Error e = resolve(host, port, false, addrs)) return Error(prefix + e.message());
  Error last(prefix + "no address");
  for (addrinfo* ai = addrs.list; ai; ai = ai->ai_next) {
    std::string target = sockaddrText(ai->ai_addr, ai->ai_addrlen);
    std::string where = "dial tcp " + target + ": ";
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Error::fromErrno(errno, where + "socket");
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is collected below.
    if (rc != 0 && errno != EINPROGRESS) {
      last = Error::fromErrno(errno, where + "connect");
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      Error waitErr;
      for (;;) {
        // Worked out anew on each pass, so an interrupted poll does not restart the full wait.
        // Rounding up avoids a poll of 0 ms while time remains.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          waitErr = Error(where + kTimeoutText);
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          waitErr = Error::fromErrno(errno, where + "poll");
          break;
        }
        if (n == 0) continue;
        int soErr = 0;
        socklen_t sl = sizeof soErr;
        // POLLOUT is reported for a failed connect as well as a finished one; SO_ERROR tells
        // which, with 0 for success.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
        if (soErr != 0) waitErr = Error::fromErrno(soErr, where + "connect");
        break;
      }
      if (waitErr) {
        last = waitErr;
        ::close(fd);
        // With the time used up, further addresses would fail at once and replace this error.
        if (Clock::now() >= deadline) break;
        continue;
      }
    }
    // From here on the connection owns fd, so the failure paths do not close it. They also return
    // at once: the remaining addresses are tried only when TCP itself fails to connect.
    auto conn = TLSConn::make(fd, ctx, TLSConn::Role::Client);
    if (!conn.ok()) return conn.err;
    conn.value->setReadDeadline(deadline);
    conn.value->setWriteDeadline(deadline);
    if (Error e = conn.value->handshake()) {
      conn.value->close();
      return e;
    }
    // Removes the dialling limits; otherwise reads and writes would start to time out once the
    // dial deadline passed.
    conn.value->setReadDeadline(std::nullopt);
    conn.value->setWriteDeadline(std::nullopt);
    return conn.value;
  }
  return last;
}

}  // namespace kestrel

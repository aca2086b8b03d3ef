// A peer that speaks only the listed wire protocol, in the server role: nodes dial it.
// It authenticates each node that dials it (hello, proof, the node's proof checked),
// writes one given line as a peer of that protocol writes a message (the whole line
// within 6 s, or the connection is given up), and then reads what the node sends until
// either side closes. Connections are served one at a time, in order.
//
//   ListedServerPeer honest(id, encodeWire(chainMessage));
//   ASSERT_FALSE(honest.start());
//   node.dial(honest.endpoint());
//   ... honest.linesWritten(), honest.failures() ...
//
// Ownership: owns its listener and serving thread; stop() (run by the destructor too)
// closes the listener and the connection being served and joins the thread. The identity
// must outlive it. Thread-safety: the accessors may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "consensus/hash.h"
#include "network/p2p/transcript.h"
#include "network/transport/tcp_listener.h"
#include "network/transport/tls_config.h"
#include "network/transport/tls_conn.h"
#include "network/transport/wire.h"
#include "pgp/identity.h"

namespace kestrel::test {

class ListedServerPeer {
 public:
  // `line`: the message to write after authentication, without its line feed.
  ListedServerPeer(const PGPIdentity& id, std::string line) : id_(id), line_(std::move(line) + "\n") {}
  ~ListedServerPeer() { stop(); }
  ListedServerPeer(const ListedServerPeer&) = delete;
  ListedServerPeer& operator=(const ListedServerPeer&) = delete;

  // Listens on a free loopback port and serves on a thread.
  Error start() {
    auto tls = ephemeralTLS();
    if (tls.err) return tls.err;
    tls_ = tls.value;
    auto listener = TCPListener::listen("127.0.0.1:0");
    if (listener.err) return listener.err;
    listener_ = std::move(listener.value);
    endpoint_ = listener_->addr();
    thread_ = std::thread([this] { serve(); });
    return Error();
  }
  void stop() {
    if (!listener_ || stopped_.exchange(true)) return;
    listener_->close();
    {
      MutexLock lock(mu_);
      if (current_) current_->close();
    }
    thread_.join();
  }

  const std::string& endpoint() const { return endpoint_; }
  // Connections on which the line was written whole within its time.
  int linesWritten() const { return written_.load(); }
  // Why each connection that did not get the line written ended, in order.
  std::vector<std::string> failures() const {
    MutexLock lock(mu_);
    return failures_;
  }

  // What a peer of the listed protocol gives a whole line to be written.
  static constexpr std::chrono::seconds kSendTime{6};

 private:
  void serve() {
    for (;;) {
      Result<int> fd = listener_->accept();
      if (fd.err) return;
      auto conn = TLSConn::make(fd.value, tls_->server, TLSConn::Role::Server);
      if (conn.err) continue;
      {
        MutexLock lock(mu_);
        if (stopped_) return;
        current_ = conn.value;
      }
      if (Error err = session(*conn.value)) {
        MutexLock lock(mu_);
        failures_.push_back(err.message());
      }
      MutexLock lock(mu_);
      current_->close();
      current_.reset();
    }
  }

  // One connection: the handshake, the line, then reading until the end.
  Error session(TLSConn& conn) {
    conn.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    conn.setWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (Error err = conn.handshake()) return Error("TLS: " + err.message());
    auto exporter = conn.exportKeyingMaterial(kExporterLabel, 32);
    if (exporter.err) return exporter.err;
    LineReader reader(conn);
    unsigned char nonce[32];
    for (auto& b : nonce) b = static_cast<unsigned char>(std::rand());
    const HelloMessage own{kNetworkID, id_.Fingerprint, id_.Public, toHex(nonce, sizeof nonce)};
    WireMessage hello;
    hello.Kind = "hello";
    hello.Hello = own;
    if (Error err = conn.writeAll(encodeWire(hello) + "\n")) return err;
    auto theirs = readWire(reader);
    if (theirs.err || !theirs.value.Hello) return Error("no hello from the node");
    const HelloMessage node = *theirs.value.Hello;
    auto signature = id_.sign(encodeTranscript(proofTranscript(node, own, exporter.value, own.Fingerprint)));
    if (signature.err) return signature.err;
    WireMessage proof;
    proof.Kind = "proof";
    proof.Signature = signature.value;
    if (Error err = conn.writeAll(encodeWire(proof) + "\n")) return err;
    auto nodeProof = readWire(reader);
    if (nodeProof.err || nodeProof.value.Kind != "proof") return Error("no proof from the node");
    if (Error err = verifyPGP(node.PublicKey, node.Fingerprint, nodeProof.value.Signature,
                              encodeTranscript(proofTranscript(node, own, exporter.value, node.Fingerprint))))
      return err;

    conn.setReadDeadline(std::nullopt);
    conn.setWriteDeadline(std::chrono::steady_clock::now() + kSendTime);
    if (Error err = conn.writeAll(line_)) return Error("line not written: " + err.message());
    conn.setWriteDeadline(std::nullopt);
    ++written_;
    while (reader.next().ok()) {
    }
    return Error();
  }

  const PGPIdentity& id_;
  const std::string line_;
  std::shared_ptr<TLSConfig> tls_;
  std::unique_ptr<TCPListener> listener_;
  std::string endpoint_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> written_{0};
  mutable Mutex mu_;
  std::shared_ptr<TLSConn> current_ GUARDED_BY(mu_);
  std::vector<std::string> failures_ GUARDED_BY(mu_);
};

}  // namespace kestrel::test

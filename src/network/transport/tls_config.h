// The per-run TLS identity of a node: a fresh Ed25519 key and self-signed certificate, and
// the server and client contexts made from them.
#pragma once

#include <memory>

#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace kestrel {

// The fixed DNS name of every node certificate.
extern const char* const kCertificateDNSName;  // "kestrel-node.invalid"

// Server and client TLS contexts made by ephemeralTLS (owned; freed on destruction).
// Immutable once made; the contexts may be used by many connections at once.
struct TLSConfig {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;  // verification off
  TLSConfig() = default;
  TLSConfig(const TLSConfig&) = delete;
  TLSConfig& operator=(const TLSConfig&) = delete;
  ~TLSConfig();
};

// Makes a fresh Ed25519 key and a self-signed certificate (random serial below 2^125,
// valid from an hour ago until a day from now, digital signature, server authentication,
// one DNS name, empty subject and issuer) and the server and client contexts: TLS 1.3 at
// least, no client certificate requested, no verification by the client. The key is never
// stored.
Result<std::shared_ptr<TLSConfig>> ephemeralTLS();

}  // namespace kestrel

// The dialler of the peer network: TCP connect and the client TLS handshake.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "network/transport/tls_conn.h"

namespace kestrel {

// Connects to endpoint and completes the client handshake with ctx, all within timeout.
// The socket has TCP keep-alive on (keepalive.h).
Result<std::shared_ptr<TLSConn>> dialTLS(const std::string& endpoint, SSL_CTX* ctx,
                                         std::chrono::steady_clock::duration timeout);

}  // namespace kestrel

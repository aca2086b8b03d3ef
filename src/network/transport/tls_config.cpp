// The per-run certificate and the TLS contexts of the peer transport.
#include "network/transport/tls_config.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <utility>

#include "network/transport/socket_util.h"

namespace kestrel {

using namespace transport_internal;

const char* const kCertificateDNSName = "kestrel-node.invalid";

// SSL_CTX_free accepts null, so a config abandoned halfway through ephemeralTLS() is freed
// correctly too.
TLSConfig::~TLSConfig() {
  SSL_CTX_free(server);
  SSL_CTX_free(client);
}

Result<std::shared_ptr<TLSConfig>> ephemeralTLS() {
  // Errors left on this thread by earlier OpenSSL calls would otherwise show up in the text of
  // sslFailure().
  ERR_clear_error();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return sslFailure("generate Ed25519 key");
  // Frees this function's reference on every return; the server context takes its own when the key
  // is installed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, EVP_PKEY_free);

  std::unique_ptr<BIGNUM, decltype(&BN_free)> limit(BN_new(), BN_free), serial(BN_new(), BN_free);
  // Setting bit 125 of a zero number gives 2^125, and the draw is from 0 up to but not including
  // it.
  if (!limit || !serial || !BN_set_bit(limit.get(), 125) || !BN_rand_range(serial.get(), limit.get()))
    return sslFailure("draw certificate serial");

  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) return sslFailure("create certificate");
  X509* x = cert.get();
  // One empty name serves as subject and issuer, because the setters copy it.
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> empty(X509_NAME_new(), X509_NAME_free);
  time_t now = time(nullptr);
  bool ok = empty && X509_set_version(x, X509_VERSION_3) &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) && X509_set_subject_name(x, empty.get()) &&
            X509_set_issuer_name(x, empty.get()) && ASN1_TIME_adj(X509_getm_notBefore(x), now, 0, -3600) &&
            ASN1_TIME_adj(X509_getm_notAfter(x), now, 1, 0) && X509_set_pubkey(x, key);
  if (!ok) return sslFailure("fill certificate");

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  const std::string san = std::string("critical,DNS:") + kCertificateDNSName;
  const std::pair<int, const char*> exts[] = {
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, san.c_str()},  // critical: the subject is empty
  };
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return sslFailure("certificate extension");
    // X509_add_ext stores a copy, so ext is freed whether or not it was added; -1 appends it.
    int added = X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    if (!added) return sslFailure("certificate extension");
  }
  // Must come after every field and extension, since the signature covers them. The digest is null
  // because Ed25519 does its own hashing.
  if (X509_sign(x, key, nullptr) <= 0) return sslFailure("sign certificate");

  auto config = std::make_shared<TLSConfig>();
  config->server = SSL_CTX_new(TLS_server_method());
  config->client = SSL_CTX_new(TLS_client_method());
  if (!config->server || !config->client) return sslFailure("create TLS context");
  // Partial writes let SSL_write_ex return after part of a long buffer, so TLSConn::writeAll() can
  // release its lock between parts. The moving buffer mode lets a retry pass the same bytes from
  // another address.
  const long mode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
  for (SSL_CTX* ctx : {config->server, config->client}) {
    if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION)) return sslFailure("set TLS version");
    // On the server this requests no client certificate; on the client it lets a self-signed
    // certificate through, so the handshake alone does not tell who the peer is.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, mode);
    // A peer that closes TCP without close_notify ends the stream like one that sends it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  // The check confirms that the key belongs to the certificate. The client context gets neither,
  // as it has none to present.
  if (SSL_CTX_use_certificate(config->server, x) != 1 || SSL_CTX_use_PrivateKey(config->server, key) != 1 ||
      SSL_CTX_check_private_key(config->server) != 1)
    return sslFailure("install certificate");
  return config;
}

}  // namespace kestrel

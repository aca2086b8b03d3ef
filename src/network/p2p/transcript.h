// The proof transcript both sides of a session sign with their OpenPGP keys: bound to the
// TLS exporter of the connection and to both hellos. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "network/transport/wire.h"

namespace kestrel {

inline constexpr const char* kExporterLabel = "EXPORTER-Kestrel-PoP-v0.2";
inline constexpr const char* kProofDomain = "KESTREL-OPENPGP-POP-V0.2";

// The record both sides sign: eight texts in this order.
struct ProofTranscript {
  std::string Domain;             // "domain"
  std::string Network;            // "network"
  std::string ClientFingerprint;  // "client_fingerprint"
  std::string ServerFingerprint;  // "server_fingerprint"
  std::string ClientNonce;        // "client_nonce"
  std::string ServerNonce;        // "server_nonce"
  std::string TLSExporter;        // "tls_exporter"
  std::string Signer;             // "signer"
};

// The transcript for `signer` with the dialling side's hello as client; exporter is the
// raw 32-byte exporter value.
ProofTranscript proofTranscript(const HelloMessage& client, const HelloMessage& server, std::string_view exporter,
                                const std::string& signer);
// Canonical bytes of a transcript (no line feed).
std::string encodeTranscript(const ProofTranscript& t);

}  // namespace kestrel

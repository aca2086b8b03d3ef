/*
 * Builds the record that a session's two sides sign and turns it into bytes. proofTranscript
 * gathers the domain, network, both hellos, the exporter and the signer into one struct, and
 * encodeTranscript writes that as a JSON object.
 */
#include "network/p2p/transcript.h"

#include "base/strings.h"

#include <utility>

#include "consensus/hash.h"
#include "consensus/json.h"

namespace kestrel {

ProofTranscript proofTranscript(const HelloMessage& client, const HelloMessage& server, std::string_view exporter,
                                const std::string& signer) {
  // The initialisers follow the member order of ProofTranscript; all are texts, so a swap would
  // still compile. Hex turns the raw exporter into text: 32 bytes become 64 characters.
  return ProofTranscript{kProofDomain,
                         kNetworkID,
                         client.Fingerprint,
                         server.Fingerprint,
                         client.Nonce,
                         server.Nonce,
                         toHex(reinterpret_cast<const unsigned char*>(exporter.data()), exporter.size()),
                         signer};
}

std::string encodeTranscript(const ProofTranscript& t) {
  // This order is the byte order of the output, so changing it changes what gets signed.
  const std::pair<const char*, const std::string*> fields[] = {
      {"domain", &t.Domain},
      {"network", &t.Network},
      {"client_fingerprint", &t.ClientFingerprint},
      {"server_fingerprint", &t.ServerFingerprint},
      {"client_nonce", &t.ClientNonce},
      {"server_nonce", &t.ServerNonce},
      {"tls_exporter", &t.TLSExporter},
      {"signer", &t.Signer},
  };
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, key);
    out.push_back(':');
    json::appendString(out, *value);
  }
  out.push_back('}');
  return out;
}

}  // namespace kestrel

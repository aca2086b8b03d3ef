// The bytes both ends of a session sign, as another implementation must reproduce them:
// fixed hellos and a fixed exporter value give one fixed transcript, and the labels are
// those written here, character for character.
#include <gtest/gtest.h>

#include <string>

#include "network/p2p/transcript.h"

namespace kestrel {
namespace {

TEST(Transcript, FixedInputsGiveTheKnownBytes) {
  const std::string clientFP(40, 'A'), serverFP = "0123456789ABCDEF0123456789ABCDEF01234567";
  const HelloMessage client{"kestrel-krl-testnet-02-NOT-MAINNET", clientFP, "client key", std::string(64, '1')};
  const HelloMessage server{"kestrel-krl-testnet-02-NOT-MAINNET", serverFP, "server key",
                            "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff"};
  std::string exporter;
  for (int i = 0; i < 32; ++i) exporter.push_back(static_cast<char>(i * 8));

  const std::string prefix =
      "{\"domain\":\"KESTREL-OPENPGP-POP-V0.2\",\"network\":\"kestrel-krl-testnet-02-NOT-MAINNET\","
      "\"client_fingerprint\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\","
      "\"server_fingerprint\":\"0123456789ABCDEF0123456789ABCDEF01234567\","
      "\"client_nonce\":\"1111111111111111111111111111111111111111111111111111111111111111\","
      "\"server_nonce\":\"00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff\","
      "\"tls_exporter\":\"0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8\",";
  EXPECT_EQ(encodeTranscript(proofTranscript(client, server, exporter, clientFP)),
            prefix + "\"signer\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}");
  // The server's proof differs in its signer alone.
  EXPECT_EQ(encodeTranscript(proofTranscript(client, server, exporter, serverFP)),
            prefix + "\"signer\":\"0123456789ABCDEF0123456789ABCDEF01234567\"}");
}

TEST(Transcript, LabelsAsPeersUseThem) {
  // The TLS exporter label (RFC 8446 section 7.5, empty context, 32 bytes) and the proof
  // domain: a peer with another text fails every handshake.
  EXPECT_STREQ(kExporterLabel, "EXPORTER-Kestrel-PoP-v0.2");
  EXPECT_STREQ(kProofDomain, "KESTREL-OPENPGP-POP-V0.2");
}

}  // namespace
}  // namespace kestrel

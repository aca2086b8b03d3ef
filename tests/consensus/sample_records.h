// Sample records and byte helpers shared by the hashing, proof-of-work and signing tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "consensus/hash.h"
#include "consensus/records.h"

namespace kestrel::sample_records {

inline std::string bytesOf(const Digest& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

inline std::string unhex(std::string_view hex) {
  std::string out;
  EXPECT_TRUE(fromHex(hex, out)) << hex;
  return out;
}

// A coinbase of the given height and engine paying 2.5 KRL to the fixture wallet.
inline Transaction coinbase(int64_t height, const char* engine) {
  Transaction tx;
  tx.Kind = "coinbase";
  tx.Inputs = std::vector<Input>{};
  tx.Outputs = std::vector<Output>{{250000000, "aef3d4156e0a1799663a4e21811cf05dddc9ac3d"}};
  tx.CoinbaseHeight = height;
  tx.CoinbaseEngine = engine;
  return tx;
}

// A transfer with two inputs (signatures "b..." and "c...") and one output.
inline Transaction transfer() {
  Transaction tx;
  tx.Kind = "transfer";
  tx.Inputs = std::vector<Input>{{genesisHash(), 0, std::string(64, 'a'), std::string(128, 'b')},
                                 {genesisHash(), 1, std::string(64, 'a'), std::string(128, 'c')}};
  tx.Outputs = std::vector<Output>{{100, "6bf176ed1869ce94cfd91303344345b0ec99f6e3"}};
  return tx;
}

}  // namespace kestrel::sample_records

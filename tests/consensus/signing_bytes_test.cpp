// The bytes a transfer input's signature covers.
#include <gtest/gtest.h>

#include <string>

#include "consensus/codec.h"
#include "consensus/transfer.h"
#include "sample_records.h"

namespace kestrel {
namespace {

using namespace sample_records;

// Checks that the signed text wraps the transaction with a domain and the input's index and blanks
// the signatures, so signing one input never changes what another must sign, while changing an
// amount does.
TEST(Transfer, SigningBytes) {
  const Transaction tx = transfer();
  std::string s0 = signingBytes(0, tx), s1 = signingBytes(1, tx);
  Transaction blanked = tx;
  for (auto& in : *blanked.Inputs) in.Sig.clear();
  EXPECT_EQ(s0, R"({"domain":"KRL-TESTNET-TRANSFER-02","index":0,"tx":)" + encode(blanked) + "}");
  ASSERT_EQ(s0.size(), s1.size());
  size_t differences = 0;
  // Indexes 0 and 1 take one digit each, so the texts have equal length and differ in that byte
  // alone.
  for (size_t i = 0; i < s0.size(); ++i) differences += s0[i] != s1[i];
  EXPECT_EQ(differences, 1u);
  EXPECT_NE(s1.find(R"("index":1,"tx")"), std::string::npos);
  EXPECT_EQ(s0.find(std::string(128, 'b')), std::string::npos);
  EXPECT_EQ(s0.find(std::string(128, 'c')), std::string::npos);

  Transaction resigned = tx;
  resigned.Inputs->at(0).Sig = "anything";
  EXPECT_EQ(signingBytes(0, resigned), s0);
  Transaction other = tx;
  other.Outputs->at(0).Amount = 99;
  EXPECT_NE(signingBytes(0, other), s0);

  // The inputs inside the signing record are always a present list.
  Transaction noInputs = coinbase(2, "digibyte");
  noInputs.Inputs.reset();
  EXPECT_NE(signingBytes(0, noInputs).find(R"("inputs":[])"), std::string::npos);
  // The empty list is filled in for the signed text only; the caller's transaction stays as it
  // was.
  EXPECT_FALSE(noInputs.Inputs.has_value());
}

}  // namespace
}  // namespace kestrel

// The replaceable signature check: the name of each input's signing bytes, and
// that transfers, blocks, candidates and replays ask the verifier they are given.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "consensus/chain.h"
#include "consensus/ed25519.h"
#include "consensus/hash.h"
#include "consensus/transfer.h"
#include "consensus/verifier.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using namespace test;

constexpr int64_t kCoin = 100000000;

// Records every call, then answers as Ed25519 does (or refuses everything).
class RecordingVerifier : public SignatureVerifier {
 public:
  struct Call {
    std::string pub, sig, message;
    Digest digest;
  };
  explicit RecordingVerifier(bool refuseAll = false) : refuseAll_(refuseAll) {}
  bool verify(std::string_view pub32, std::string_view sig64, const Digest& messageDigest,
              const std::function<std::string()>& message) const override {
    calls.push_back(Call{std::string(pub32), std::string(sig64), message(), messageDigest});
    return !refuseAll_ && ed25519Verify(pub32, sig64, calls.back().message);
  }
  mutable std::vector<Call> calls;  // one thread per test

 private:
  bool refuseAll_;
};

TEST(SigningName, DifferentSigningBytesNeverShareAName) {
  const WalletFile w = walletFromSeed(1), other = walletFromSeed(2);
  const Transaction base = transfer(w, {{fakeID('a'), 0}, {fakeID('b'), 1}}, {Output{kCoin, other.Address}});
  Transaction resigned = base;  // the same signing bytes under another signature
  (*resigned.Inputs)[0].Sig = std::string(128, 'f');
  Transaction amount = base;
  (*amount.Outputs)[0].Amount = kCoin + 1;
  Transaction spend = base;
  (*spend.Inputs)[1].Index = 2;
  Transaction key = base;
  (*key.Inputs)[0].Pub = other.PublicKey;

  struct Named {
    const Transaction* tx;
    int64_t index;
  };
  const std::vector<Named> all = {{&base, 0},   {&base, 1},  {&resigned, 0}, {&resigned, 1}, {&amount, 0},
                                  {&amount, 1}, {&spend, 0}, {&spend, 1},    {&key, 0},      {&key, 1}};
  for (const Named& a : all) {
    for (const Named& b : all) {
      const bool sameTx = a.tx == b.tx && a.index == b.index;
      const bool sameName = signingName(transactionID(*a.tx), a.index) == signingName(transactionID(*b.tx), b.index);
      EXPECT_EQ(sameName, sameTx) << a.index << " vs " << b.index;
      if (sameName) {
        EXPECT_EQ(signingBytes(a.index, *a.tx), signingBytes(b.index, *b.tx));
      }
    }
  }
  // The name is a digest of the tag, the index and the ID, nothing else.
  EXPECT_EQ(signingName(transactionID(base), 1), signingName(transactionID(base), 1));
  EXPECT_NE(signingName(transactionID(base), 1), signingName(transactionID(base), 257));
}

class VerifierUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = walletFromSeed(1);
    other = walletFromSeed(2);
    state.UTXOs[outpointKey(fakeID('a'), 0)] = UTXO{5 * kCoin, w.Address, 1, false};
    state.UTXOs[outpointKey(fakeID('b'), 3)] = UTXO{2 * kCoin, w.Address, 1, false};
    tx = transfer(w, {{fakeID('a'), 0}, {fakeID('b'), 3}}, {Output{7 * kCoin, other.Address}});
  }
  WalletFile w, other;
  State state;
  Transaction tx;
};

TEST_F(VerifierUseTest, TransferAsksTheVerifierForEveryInputWithItsBytesAndDigest) {
  RecordingVerifier verifier;
  ASSERT_FALSE(applyTransfer(state, 5, tx, verifier).err);
  ASSERT_EQ(verifier.calls.size(), 2u);
  std::string pub;
  ASSERT_TRUE(fromHex(w.PublicKey, pub));
  for (size_t i = 0; i < 2; ++i) {
    const auto& call = verifier.calls[i];
    const auto index = static_cast<int64_t>(i);
    EXPECT_EQ(call.message, signingBytes(index, tx));
    EXPECT_EQ(call.digest, signingName(transactionID(tx), index));
    EXPECT_EQ(call.pub, pub);
    std::string sig;
    ASSERT_TRUE(fromHex((*tx.Inputs)[i].Sig, sig));
    EXPECT_EQ(call.sig, sig);
  }
}

TEST_F(VerifierUseTest, AVerifierRefusalIsTheSignatureRefusalAndChangesNothing) {
  RecordingVerifier refusing(true);
  const State before = state.clone();
  auto r = applyTransfer(state, 5, tx, refusing);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "invalid input signature");
  EXPECT_TRUE(r.err.is(ErrorCode::kInvalid));
  EXPECT_EQ(state, before);
  EXPECT_EQ(refusing.calls.size(), 1u);  // the first input already fails
}

TEST(ChainVerifier, BlocksCandidatesAndReplaysUseTheChainsVerifier) {
  const WalletFile miner = walletFromSeed(7), payee = walletFromSeed(8);
  auto verifier = std::make_shared<RecordingVerifier>();
  Chain c;
  c.setVerifier(verifier);
  ASSERT_FALSE(extend(c, miner.Address));
  ASSERT_FALSE(extend(c, miner.Address));
  EXPECT_TRUE(verifier->calls.empty());  // coinbase-only blocks carry no signatures

  const std::string cb1 = transactionID((*c.blocks()[0]->Transactions)[0]);
  const Transaction pay = transfer(miner, {{cb1, 0}}, {Output{250000000, payee.Address}});
  auto cand = c.candidate(miner.Address, {pay}, kNow);
  ASSERT_FALSE(cand.err) << cand.err.message();
  EXPECT_EQ(verifier->calls.size(), 1u);
  ASSERT_FALSE(c.appendBlock(mined(std::move(cand.value)), kNow));
  EXPECT_EQ(verifier->calls.size(), 2u);

  auto replayWith = [](const std::vector<BlockPtr>& blocks, std::shared_ptr<const SignatureVerifier> v) {
    ReplayOptions options;
    options.verifier = std::move(v);
    return replay(blocks, kNow, options);
  };
  auto replayed = replayWith(c.blocks(), verifier);
  ASSERT_FALSE(replayed.err) << replayed.err.message();
  EXPECT_EQ(verifier->calls.size(), 3u);
  EXPECT_EQ(replayed.value.sharedVerifier(), verifier);

  // A stronger chain replacing this one is replayed through the same verifier, which
  // the chain keeps; the blocks it shares with this one are not checked again, so only
  // the new block's signature is.
  Chain longer = std::move(replayed.value);
  const std::string cb2 = transactionID((*c.blocks()[1]->Transactions)[0]);
  auto next = longer.candidate(miner.Address, {transfer(miner, {{cb2, 0}}, {Output{250000000, payee.Address}})}, kNow);
  ASSERT_FALSE(next.err) << next.err.message();
  ASSERT_FALSE(longer.appendBlock(mined(std::move(next.value)), kNow));
  const size_t before = verifier->calls.size();
  auto replaced = c.replaceIfStronger(longer.blocks(), kNow);
  ASSERT_FALSE(replaced.err) << replaced.err.message();
  EXPECT_TRUE(replaced.value);
  EXPECT_EQ(verifier->calls.size(), before + 1);
  EXPECT_EQ(c.sharedVerifier(), verifier);

  // Without a verifier set, replay checks signatures itself: a refusing verifier set on
  // a chain does not leak into another one.
  auto plain = replay(c.blocks(), kNow);
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(plain.value.sharedVerifier(), nullptr);
  auto refused = replayWith(c.blocks(), std::make_shared<RecordingVerifier>(true));
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(), "replay block 3: transaction 1 rejected: invalid input signature");
}

}  // namespace
}  // namespace kestrel

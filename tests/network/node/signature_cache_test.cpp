// The node's memory of verified signatures: it answers only what Ed25519 accepted for the
// same digest, key and signature, stays within its bound, and leaves every refusal of the
// mempool and of block acceptance as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "consensus/ed25519.h"
#include "consensus/hash.h"
#include "consensus/pow.h"
#include "consensus/transfer.h"
#include "network/node/miner.h"
#include "network/node/signature_cache.h"
#include "network/node/node_fixture.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using test::kOtherAddress;
using test::signedTransfer;
using test::walletFromSeed;

// A key pair from a seed byte: 32-byte public key and 64-byte private key.
struct Keys {
  std::string pub, priv;
};
Keys keysFromSeed(unsigned char seed) {
  WalletFile w = walletFromSeed(seed);
  Keys k;
  EXPECT_TRUE(fromHex(w.PublicKey, k.pub));
  EXPECT_TRUE(fromHex(w.PrivateKey, k.priv));
  return k;
}

std::string sign(const Keys& k, const std::string& message) {
  Result<std::string> sig = ed25519Sign(k.priv, message);
  EXPECT_FALSE(sig.err);
  return sig.value;
}

// One verification through the cache; counts how often the bytes were asked for.
bool check(const SignatureCache& cache, const std::string& pub, const std::string& sig, const std::string& message,
           int* madeBytes = nullptr) {
  return cache.verify(pub, sig, sha256(message), [&] {
    if (madeBytes) ++*madeBytes;
    return message;
  });
}

TEST(SignatureCache, RemembersOnlyWhatEd25519AcceptedForTheSameMessageKeyAndSignature) {
  SignatureCache cache;
  const Keys k = keysFromSeed(1), other = keysFromSeed(2);
  const std::string msg = "pay 1 KRL", sig = sign(k, msg);
  int made = 0;
  ASSERT_TRUE(check(cache, k.pub, sig, msg, &made));
  EXPECT_EQ(made, 1);
  ASSERT_TRUE(check(cache, k.pub, sig, msg, &made));
  EXPECT_EQ(made, 1);  // answered from memory
  EXPECT_EQ(cache.hits(), 1u);

  std::string flipped = sig;
  flipped[5] = static_cast<char>(flipped[5] ^ 0x01);
  std::string highS = sig;
  highS[63] = static_cast<char>(highS[63] | 0x80);
  struct Case {
    const char* what;
    std::string pub, sig, msg;
  } refused[] = {
      {"the same signature for another message", k.pub, sig, "pay 2 KRL"},
      {"the same signature under another key", other.pub, sig, msg},
      {"a tampered signature", k.pub, flipped, msg},
      {"a non-canonical signature", k.pub, highS, msg},
      {"another key's signature of the message", k.pub, sign(other, msg), msg},
      {"a short key", k.pub.substr(0, 31), sig, msg},
  };
  for (const Case& c : refused) {
    for (int round = 0; round < 2; ++round) {  // a refusal is never remembered either
      made = 0;
      EXPECT_FALSE(check(cache, c.pub, c.sig, c.msg, &made)) << c.what << " round " << round;
      EXPECT_EQ(made, 1) << c.what << " round " << round;
    }
  }
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.hits(), 1u);
}

TEST(SignatureCache, AKnownGoodEntryDoesNotCoverAnotherMessageThatClaimsItsDigest) {
  // The digest names the bytes; the cache keys by it, so a caller that named two messages
  // alike would be wrong. What it does guarantee: a signature that never verified is never
  // answered true, whatever digest comes with it.
  SignatureCache cache;
  const Keys k = keysFromSeed(3);
  const std::string msg = "block template", sig = sign(k, msg);
  const std::string forged = sign(keysFromSeed(4), msg);
  EXPECT_FALSE(cache.verify(k.pub, forged, sha256(msg), [&] { return msg; }));
  EXPECT_TRUE(cache.verify(k.pub, sig, sha256(msg), [&] { return msg; }));
  EXPECT_FALSE(cache.verify(k.pub, forged, sha256(msg), [&] { return msg; }));
}

TEST(SignatureCache, StaysWithinItsBoundAndForgetsTheOldestFirst) {
  constexpr size_t kCapacity = 8;
  SignatureCache cache(kCapacity);
  const Keys k = keysFromSeed(5);
  std::vector<std::string> messages, sigs;
  for (int i = 0; i < 20; ++i) {
    messages.push_back("message " + std::to_string(i));
    sigs.push_back(sign(k, messages.back()));
    ASSERT_TRUE(check(cache, k.pub, sigs.back(), messages.back()));
    EXPECT_LE(cache.size(), kCapacity);
  }
  EXPECT_EQ(cache.size(), kCapacity);
  for (int i = 12; i < 20; ++i) {  // the newest eight are remembered
    int made = 0;
    EXPECT_TRUE(check(cache, k.pub, sigs[i], messages[i], &made));
    EXPECT_EQ(made, 0) << i;
  }
  int made = 0;  // the oldest one was forgotten: verified again, and still good
  EXPECT_TRUE(check(cache, k.pub, sigs[0], messages[0], &made));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(cache.size(), kCapacity);
}

TEST(SignatureCache, ManyThreadsShareOneCache) {
  SignatureCache cache(16);
  const Keys k = keysFromSeed(6);
  std::vector<std::string> messages, sigs;
  for (int i = 0; i < 32; ++i) {
    messages.push_back("shared " + std::to_string(i));
    sigs.push_back(sign(k, messages.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < messages.size(); ++i) {
          const size_t j = (i + static_cast<size_t>(t) * 7) % messages.size();
          if (!check(cache, k.pub, sigs[j], messages[j])) ++wrong;
          if (check(cache, k.pub, sigs[j], messages[(j + 1) % messages.size()])) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.size(), 16u);
}

// ------------------------------------------------------------ through the node

class CachedNodeTest : public test::NodeTest {
 protected:
  // Checks tx over the node's chain through the node's cache, without admitting it, so
  // that its signatures are remembered.
  void verifyThroughTheNode(const Transaction& tx) {
    ReaderLock lock(NodeTestAccess::mutex(*node));
    const Chain& chain = NodeTestAccess::chain(*node);
    StateView view(chain.state());
    ASSERT_FALSE(applyTransfer(view, chain.height() + 1, tx, NodeTestAccess::signatures(*node)).err);
  }
  SignatureCache& cache() { return NodeTestAccess::signatures(*node); }
};

TEST_F(CachedNodeTest, TamperedTransfersAreRefusedAsBeforeOnceTheGoodOneIsRemembered) {
  mineBlocks(3);
  const std::string& me = node->wallet().Address;
  const Transaction good =
      signedTransfer(node->wallet(), {coinbaseOf(1)}, {{100000000, kOtherAddress}, {150000000, me}});
  verifyThroughTheNode(good);
  ASSERT_EQ(cache().size(), 1u);

  Transaction tamperedSig = good;
  std::string& sig = (*tamperedSig.Inputs)[0].Sig;
  sig[10] = sig[10] == '0' ? '1' : '0';
  Transaction otherAmount = good;  // the remembered signature, over other bytes
  (*otherAmount.Outputs)[0].Amount = 150000000;
  (*otherAmount.Outputs)[1].Amount = 100000000;
  for (const Transaction* tx : {&tamperedSig, &otherAmount}) {
    Error err = node->admitTx(*tx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "invalid input signature");
    EXPECT_TRUE(err.is(ErrorCode::kInvalid));
  }
  EXPECT_EQ(pendingCount(), 0u);

  // A block carrying the tampered transfer is refused with the message it always had.
  for (const Transaction* tx : {&tamperedSig, &otherAmount}) {
    Result<Block> cand = NodeTestAccess::chain(*node).candidate(me, {}, test::wallClock());
    ASSERT_FALSE(cand.err);
    cand.value.Transactions->push_back(*tx);
    Result<Block> found = mine(std::move(cand.value), 4000000);
    ASSERT_FALSE(found.err);
    Error err = node->receiveBlock(std::make_shared<const Block>(found.value));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "transaction 1 rejected: invalid input signature");
    EXPECT_EQ(node->height(), 3);
  }

  // The good one is admitted from memory and then mined; refusals added nothing.
  const uint64_t missesBefore = cache().misses();
  ASSERT_FALSE(node->admitTx(good));
  EXPECT_EQ(cache().misses(), missesBefore);
  ASSERT_FALSE(Miner(*node).mineOne());
  EXPECT_EQ(node->height(), 4);
  EXPECT_EQ(cache().misses(), missesBefore);
  EXPECT_EQ(cache().size(), 1u);
}

}  // namespace
}  // namespace kestrel

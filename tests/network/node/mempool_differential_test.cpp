// The mempool, which keeps its pending transfers' effect between admissions, against a
// reference that re-validates every pending transfer at each admission and checks each
// transfer in one sequential pass: both see the same admissions, prunes, restores and
// chain replacements, and must answer alike at every step.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "consensus/hash.h"
#include "consensus/transfer.h"
#include "network/node/mempool.h"
#include "network/node/signature_cache.h"
#include "network/node/node_fixture.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using test::kOtherAddress;
using test::signedTransfer;

Error refusal(const char* message) { return Error(ErrorCode::kInvalid, message); }

// A transfer's checks in the one pass that the ledger made before they were split into
// those without and those with ledger state.
Result<int64_t> referenceApply(StateView& view, int64_t height, const Transaction& tx, const std::string& id,
                               const SignatureVerifier& verifier) {
  if (tx.Kind != "transfer" || tx.CoinbaseHeight != 0 || !tx.CoinbaseEngine.empty() || !tx.Inputs ||
      tx.Inputs->empty() || tx.Inputs->size() > 100) {
    return refusal("invalid transfer format");
  }
  auto outSum = checkOutputs(tx.Outputs);
  if (outSum.err) return outSum.err;
  const std::vector<Input>& inputs = *tx.Inputs;
  std::vector<std::string> used;
  int64_t inSum = 0;
  SigningBytes signing(tx);
  std::string pub, sig;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    if (!validHash(in.TxID) || in.Index < 0 || in.Index > 100 || in.Pub.size() != 64 || in.Sig.size() != 128) {
      return refusal("invalid input shape");
    }
    for (size_t j = 0; j < i; ++j) {
      if (inputs[j].Index == in.Index && inputs[j].TxID == in.TxID) return refusal("duplicate input");
    }
    std::string key = outpointKey(in.TxID, in.Index);
    const UTXO* u = view.findUTXO(key);
    used.push_back(std::move(key));
    if (u == nullptr) return refusal("UTXO missing or already spent");
    if (!fromHex(in.Pub, pub) || pub.size() != 32 || owner(pub) != u->Owner) {
      return refusal("spending key does not own input");
    }
    if (!fromHex(in.Sig, sig)) return refusal("invalid input signature");
    const auto index = static_cast<int64_t>(i);
    if (!verifier.verify(pub, sig, signingName(id, index), [&] { return signing.forInput(index); })) {
      return refusal("invalid input signature");
    }
    if (u->Coinbase && height - u->CreatedHeight < 2) return refusal("coinbase not mature");
    if (u->Amount > std::numeric_limits<int64_t>::max() - inSum) {
      inSum = std::numeric_limits<int64_t>::max();
    } else {
      inSum += u->Amount;
    }
  }
  if (inSum < outSum.value) return refusal("transaction creates coins");
  for (const auto& k : used) view.spendUTXO(k);
  for (size_t j = 0; j < tx.Outputs->size(); ++j) {
    const Output& o = tx.Outputs->at(j);
    view.addUTXO(outpointKey(id, static_cast<int64_t>(j)), UTXO{o.Amount, o.Owner, height, false});
  }
  return inSum - outSum.value;
}

// The mempool as it was: every admission re-validates the whole pending set in ID order.
class ReferenceMempool {
 public:
  explicit ReferenceMempool(const SignatureVerifier& verifier) : verifier_(verifier) {}

  Error admit(const State& state, int64_t height, const std::string& id, const Transaction& tx, int64_t now,
              Mempool::Refusal* why) {
    *why = Mempool::Refusal::kConfirmed;
    if (state.Seen.count(id) != 0) return Error("transaction already confirmed");
    *why = Mempool::Refusal::kDuplicate;
    if (pending_.count(id) != 0) return Error("transaction already in mempool");
    StateView view(state);
    *why = Mempool::Refusal::kMempoolInvalid;
    for (const auto& [pendingID, pendingTx] : pending_) {
      Result<int64_t> applied = referenceApply(view, height, pendingTx, pendingID, verifier_);
      if (applied.err)
        return Error::wrap("mempool contains invalid transaction: " + applied.err.message(), applied.err);
    }
    *why = Mempool::Refusal::kInvalid;
    Result<int64_t> applied = referenceApply(view, height, tx, id, verifier_);
    if (applied.err) return applied.err;
    *why = Mempool::Refusal::kFull;
    if (pending_.size() >= Mempool::kLimit) return Error("testnet mempool full");
    *why = Mempool::Refusal::kNone;
    pending_.emplace(id, tx);
    admitted_[id] = {now, ++admissions_};
    return Error();
  }

  void prune(const State& state, int64_t height) {
    std::map<std::string, Transaction> kept;
    StateView view(state);
    for (auto& [id, tx] : pending_) {
      if (state.Seen.count(id) != 0) continue;
      if (referenceApply(view, height, tx, id, verifier_).err) continue;
      kept.emplace(id, std::move(tx));
    }
    pending_ = std::move(kept);
    for (auto it = admitted_.begin(); it != admitted_.end();)
      it = pending_.count(it->first) ? std::next(it) : admitted_.erase(it);
  }

  void restore(const State& state, int64_t height, const std::vector<Transaction>& dropped, int64_t now) {
    StateView view(state);
    for (const auto& [id, tx] : pending_) (void)referenceApply(view, height, tx, id, verifier_);
    for (const Transaction& tx : dropped) {
      if (pending_.size() >= Mempool::kLimit) break;
      if (tx.Kind != "transfer") continue;
      std::string id = transactionID(tx);
      if (state.Seen.count(id) != 0 || pending_.count(id) != 0) continue;
      if (referenceApply(view, height, tx, id, verifier_).err) continue;
      admitted_[id] = {now, ++admissions_};
      pending_.emplace(std::move(id), tx);
    }
    prune(state, height);
  }

  std::vector<Transaction> select(const State& state, int64_t height) const {
    StateView view(state);
    std::vector<Transaction> kept;
    for (const auto& [id, tx] : pending_) {
      if (referenceApply(view, height, tx, id, verifier_).ok()) kept.push_back(tx);
    }
    return kept;
  }

  const std::map<std::string, Transaction>& transactions() const { return pending_; }
  std::pair<int64_t, uint64_t> admission(const std::string& id) const {
    auto it = admitted_.find(id);
    return it == admitted_.end() ? std::pair<int64_t, uint64_t>{0, 0} : it->second;
  }

 private:
  const SignatureVerifier& verifier_;
  std::map<std::string, Transaction> pending_;
  std::map<std::string, std::pair<int64_t, uint64_t>> admitted_;
  uint64_t admissions_ = 0;
};

// Both mempools side by side over one chain, which the steps change.
class MempoolDifferentialTest : public test::NodeTest {
 protected:
  void start(std::shared_ptr<const SignatureVerifier> verifier) {
    verifier_ = std::move(verifier);
    pool.setVerifier(verifier_);  // null: directVerifier()
    reference = std::make_unique<ReferenceMempool>(verifier_ ? *verifier_ : directVerifier());
    chain = chainOf(node->currentBlocks());
  }

  static Chain chainOf(const std::vector<BlockPtr>& blocks) {
    Result<Chain> c = replay(blocks, test::wallClock());
    EXPECT_FALSE(c.err) << c.err.message();
    return std::move(c.value);
  }
  int64_t next() const { return chain.height() + 1; }

  // Admits tx into both; both must answer alike. Returns the answer.
  Error admit(const Transaction& tx, const std::string& label) {
    const std::string id = transactionID(tx);
    ++clock_;
    Mempool::Refusal why = Mempool::Refusal::kNone, referenceWhy = Mempool::Refusal::kNone;
    const uint64_t version = pool.version();
    Error got = pool.admit(chain.state(), next(), id, tx, clock_, &why);
    Error want = reference->admit(chain.state(), next(), id, tx, clock_, &referenceWhy);
    EXPECT_EQ(got.message(), want.message()) << label;
    EXPECT_EQ(got.code(), want.code()) << label;
    EXPECT_EQ(got.is(ErrorCode::kInvalid), want.is(ErrorCode::kInvalid)) << label;
    EXPECT_EQ(why, referenceWhy) << label;
    EXPECT_EQ(pool.version() > version, got.ok()) << label;
    expectSame(label);
    return got;
  }

  void prune(const std::string& label) {
    pool.prune(chain.state(), next());
    reference->prune(chain.state(), next());
    expectSame(label);
  }

  // Replaces the chain by `blocks` as the node does: the transfers of the blocks it no
  // longer has come back.
  void replaceChain(const std::vector<BlockPtr>& blocks, const std::string& label) {
    const std::vector<BlockPtr> before = chain.blocks();
    chain = chainOf(blocks);
    size_t shared = std::min(before.size(), blocks.size());
    while (shared > 0 && !(*before[shared - 1] == *blocks[shared - 1])) --shared;
    std::vector<Transaction> dropped;
    for (size_t i = shared; i < before.size(); ++i)
      dropped.insert(dropped.end(), before[i]->Transactions->begin(), before[i]->Transactions->end());
    ++clock_;
    pool.restore(chain.state(), next(), dropped, clock_);
    reference->restore(chain.state(), next(), dropped, clock_);
    expectSame(label);
  }

  void appendBlock(const std::vector<Transaction>& transfers, const std::string& label) {
    ASSERT_FALSE(chain.appendBlock(test::nextBlock(chain.blocks(), kOtherAddress, transfers), test::wallClock()));
    prune(label);
  }

  // The same pending transfers (IDs, transfers, admission times and order) and the same
  // selection for a block.
  void expectSame(const std::string& label) {
    EXPECT_EQ(ids(pool.transactions()), ids(reference->transactions())) << label;
    EXPECT_TRUE(pool.transactions() == reference->transactions()) << label;
    for (const auto& [id, tx] : reference->transactions()) {
      EXPECT_EQ(pool.admittedAt(id), reference->admission(id).first) << label << " " << id;
      EXPECT_EQ(pool.admissionOrder(id), reference->admission(id).second) << label << " " << id;
    }
    EXPECT_EQ(ids(pool.select(chain.state(), next())), ids(reference->select(chain.state(), next()))) << label;
  }

  static std::vector<std::string> ids(const std::map<std::string, Transaction>& pending) {
    std::vector<std::string> out;
    for (const auto& [id, tx] : pending) out.push_back(id);
    return out;
  }
  static std::vector<std::string> ids(const std::vector<Transaction>& txs) {
    std::vector<std::string> out;
    for (const Transaction& tx : txs) out.push_back(transactionID(tx));
    return out;
  }

  // Of signed transfers of `spend` to `me`, the one whose ID sorts right after (or right
  // before) `other`'s.
  Transaction transferSorted(const std::vector<std::pair<std::string, int64_t>>& spend, int64_t amount,
                             const std::string& other, bool after) {
    Transaction best;
    std::string bestID;
    for (int64_t k = 0; k < 300; ++k) {
      Transaction tx = signedTransfer(node->wallet(), spend, {{amount - k, node->wallet().Address}});
      const std::string id = transactionID(tx);
      if ((id > other) != after) continue;
      if (bestID.empty() || (after ? id < bestID : id > bestID)) {
        best = std::move(tx);
        bestID = id;
      }
    }
    EXPECT_FALSE(bestID.empty()) << "no transfer sorts as asked";
    return best;
  }

  // The first of make(0), make(1), ... whose ID begins with 4 to b: far enough from either
  // end of the order for transferSorted to find transfers on both sides.
  template <typename Make>
  static Transaction midOrder(Make make) {
    for (int64_t k = 0;; ++k) {
      Transaction tx = make(k);
      const char first = transactionID(tx)[0];
      if (first >= '4' && first <= 'b') return tx;
    }
  }

  Mempool pool;
  std::unique_ptr<ReferenceMempool> reference;
  Chain chain;

 private:
  std::shared_ptr<const SignatureVerifier> verifier_;
  int64_t clock_ = 1000;
};

// Changes one hex digit of input `index`'s signature: still well formed, no longer valid.
Transaction withBadSignature(Transaction tx, size_t index) {
  std::string& sig = tx.Inputs->at(index).Sig;
  sig[10] = sig[10] == '0' ? '1' : '0';
  return tx;
}

// Transfers with one fault or several, each refused in the order of the ledger's checks.
// Spends the confirmed coinbases of blocks 1 to 3 and the immature one of the tip (block 8).
std::vector<std::pair<std::string, Transaction>> faultyTransfers(const std::vector<BlockPtr>& blocks,
                                                                 const WalletFile& wallet, const WalletFile& stranger) {
  auto cb = [&](int64_t height) {
    return std::pair<std::string, int64_t>{test::coinbaseID(*blocks.at(height - 1)), 0};
  };
  const std::string me = wallet.Address;
  const std::pair<std::string, int64_t> missing{std::string(64, 'a'), 0};
  std::vector<std::pair<std::string, Transaction>> cases;
  auto add = [&](std::string label, Transaction tx) { cases.emplace_back(std::move(label), std::move(tx)); };

  Transaction coinbase = blocks.at(0)->Transactions->at(0);
  coinbase.CoinbaseHeight = 99;  // not the confirmed one
  add("coinbase kind", coinbase);
  Transaction noInputs = signedTransfer(wallet, {cb(1)}, {{1000, me}});
  noInputs.Inputs->clear();
  add("no inputs", noInputs);
  add("no outputs", signedTransfer(wallet, {cb(1)}, {}));
  add("zero output", signedTransfer(wallet, {cb(1)}, {{0, me}}));
  add("bad owner", signedTransfer(wallet, {cb(1)}, {{1000, "XYZ"}}));
  Transaction shortID = signedTransfer(wallet, {cb(1)}, {{1000, me}});
  shortID.Inputs->at(0).TxID.pop_back();
  add("input shape", shortID);
  add("duplicate input", signedTransfer(wallet, {cb(1), cb(1)}, {{1000, me}}));
  add("missing output", signedTransfer(wallet, {missing}, {{1000, me}}));
  add("stranger's key", signedTransfer(stranger, {cb(1)}, {{1000, me}}));
  Transaction badPub = signedTransfer(wallet, {cb(1)}, {{1000, me}});
  badPub.Inputs->at(0).Pub[0] = 'z';
  add("key not hex", badPub);
  Transaction badSigHex = signedTransfer(wallet, {cb(1)}, {{1000, me}});
  badSigHex.Inputs->at(0).Sig[0] = 'z';
  add("signature not hex", badSigHex);
  add("bad signature", withBadSignature(signedTransfer(wallet, {cb(1)}, {{1000, me}}), 0));
  add("immature", signedTransfer(wallet, {cb(8)}, {{1000, me}}));
  add("creates coins", signedTransfer(wallet, {cb(1)}, {{250000001, me}}));

  // Several faults: the first in the ledger's order wins.
  add("missing, then bad signature", withBadSignature(signedTransfer(wallet, {missing, cb(1)}, {{1000, me}}), 1));
  add("bad signature, then missing", withBadSignature(signedTransfer(wallet, {cb(1), missing}, {{1000, me}}), 0));
  add("immature, then bad signature", withBadSignature(signedTransfer(wallet, {cb(8), cb(1)}, {{1000, me}}), 1));
  add("bad signature, then immature", withBadSignature(signedTransfer(wallet, {cb(1), cb(8)}, {{1000, me}}), 0));
  add("bad signature on an immature output", withBadSignature(signedTransfer(wallet, {cb(8)}, {{1000, me}}), 0));
  Transaction missingBadPub = signedTransfer(wallet, {missing}, {{1000, me}});
  missingBadPub.Inputs->at(0).Pub[0] = 'z';
  add("missing with a key not hex", missingBadPub);
  Transaction strangerBadSig = withBadSignature(signedTransfer(stranger, {cb(1)}, {{1000, me}}), 0);
  add("stranger's key with a bad signature", strangerBadSig);
  Transaction shapeAfterMissing = signedTransfer(wallet, {missing, cb(2)}, {{1000, me}});
  shapeAfterMissing.Inputs->at(1).Index = 101;
  add("missing, then input shape", shapeAfterMissing);
  Transaction shapeAfterBadSig = withBadSignature(signedTransfer(wallet, {cb(1), cb(2)}, {{1000, me}}), 0);
  shapeAfterBadSig.Inputs->at(1).Index = -1;
  add("bad signature, then input shape", shapeAfterBadSig);
  Transaction duplicateAfterImmature = signedTransfer(wallet, {cb(8), cb(1), cb(1)}, {{1000, me}});
  add("immature, then duplicate input", duplicateAfterImmature);
  add("creates coins with a bad last signature",
      withBadSignature(signedTransfer(wallet, {cb(1), cb(2)}, {{600000000, me}}), 1));
  Transaction formatAndSignature = withBadSignature(signedTransfer(wallet, {cb(1)}, {{0, me}}), 0);
  add("zero output with a bad signature", formatAndSignature);
  add("stranger's key, then missing", signedTransfer(stranger, {cb(1), missing}, {{1000, me}}));
  return cases;
}

class MempoolDifferentialVerifierTest : public MempoolDifferentialTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MempoolDifferentialVerifierTest, FaultyTransfersAreRefusedAlikeOverChainAndPending) {
  mineBlocks(8);
  start(GetParam() ? std::make_shared<SignatureCache>() : nullptr);
  const std::string& me = node->wallet().Address;
  const WalletFile stranger = test::walletFromSeed(7);
  const auto faults = faultyTransfers(chain.blocks(), node->wallet(), stranger);
  // Over the chain alone, then with a pending transfer spending some of the same outputs.
  for (const auto& [label, tx] : faults) EXPECT_TRUE(admit(tx, "empty: " + label)) << label;
  ASSERT_FALSE(admit(signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, me}}), "pending"));
  for (const auto& [label, tx] : faults) EXPECT_TRUE(admit(tx, "pending: " + label)) << label;
  EXPECT_EQ(pool.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Verifiers, MempoolDifferentialVerifierTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cached" : "Direct"; });

TEST_F(MempoolDifferentialTest, AdmissionsPrunesRestoresAndReplacementsAgree) {
  mineBlocks(8);
  start(std::make_shared<SignatureCache>());
  const std::string& me = node->wallet().Address;
  const std::vector<BlockPtr> eight = chain.blocks();

  // Over the chain of 8 blocks (next height 9: coinbases 1 to 7 are mature).
  Transaction a = midOrder([&](int64_t k) {
    return signedTransfer(node->wallet(), {coinbaseOf(1)}, {{100000000, me}, {150000000 - k, me}});
  });
  const std::string aID = transactionID(a);
  ASSERT_FALSE(admit(a, "a"));
  EXPECT_TRUE(admit(a, "a again"));
  EXPECT_TRUE(admit(eight.at(0)->Transactions->at(0), "a confirmed coinbase"));
  EXPECT_TRUE(admit(signedTransfer(node->wallet(), {coinbaseOf(1)}, {{250000000, me}}), "spends a's input"));
  Transaction child = transferSorted({{aID, 0}}, 100000000, aID, true);
  ASSERT_FALSE(admit(child, "child of a"));
  EXPECT_TRUE(
      admit(signedTransfer(node->wallet(), {{aID, 0}}, {{100000000, kOtherAddress}}), "spends a's spent output"));
  Transaction grandchild = transferSorted({{transactionID(child), 0}}, 99999000, transactionID(child), true);
  ASSERT_FALSE(admit(grandchild, "grandchild"));
  Transaction b = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, kOtherAddress}});
  Transaction c = signedTransfer(node->wallet(), {coinbaseOf(3), coinbaseOf(4)}, {{499999000, me}});
  ASSERT_FALSE(admit(b, "b"));
  ASSERT_FALSE(admit(c, "c"));
  EXPECT_TRUE(
      admit(signedTransfer(node->wallet(), {coinbaseOf(5), coinbaseOf(4)}, {{1000, me}}), "spends c's second input"));

  // A child that sorts before its parent: admitted, after which the pending set no longer
  // applies in ID order and admissions are refused until the next prune.
  Transaction early = transferSorted({{aID, 1}}, 140000000, aID, false);
  ASSERT_FALSE(admit(early, "child sorted before a"));
  Transaction d = signedTransfer(node->wallet(), {coinbaseOf(6)}, {{250000000, me}});
  EXPECT_EQ(admit(d, "d while the mempool does not apply in ID order").message(),
            "mempool contains invalid transaction: UTXO missing or already spent");
  EXPECT_TRUE(admit(early, "that child again"));
  prune("prune over the same chain");
  EXPECT_FALSE(pool.contains(transactionID(early)));
  ASSERT_FALSE(admit(d, "d after the prune"));

  // A block confirms a (the children stay), spends b's input otherwise and splits a
  // coinbase into 100 outputs; the next one confirms another such split.
  Transaction split1 = midOrder([&](int64_t k) {
    std::vector<Output> hundred(100, Output{2500000, me});
    hundred[99].Amount -= k;
    return signedTransfer(node->wallet(), {coinbaseOf(7)}, hundred);
  });
  Transaction respendB = signedTransfer(node->wallet(), {coinbaseOf(2)}, {{250000000, me}});
  appendBlock({a, respendB, split1}, "block 9");
  EXPECT_TRUE(pool.contains(transactionID(child)));
  EXPECT_FALSE(pool.contains(transactionID(b)));
  EXPECT_TRUE(admit(a, "a now confirmed"));
  ASSERT_FALSE(admit(early, "the early child over its confirmed parent"));
  std::vector<Output> hundredMore(100, Output{2500000, me});
  Transaction split2 = signedTransfer(node->wallet(), {coinbaseOf(8)}, hundredMore);
  ASSERT_FALSE(admit(split2, "split2"));
  appendBlock({split2}, "block 10");
  EXPECT_EQ(pool.size(), 5u);  // child, grandchild, c, d, early
  const std::vector<BlockPtr> ten = chain.blocks();

  // A longer branch from block 8 replaces blocks 9 and 10: what they confirmed comes back
  // where it still applies, and what spent their outputs goes.
  std::vector<BlockPtr> fork = eight;
  Transaction respendD = signedTransfer(node->wallet(), {coinbaseOf(6)}, {{250000000, kOtherAddress}});
  fork.push_back(test::nextBlock(fork, kOtherAddress, {respendD}));
  fork = test::extend(fork, kOtherAddress, 2);
  replaceChain(fork, "fork from block 8");
  EXPECT_TRUE(pool.contains(aID));
  EXPECT_TRUE(pool.contains(transactionID(child)));
  EXPECT_FALSE(pool.contains(transactionID(d)));
  EXPECT_FALSE(pool.contains(transactionID(early)));
  EXPECT_TRUE(pool.contains(transactionID(split1)));
  const std::string split1ID = transactionID(split1);
  Transaction ofSplit = transferSorted({{split1ID, 5}}, 2500000, split1ID, true);
  ASSERT_FALSE(admit(ofSplit, "spends a restored transfer's output"));
  EXPECT_TRUE(admit(b, "b against the restored respend of its input"));
  EXPECT_TRUE(admit(respendD, "confirmed on the fork"));

  // And back to the first branch, longer now: the fork's transfer comes back.
  replaceChain(test::extend(ten, kOtherAddress, 2), "back to the first branch");
  EXPECT_TRUE(pool.contains(transactionID(respendD)));
  EXPECT_TRUE(pool.contains(transactionID(ofSplit)));
  EXPECT_FALSE(pool.contains(aID));

  // A block the node adopts but cannot write: the pending transfers stay as they are
  // until the next prune, and admissions meanwhile re-validate them over the new chain,
  // where one of them no longer applies.
  ASSERT_FALSE(chain.appendBlock(test::nextBlock(chain.blocks(), kOtherAddress,
                                                 {signedTransfer(node->wallet(), {coinbaseOf(3)}, {{250000000, me}})}),
                                 test::wallClock()));
  pool.keepOverChangedState();
  EXPECT_EQ(admit(signedTransfer(node->wallet(), {{split1ID, 98}}, {{2400000, me}}), "over a changed state").message(),
            "mempool contains invalid transaction: UTXO missing or already spent");
  prune("the prune after the changed state");
  EXPECT_FALSE(pool.contains(transactionID(c)));

  // Fill the mempool with one-input transfers of the confirmed split outputs.
  for (const Transaction* split : {&split2, &split1}) {
    for (int64_t i = 0; i < 100 && pool.size() < Mempool::kLimit; ++i) {
      if (split == &split1 && i == 5) continue;
      Transaction tx = signedTransfer(node->wallet(), {{transactionID(*split), i}}, {{2400000, kOtherAddress}});
      ASSERT_FALSE(admit(tx, "filling with output " + std::to_string(i)));
    }
  }
  ASSERT_EQ(pool.size(), Mempool::kLimit);
  EXPECT_EQ(admit(signedTransfer(node->wallet(), {{split1ID, 99}}, {{2400000, me}}), "full").message(),
            "testnet mempool full");
  EXPECT_TRUE(admit(signedTransfer(node->wallet(), {{split1ID, 0}}, {{2400000, me}}), "full, conflicting"));
  EXPECT_TRUE(admit(respendD, "full, duplicate"));
  EXPECT_TRUE(admit(withBadSignature(signedTransfer(node->wallet(), {{split1ID, 99}}, {{1000, me}}), 0),
                    "full, bad signature"));

  // A block confirming some of them makes room again.
  appendBlock({respendD, ofSplit}, "block 13");
  EXPECT_EQ(pool.size(), Mempool::kLimit - 2);
  ASSERT_FALSE(admit(signedTransfer(node->wallet(), {{split1ID, 99}}, {{2400000, me}}), "room again"));
}

}  // namespace
}  // namespace kestrel

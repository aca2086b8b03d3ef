// Block acceptance: every rule in order, subsidy and caps, and all-or-nothing behaviour.
#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "consensus/chain.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/ledger_internal.h"
#include "consensus/pow.h"
#include "consensus/state.h"
#include "consensus/wallet.h"
#include "support/consensus/ledger_builder.h"

namespace kestrel {
namespace {

using namespace test;

// Everything observable about a chain, to prove a refusal changed nothing.
struct Snapshot {
  int64_t height;
  std::string tip;
  std::vector<BlockPtr> blocks;
  State state;
  // The state is cloned, so that later changes to the chain cannot reach the saved copy and hide a
  // difference.
  explicit Snapshot(const Chain& c) : height(c.height()), tip(c.tip()), blocks(c.blocks()), state(c.state().clone()) {}
  void expectSame(const Chain& c) const {
    EXPECT_EQ(c.height(), height);
    EXPECT_EQ(c.tip(), tip);
    EXPECT_EQ(c.blocks(), blocks);
    EXPECT_EQ(c.state(), state);
  }
};

// Appends a block that must fail, then compares the chain with a snapshot taken before. The exact
// message matters: it proves which rule refused the block, and so the order of the rules. The
// ASSERT leaves only this helper, so the calling test goes on after a failure.
void expectRefused(Chain& c, const Block& b, const std::string& message, int64_t now = kNow) {
  Snapshot before(c);
  Error err = c.appendBlock(b, now);
  ASSERT_TRUE(err) << "accepted, expected " << message;
  EXPECT_EQ(err.message(), message);
  EXPECT_TRUE(err.is(ErrorCode::kInvalid)) << message;
  before.expectSame(c);
}

// Gives the tests two wallets from fixed seeds and a way to build blocks that break one chosen
// rule. The tests create their own chain, and a refused block leaves it usable for the next
// attempt.
class BlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    miner = walletFromSeed(7);
    payee = walletFromSeed(8);
  }
  // The next candidate, edited, then mined.
  Block next(Chain& c, const std::function<void(Block&)>& edit = nullptr,
             const std::vector<Transaction>& transfers = {}, int64_t now = kNow) {
    Block b = c.candidate(miner.Address, transfers, now).value;
    // The edit comes before mining, so the proof of work covers the changed content. Otherwise an
    // edited block could be refused for its work before the rule under test is reached.
    if (edit) edit(b);
    return mined(std::move(b));
  }
  // Needs a block that has a non-empty transaction list; the reference is into the block itself,
  // so edits through it change the block.
  Transaction& coinbase(Block& b) { return (*b.Transactions)[0]; }

  WalletFile miner, payee;
};

TEST_F(BlockTest, FirstBlockAccepted) {
  Chain c;
  Block b = next(c);
  EXPECT_EQ(b.Previous, genesisHash());
  ASSERT_FALSE(c.appendBlock(b, kNow));
  const State& s = c.state();
  const std::string cb = transactionID(coinbase(b));
  EXPECT_EQ(s.Minted.at("bitcoin"), 250000000);
  EXPECT_EQ(s.Counts.at("bitcoin"), 1);
  // The engine that has not mined yet already has an entry of zero; at() would throw if it were
  // absent.
  EXPECT_EQ(s.Minted.at("digibyte"), 0);
  EXPECT_EQ(s.Seen.count(cb), 1u);
  // Unspent outputs are keyed by transaction ID, a colon and the output index, so the coinbase's
  // single output ends in :0.
  EXPECT_EQ(s.UTXOs.at(cb + ":0"), (UTXO{250000000, miner.Address, 1, true}));
  EXPECT_EQ(c.tip(), blockHash(b));
  EXPECT_EQ(c.hashes(), std::vector<std::string>{blockHash(b)});
  // Block 2 is a scrypt block.
  Block b2 = next(c);
  EXPECT_EQ(b2.Engine, "digibyte");
  ASSERT_FALSE(c.appendBlock(b2, kNow));
  EXPECT_EQ(c.tip(), blockHash(b2));
  EXPECT_EQ(b2.Previous, blockHash(b));
}

// Each refusal leaves the chain empty, so every block here is a candidate for height 1 and the
// cases do not affect each other.
TEST_F(BlockTest, LinkageEngineAndWork) {
  Chain c;
  expectRefused(c, next(c, [](Block& b) { b.Engine = "digibyte"; }), "incorrect engine or target bits");
  // Engine names are compared with their case.
  expectRefused(c, next(c, [](Block& b) { b.Engine = "Bitcoin"; }), "incorrect engine or target bits");
  expectRefused(c, next(c, [](Block& b) { b.Bits = 11; }), "incorrect engine or target bits");
  expectRefused(c, next(c, [](Block& b) { b.Height = 2; }), "wrong parent or block height");
  expectRefused(c, next(c, [](Block& b) { b.Previous = std::string(64, '0'); }), "wrong parent or block height");
  // The block starts with valid work, and its nonce is then raised until the work no longer holds.
  // Nothing else is wrong with it.
  Block bad = next(c);
  while (validWork(bad)) ++bad.Nonce;
  expectRefused(c, bad, "invalid proof of work");
  // A changed transaction changes the Merkle root and so the work.
  Block tampered = next(c);
  coinbase(tampered).Outputs->at(0).Amount -= 1;
  // The altered block may still meet the target by chance, in which case there is no work failure
  // to expect.
  if (!validWork(tampered)) expectRefused(c, tampered, "invalid proof of work");
  // Linkage is tested before anything else: wrong height and wrong engine together.
  expectRefused(c,
                next(c,
                     [](Block& b) {
                       b.Height = 3;
                       b.Engine = "x";
                     }),
                "wrong parent or block height");
}

TEST_F(BlockTest, TransactionCount) {
  Chain c;
  expectRefused(c, next(c, [](Block& b) { b.Transactions->clear(); }), "invalid transactions count");
  expectRefused(c, next(c, [](Block& b) { b.Transactions.reset(); }), "invalid transactions count");
  // The 501 entries are all copies of the coinbase, which would also fail as replays. The expected
  // message shows that the count is tested first.
  Block big = next(c, [](Block& b) {
    Transaction filler = (*b.Transactions)[0];
    b.Transactions->resize(501, filler);
  });
  expectRefused(c, big, "invalid transactions count");
}

TEST_F(BlockTest, TimestampBounds) {
  struct Case {
    int64_t timestamp;
    bool accepted;
  };
  // Both limits are inclusive: 7200 seconds ahead of the clock passes and 7201 does not, and
  // 1700000000 is the earliest time accepted.
  const std::vector<Case> cases = {{kNow + 7200, true}, {kNow + 7201, false}, {1700000000, true}, {1699999999, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.timestamp);
    // A new chain for each case keeps an accepted block from becoming the parent of the next one,
    // which would bring in the rule on moving back.
    Chain c;
    Block b = next(c, [&](Block& x) { x.Timestamp = tc.timestamp; });
    if (tc.accepted) {
      EXPECT_FALSE(c.appendBlock(b, kNow));
    } else {
      expectRefused(c, b, "block timestamp out of range");
    }
  }
  Chain c;
  ASSERT_FALSE(c.appendBlock(next(c), kNow));
  // With a parent made at kNow, a step back of 300 seconds is allowed and one of 301 is not. The
  // refused block comes first because an accepted one would become the new parent.
  expectRefused(c, next(c, [](Block& x) { x.Timestamp = kNow - 301; }), "timestamp moved back more than allowed");
  EXPECT_FALSE(c.appendBlock(next(c, [](Block& x) { x.Timestamp = kNow - 300; }), kNow));
}

// An absent input list and an empty one give different transaction IDs, so the two forms must not
// be merged, although both are valid. Each block needs its own chain because both are for height
// 1.
TEST_F(BlockTest, CoinbaseInputsEmptyOrAbsentBothAccepted) {
  Chain withEmpty, withNull;
  Block a = next(withEmpty);
  Block b = next(withNull, [&](Block& x) { coinbase(x).Inputs.reset(); });
  ASSERT_TRUE(coinbase(a).Inputs.has_value());
  EXPECT_NE(transactionID(coinbase(a)), transactionID(coinbase(b)));
  EXPECT_FALSE(withEmpty.appendBlock(a, kNow));
  EXPECT_FALSE(withNull.appendBlock(b, kNow));
}

TEST_F(BlockTest, CoinbaseForm) {
  Chain c;
  // The coinbase must name the height and engine of its own block; here that is height 1, so 2 is
  // refused.
  expectRefused(c, next(c, [&](Block& b) { coinbase(b).CoinbaseHeight = 2; }), "invalid coinbase");
  expectRefused(c, next(c, [&](Block& b) { coinbase(b).CoinbaseEngine = "Bitcoin"; }), "invalid coinbase");
  expectRefused(c, next(c, [&](Block& b) { coinbase(b).Kind = "Coinbase"; }), "invalid coinbase");
  expectRefused(c,
                next(c,
                     [&](Block& b) {
                       // A second output makes the coinbase invalid even when its amount and owner
                       // are well formed.
                       coinbase(b).Outputs->push_back(Output{1, miner.Address});
                     }),
                "invalid coinbase");
  expectRefused(c, next(c, [&](Block& b) { coinbase(b).Inputs->push_back(Input{}); }), "invalid coinbase");
  // An address in upper case is not accepted as the same owner.
  expectRefused(c, next(c, [&](Block& b) { coinbase(b).Outputs->at(0).Owner = upper(miner.Address); }),
                "invalid output amount/owner");
  expectRefused(c, next(c, [&](Block& b) { coinbase(b).Outputs->at(0).Amount = 0; }), "invalid output amount/owner");
  // One unit above the subsidy of 250000000, in a block without fees to cover it.
  expectRefused(c, next(c, [&](Block& b) { coinbase(b).Outputs->at(0).Amount = 250000001; }),
                "coinbase reward exceeds subsidy plus fees");
  // A miner may claim less than the subsidy. Only the claimed amount counts as minted, so the
  // total becomes 1.
  ASSERT_FALSE(c.appendBlock(next(c, [&](Block& b) { coinbase(b).Outputs->at(0).Amount = 1; }), kNow));
  EXPECT_EQ(c.state().Minted.at("bitcoin"), 1);
}

// A chain of two blocks whose first coinbase is spendable at height 3.
class FundedTest : public BlockTest {
 protected:
  void SetUp() override {
    // Must run first: the blocks below pay to the miner's wallet, which is set there.
    BlockTest::SetUp();
    ASSERT_FALSE(c.appendBlock(next(c), kNow));
    cb1 = transactionID((*c.blocks()[0]->Transactions)[0]);
    ASSERT_FALSE(c.appendBlock(next(c), kNow));
  }
  // Spends the whole first coinbase of 250000000. Whatever amount and change leave over is the
  // fee, and a change of 0 adds no second output.
  Transaction payment(int64_t amount, int64_t change) {
    std::vector<Output> outs{Output{amount, payee.Address}};
    if (change > 0) outs.push_back(Output{change, miner.Address});
    return transfer(miner, {{cb1, 0}}, outs);
  }
  Chain c;
  std::string cb1;
};

TEST_F(FundedTest, FeesGoToTheCoinbaseButAreNotIssued) {
  // The outputs add up to 249999000, which leaves a fee of 1000. The candidate therefore claims
  // 250001000, while the minted total grows by the subsidy alone.
  Transaction tx = payment(125000000, 124999000);
  Block b = next(c, nullptr, {tx});
  EXPECT_EQ(coinbase(b).Outputs->at(0).Amount, 250001000);
  const int64_t mintedBefore = c.state().Minted.at("bitcoin");
  ASSERT_FALSE(c.appendBlock(b, kNow));
  EXPECT_EQ(c.state().Minted.at("bitcoin") - mintedBefore, 250000000);
  EXPECT_EQ(c.state().UTXOs.count(cb1 + ":0"), 0u);
  EXPECT_EQ(c.state().UTXOs.at(transactionID(tx) + ":0").Owner, payee.Address);
  // The confirmed transfer cannot come again, even in a block where it would apply.
  Block again = next(c, [&](Block& x) { x.Transactions->push_back(tx); });
  // The input is spent by now as well, so this message shows that the ID is tested before the
  // inputs are looked up.
  expectRefused(c, again, "replayed transaction ID");
}

TEST_F(FundedTest, WrappedTransferErrorKeepsTheInnerError) {
  Transaction tx = payment(250000000, 0);
  (*tx.Inputs)[0].Sig[0] = (*tx.Inputs)[0].Sig[0] == 'a' ? 'b' : 'a';
  // The transfer is added in the edit, so it goes into the block without passing through the
  // candidate's own list of transfers.
  Block b = next(c, [&](Block& x) { x.Transactions->push_back(tx); });
  Snapshot before(c);
  Error err = c.appendBlock(b, kNow);
  ASSERT_TRUE(err);
  // Positions count from the coinbase as 0, so the first transfer is transaction 1.
  EXPECT_EQ(err.message(), "transaction 1 rejected: invalid input signature");
  EXPECT_EQ(err.inner().message(), "invalid input signature");
  // Matching by message also finds the wrapped error, so callers can test for the cause without
  // knowing the position.
  EXPECT_TRUE(err.is("invalid input signature"));
  before.expectSame(c);
}

TEST_F(FundedTest, LaterTransferPositionAndImmatureCoinbase) {
  Transaction ok = payment(250000000, 0);
  // Spends the coinbase of block 2 in block 3, one block too early, while the coinbase of block 1
  // is already mature there.
  Transaction immature =
      transfer(miner, {{transactionID((*c.blocks()[1]->Transactions)[0]), 0}}, {Output{250000000, payee.Address}});
  Block b = next(c, [&](Block& x) {
    x.Transactions->push_back(ok);
    x.Transactions->push_back(immature);
  });
  Error err = c.appendBlock(b, kNow);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "transaction 2 rejected: coinbase not mature");
  // The valid transfer before the bad one does not save the block: the height stays at 2.
  EXPECT_EQ(c.height(), 2);
}

TEST_F(FundedTest, CoinbaseNotFirstAndTransferFirst) {
  // A second coinbase with its own ID, so that its kind is what fails.
  Block second = next(c, [&](Block& x) {
    Transaction extra = (*x.Transactions)[0];
    extra.Outputs->at(0).Amount = 5;
    x.Transactions->push_back(extra);
  });
  expectRefused(c, second, "coinbase not first");
  // The transfer takes the coinbase's place, so the block has no coinbase at all and fails on the
  // form of its first transaction.
  Block transferFirst = next(c, [&](Block& x) { (*x.Transactions)[0] = payment(250000000, 0); });
  expectRefused(c, transferFirst, "invalid coinbase");
  // An exact copy has the same ID, so it is refused as a replay before its kind matters. IDs seen
  // earlier in the same block count too.
  Block twice = next(c, [&](Block& x) { x.Transactions->push_back((*x.Transactions)[0]); });
  expectRefused(c, twice, "replayed transaction ID");
}

TEST_F(FundedTest, OutputOfEarlierTransferSpentInSameBlock) {
  Transaction first = payment(125000000, 125000000);
  // Spends the change output of a transfer that is not yet in the chain. This works only because
  // transactions are applied in order, each seeing the outputs of those before it.
  Transaction second = transfer(miner, {{transactionID(first), 1}}, {Output{125000000, payee.Address}});
  ASSERT_FALSE(c.appendBlock(next(c, nullptr, {first, second}), kNow));
  EXPECT_EQ(c.state().UTXOs.count(transactionID(second) + ":0"), 1u);
  // Created and spent within one block, so nothing of it remains afterwards.
  EXPECT_EQ(c.state().UTXOs.count(transactionID(first) + ":1"), 0u);
}

TEST_F(BlockTest, SubsidyHalvesAfterFourPointTwoMillionBlocksOfOneEngine) {
  Chain c;
  // Sets the block count directly, since mining up to the first halving is out of the question.
  // The count decides the subsidy: one full interval halves 250000000 to 125000000.
  ChainTestAccess::state(c).Counts["bitcoin"] = kHalvingInterval;
  Block b = next(c);
  EXPECT_EQ(coinbase(b).Outputs->at(0).Amount, 125000000);
  // The subsidy from before the halving is now too much.
  expectRefused(c, next(c, [&](Block& x) { coinbase(x).Outputs->at(0).Amount = 250000000; }),
                "coinbase reward exceeds subsidy plus fees");
  ASSERT_FALSE(c.appendBlock(b, kNow));
  EXPECT_EQ(c.state().Counts.at("bitcoin"), kHalvingInterval + 1);
  // The other engine keeps its own schedule.
  Block d = next(c);
  EXPECT_EQ(d.Engine, "digibyte");
  // Its own count is still 0, so it pays the full subsidy.
  EXPECT_EQ(coinbase(d).Outputs->at(0).Amount, 250000000);
  ASSERT_FALSE(c.appendBlock(d, kNow));
}

TEST_F(BlockTest, SubsidyEndsAfterSixtyThreeHalvings) {
  EXPECT_EQ(ledger::subsidyFor(0), 250000000);
  EXPECT_EQ(ledger::subsidyFor(2 * kHalvingInterval - 1), 125000000);
  // Halving rounds down: 250000000 divided by 2^27 is about 1.86, which gives 1, and one more
  // halving gives 0.
  EXPECT_EQ(ledger::subsidyFor(27 * kHalvingInterval), 1);
  EXPECT_EQ(ledger::subsidyFor(28 * kHalvingInterval), 0);
  EXPECT_EQ(ledger::subsidyFor(63 * kHalvingInterval), 0);
  // Far more halvings than a 64-bit value has bits; a plain shift by that many would be undefined
  // in C++.
  EXPECT_EQ(ledger::subsidyFor(INT64_MAX), 0);
  Chain c;
  ChainTestAccess::state(c).Counts["bitcoin"] = 63 * kHalvingInterval;
  expectRefused(c, next(c, [&](Block& x) { coinbase(x).Outputs->at(0).Amount = 1; }),
                "coinbase reward exceeds subsidy plus fees");
}

TEST_F(BlockTest, EngineIssuanceCap) {
  Chain c;
  // Leaves 100000000 to issue, less than the subsidy of 250000000, so the cap and not the subsidy
  // limits the claim.
  ChainTestAccess::state(c).Minted["bitcoin"] = kEngineSupplyCap - 100000000;
  Block b = next(c);
  EXPECT_EQ(coinbase(b).Outputs->at(0).Amount, 100000000) << "the candidate claims only what is left";
  // One unit over the cap but well under the subsidy, so only the cap can refuse it.
  expectRefused(c, next(c, [&](Block& x) { coinbase(x).Outputs->at(0).Amount = 100000001; }),
                "engine issuance cap exceeded");
  ASSERT_FALSE(c.appendBlock(b, kNow));
  EXPECT_EQ(c.state().Minted.at("bitcoin"), kEngineSupplyCap);
  // This block also moves the turn back to bitcoin, whose cap is now reached.
  ASSERT_FALSE(c.appendBlock(next(c), kNow));  // digibyte still issues
  // A capped engine with no fees to claim cannot produce a block at all.
  Block capped = next(c);
  EXPECT_EQ(coinbase(capped).Outputs->at(0).Amount, 0);
  // The candidate can claim only 0, and an output of 0 is itself invalid; claiming 1 instead
  // breaks the cap.
  expectRefused(c, capped, "invalid output amount/owner");
  expectRefused(c, next(c, [&](Block& x) { coinbase(x).Outputs->at(0).Amount = 1; }), "engine issuance cap exceeded");
}

// Hashes each block in two ways: step by step from transaction IDs computed once, and through the
// functions that take the whole block. The results must be equal, or blocks would get different
// hashes depending on the path. None of the blocks is mined, because only the hashes are compared.
TEST(BlockHashing, PrecomputedHeaderMatchesTheReference) {
  WalletFile m = walletFromSeed(9);
  Chain c;
  Block b = c.candidate(m.Address, {}, kNow).value;
  std::vector<Block> blocks;
  blocks.push_back(b);
  Block odd = b;
  // Holds characters that text encoders tend to treat specially: markup signs, a line break, a
  // quote, an invalid UTF-8 byte and U+2028. Both paths must write them alike.
  odd.Previous = "<&>\n\"\xff\xe2\x80\xa8";
  // The largest unsigned nonce and a negative timestamp catch a wrong sign or width when numbers
  // are written.
  odd.Nonce = UINT64_MAX;
  odd.Timestamp = -5;
  blocks.push_back(odd);
  Block many = b;
  // Four more coinbases with different heights, and so different IDs, make five leaves, an odd
  // number for the Merkle tree.
  for (int i = 0; i < 4; ++i) {
    Transaction t = (*b.Transactions)[0];
    t.CoinbaseHeight = 100 + i;
    many.Transactions->push_back(t);
  }
  blocks.push_back(many);
  Block none = b;
  // An absent list must also give the same Merkle root on both paths.
  none.Transactions.reset();
  blocks.push_back(none);
  Block scrypt = b;
  scrypt.Engine = "digibyte";
  blocks.push_back(scrypt);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    auto ids = ledger::computeIDs(blocks[i]);
    const std::string merkle = merkleRoot(ids.raw);
    EXPECT_EQ(merkle, merkleRoot(blocks[i]));
    const std::string hdr = headerFor(blocks[i], merkle);
    EXPECT_EQ(hdr, header(blocks[i]));
    auto digest = engineHash(blocks[i].Engine, hdr);
    ASSERT_FALSE(digest.err);
    EXPECT_EQ(toHex(digest.value), blockHash(blocks[i]));
    for (size_t j = 0; j < ids.hex.size(); ++j) EXPECT_EQ(ids.hex[j], transactionID((*blocks[i].Transactions)[j]));
  }
  // An unknown engine name is an error, not a fall back to a default hash.
  EXPECT_TRUE(engineHash("Bitcoin", "x").err);
}

}  // namespace
}  // namespace kestrel

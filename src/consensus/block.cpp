// Block acceptance: the consensus rule by which a block extends a chain.
#include "consensus/chain.h"

#include <utility>

#include "base/strings.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/ledger_internal.h"
#include "consensus/pow.h"
#include "consensus/transfer.h"

namespace kestrel {

namespace ledger {

// Fills raw and hex in parallel, both indexed by transaction position: raw feeds the merkle root,
// hex the state lookups. A block without a transaction list gives empty lists.
BlockIDs computeIDs(const Block& b) {
  BlockIDs ids;
  if (!b.Transactions) return ids;
  const auto& txs = *b.Transactions;
  ids.raw.reserve(txs.size());
  ids.hex.reserve(txs.size());
  std::string buf;
  for (const Transaction& tx : txs) {
    // appendJSON adds to the buffer, so without the clear each ID would also cover the
    // transactions before it.
    buf.clear();
    appendJSON(buf, tx);
    ids.raw.push_back(doubleSHA(buf));
    ids.hex.push_back(toHex(ids.raw.back()));
  }
  return ids;
}

// Needs work.ids filled first, since each signature is named by transaction ID and input index.
// Starts at 1 because position 0 belongs to the coinbase. Results are appended in block order, the
// order in which CheckedAheadVerifier searches them.
void checkSignaturesAhead(const Block& b, const SignatureVerifier& verifier, BlockWork& work) {
  if (!b.Transactions) return;
  const auto& txs = *b.Transactions;
  std::string pub, sig;
  for (size_t t = 1; t < txs.size() && t < work.ids.hex.size(); ++t) {
    const Transaction& tx = txs[t];
    // Transfers whose format fails never reach their signatures.
    if (tx.Kind != "transfer" || !tx.Inputs || tx.Inputs->empty() || tx.Inputs->size() > 100) continue;
    SigningBytes signing(tx);
    for (size_t j = 0; j < tx.Inputs->size(); ++j) {
      const Input& in = (*tx.Inputs)[j];
      // Malformed keys or signatures leave no entry, so a later question about them goes to the
      // fallback verifier.
      if (!fromHex(in.Pub, pub) || pub.size() != 32 || !fromHex(in.Sig, sig) || sig.size() != 64) continue;
      const auto index = static_cast<int64_t>(j);
      CheckedSignature c;
      c.name = signingName(work.ids.hex[t], index);
      c.valid = verifier.verify(pub, sig, c.name, [&] { return signing.forInput(index); });
      c.pub = pub;
      c.sig = sig;
      work.signatures.push_back(std::move(c));
      // The rules refuse the block at its first bad signature.
      if (!work.signatures.back().valid) return;
    }
  }
}

// Answers from the results checked ahead when digest, key and signature all match, otherwise asks
// the fallback. next_ moves past each match, so questions asked in block order find their entry
// without rescanning; a miss leaves next_ where it was.
bool CheckedAheadVerifier::verify(std::string_view pub32, std::string_view sig64, const Digest& messageDigest,
                                  const std::function<std::string()>& message) const {
  if (checked_ != nullptr) {
    for (size_t k = next_; k < checked_->size(); ++k) {
      const CheckedSignature& c = (*checked_)[k];
      if (c.name == messageDigest && c.pub == pub32 && c.sig == sig64) {
        next_ = k + 1;
        return c.valid;
      }
    }
  }
  return fallback_.verify(pub32, sig64, messageDigest, message);
}

// Halves kBaseSubsidy once per kHalvingInterval blocks counted: a count of kHalvingInterval - 1
// still earns the full amount, kHalvingInterval earns half. From 63 halvings on the result is 0,
// which also keeps the shift below the width of int64_t.
int64_t subsidyFor(int64_t count) {
  const int64_t q = count > 0 ? count / kHalvingInterval : 0;
  return q < 63 ? (kBaseSubsidy >> q) : 0;
}

}  // namespace ledger

// Two successive heights share one count: heights 1 and 2 give 0, heights 3 and 4 give 1.
// appendWith uses the engine's live count instead.
int64_t blockSubsidy(int64_t height) { return ledger::subsidyFor(height > 0 ? (height - 1) / 2 : 0); }

Chain::Chain() = default;

// On an empty chain this is the genesis hash, so the first block must name that as its Previous.
const std::string& Chain::tip() const { return hashes_.empty() ? genesisHash() : hashes_.back(); }

Error Chain::appendBlock(const Block& block, int64_t now) {
  return appendBlock(std::make_shared<const Block>(block), now);
}

Error Chain::appendBlock(BlockPtr blockPtr, int64_t now) { return appendWith(std::move(blockPtr), now, nullptr); }

// Runs the checks in a fixed order and returns at the first failure; state_, blocks_ and hashes_
// change only after the last one has passed. A non-null pre must have been computed from this same
// block, because its IDs and digest are used without being recomputed.
Error Chain::appendWith(BlockPtr blockPtr, int64_t now, const ledger::BlockWork* pre) {
  if (!blockPtr) return ledger::refusal("wrong parent or block height");
  const Block& b = *blockPtr;

  // 1-3: linkage, engine turn and target, proof of work.
  if (b.Height != height() + 1 || b.Previous != tip()) return ledger::refusal("wrong parent or block height");
  if (full()) return ledger::refusal(kChainFullText);
  const std::string engine = engineForHeight(b.Height);
  if (b.Engine != engine || b.Bits != engineBits(engine)) return ledger::refusal("incorrect engine or target bits");
  // A replay hands in the IDs and the work it computed ahead; the checks stay the same.
  ledger::BlockIDs ownIDs;
  if (pre == nullptr) ownIDs = ledger::computeIDs(b);
  const ledger::BlockIDs& ids = pre != nullptr ? pre->ids : ownIDs;
  // The header commits to the raw IDs through the merkle root, so changing a transaction changes
  // the hash. A digest from pre still has to meet the target below.
  Result<Digest> digest = pre != nullptr && pre->hashed ? Result<Digest>(pre->digest)
                                                        : engineHash(b.Engine, headerFor(b, merkleRoot(ids.raw)));
  if (digest.err || !meetsBits(digest.value, b.Bits)) return ledger::refusal("invalid proof of work");
  const bool checkSignatures = pre == nullptr || !pre->trusted;
  // Signatures a replay checked ahead are answered from its work.
  const ledger::CheckedAheadVerifier checkedAhead(pre != nullptr ? &pre->signatures : nullptr, verifier());

  // 4-6: size and timestamps.
  const size_t ntx = b.Transactions ? b.Transactions->size() : 0;
  // A missing list counts as 0 and is refused here, before the list is dereferenced.
  if (ntx < 1 || ntx > 500) return ledger::refusal("invalid transactions count");
  if (b.Timestamp > now + 7200 || b.Timestamp < 1700000000) return ledger::refusal("block timestamp out of range");
  if (!blocks_.empty() && b.Timestamp < blocks_.back()->Timestamp - ledger::kParentTimeAllowance) {
    return ledger::refusal("timestamp moved back more than allowed");
  }

  // 7-8: every transaction on a change set over the live state.
  StateView work(state_);
  const auto& txs = *b.Transactions;
  int64_t fees = 0;
  for (size_t i = 0; i < ntx; ++i) {
    const std::string& id = ids.hex[i];
    // IDs are marked in the change set as the loop goes, so this refuses a repeat within the block
    // as well as one from an earlier block.
    if (work.seen(id)) return ledger::refusal("replayed transaction ID");
    work.markSeen(id);
    if (i == 0) continue;
    if (txs[i].Kind == "coinbase") return ledger::refusal("coinbase not first");
    // Transfers share one change set, so their order in the block matters. The coinbase output is
    // added only after the loop.
    auto fee = ledger::applyTransferWithID(work, b.Height, txs[i], &id, checkedAhead, checkSignatures);
    if (fee.err) {
      return Error::wrap(strprintf("transaction %zu rejected: %s", i, fee.err.message().c_str()), fee.err);
    }
    fees += fee.value;
  }

  // 9-13: the coinbase against subsidy, fees and the engine's cap.
  const Transaction& cb = txs[0];
  if (cb.Kind != "coinbase" || (cb.Inputs && !cb.Inputs->empty()) || !cb.Outputs || cb.Outputs->size() != 1 ||
      cb.CoinbaseHeight != b.Height || cb.CoinbaseEngine != b.Engine) {
    return ledger::refusal("invalid coinbase");
  }
  auto reward = checkOutputs(cb.Outputs);
  if (reward.err) return reward.err;
  // The count is read before this block is added to it, so an engine's first block is paid for
  // count 0.
  const int64_t subsidy = ledger::subsidyFor(work.count(engine));
  if (reward.value > fees + subsidy) return ledger::refusal("coinbase reward exceeds subsidy plus fees");
  // Only the part above the fees is new supply. With fees of 30, a reward of 100 issues 70 and
  // needs a subsidy of at least 70; a reward of 20 issues 0.
  const int64_t issued = reward.value > fees ? reward.value - fees : 0;
  const int64_t minted = work.minted(engine);
  // Subtracting from the cap tests minted + issued without forming a sum that might overflow.
  if (minted > kEngineSupplyCap - issued) return ledger::refusal("engine issuance cap exceeded");

  // 14-16: issuance, the coinbase output, then install state and block together.
  work.setMinted(engine, minted + issued);
  work.setCount(engine, work.count(engine) + 1);
  work.addUTXO(outpointKey(ids.hex[0], 0), UTXO{reward.value, (*cb.Outputs)[0].Owner, b.Height, true});
  // No check may follow this line, since the live state has now changed. The two pushes below keep
  // blocks_ and hashes_ aligned, one hash per block.
  std::move(work).commitTo(state_);
  blocks_.push_back(std::move(blockPtr));
  hashes_.push_back(toHex(digest.value));
  return Error();
}

}  // namespace kestrel

// Transfer validation: the output rules, the signing bytes and applyTransfer.
#include "consensus/transfer.h"

#include <algorithm>
#include <limits>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/ledger_internal.h"

namespace kestrel {

namespace {
// Validates a transfer in two stages and applies it to a layered view. The precheck settles what
// needs no ledger, recording the first fault with its place, the transaction ID, the output total
// and the address of each key it decoded. The apply stage then walks the inputs against the view
// and returns that fault only at the point where a single pass would have met it. The view is
// changed after the last check, so a refusal leaves it as it was. The applyTransfer overloads run
// through both stages.
constexpr std::string_view kTransferDomain = "KRL-TESTNET-TRANSFER-02";
constexpr std::string_view kSigningNameTag = "KRL-TESTNET-TRANSFER-02 signing name";
}  // namespace

std::string SigningBytes::forInput(int64_t index) {
  if (!ready_) {
    Transaction blank = tx_;
    // A missing input list becomes an empty one, so the loop below has a list to walk.
    if (!blank.Inputs) blank.Inputs.emplace();
    for (auto& in : *blank.Inputs) in.Sig.clear();
    blankTx_ = encode(blank);
    ready_ = true;
  }
  std::string out;
  // The fixed text around the transaction takes 51 bytes, which leaves 13 for the digits of the
  // index before the string has to grow.
  out.reserve(blankTx_.size() + 64);
  out.append("{\"domain\":");
  json::appendString(out, kTransferDomain);
  out.append(",\"index\":");
  json::appendInt(out, index);
  out.append(",\"tx\":");
  out.append(blankTx_);
  out.push_back('}');
  return out;
}

Digest signingName(std::string_view txID, int64_t index) {
  // Tag, a zero byte, the index, the ID: built on the stack for a 64-digit ID.
  char buf[kSigningNameTag.size() + 1 + 8 + 64];
  std::string heap;
  const size_t size = kSigningNameTag.size() + 1 + 8 + txID.size();
  // A 64-digit ID fills buf exactly; a longer one makes the comma expression size the heap string
  // first and then use its storage.
  char* named = size <= sizeof buf ? buf : (heap.resize(size), heap.data());
  char* p = std::copy(kSigningNameTag.begin(), kSigningNameTag.end(), named);
  *p++ = '\0';
  const auto u = static_cast<uint64_t>(index);
  // Highest byte first: index 258 gives six zero bytes, then 1 and 2. The fixed width keeps the ID
  // at the same offset whatever the index is.
  for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<char>((u >> shift) & 0xff);
  std::copy(txID.begin(), txID.end(), p);
  return sha256(std::string_view(named, size));
}

std::string signingBytes(int64_t index, const Transaction& tx) { return SigningBytes(tx).forInput(index); }

Result<int64_t> checkOutputs(const List<Output>& outputs) {
  if (!outputs || outputs->empty() || outputs->size() > 100) {
    return ledger::refusal("invalid outputs count");
  }
  int64_t sum = 0;
  for (const Output& o : *outputs) {
    // The amount is bounded before it is subtracted from the cap, so neither the subtraction nor
    // the later addition can overflow. With the sum 5 below the cap, an output of 5 passes and one
    // of 6 is refused.
    if (o.Amount < 1 || o.Amount > kTotalSupplyCap || !validOwner(o.Owner) || sum > kTotalSupplyCap - o.Amount) {
      return ledger::refusal("invalid output amount/owner");
    }
    sum += o.Amount;
  }
  return sum;
}

namespace ledger {

TransferPrecheck precheckTransferWithID(const Transaction& tx, const std::string* knownID,
                                        const SignatureVerifier& verifier, bool checkSignatures) {
  TransferPrecheck pre;
  // Moves the local result out with the owners gathered so far, which the apply stage needs for
  // the inputs before the fault.
  auto refuse = [&pre](TransferPrecheck::Place place, size_t input, const char* message) {
    pre.fault = refusal(message);
    pre.place = place;
    pre.input = input;
    return std::move(pre);
  };
  // The test for a missing list comes before the list is dereferenced, and passing it is what
  // allows *tx.Inputs further down.
  if (tx.Kind != "transfer" || tx.CoinbaseHeight != 0 || !tx.CoinbaseEngine.empty() || !tx.Inputs ||
      tx.Inputs->empty() || tx.Inputs->size() > 100) {
    return refuse(TransferPrecheck::Place::kTransfer, 0, "invalid transfer format");
  }
  auto outSum = checkOutputs(tx.Outputs);
  if (outSum.err) {
    pre.fault = outSum.err;
    pre.place = TransferPrecheck::Place::kTransfer;
    return pre;
  }
  pre.outSum = outSum.value;

  // The ID names each input's signing bytes for the verifier, and the new outputs.
  pre.txID = knownID != nullptr ? *knownID : transactionID(tx);
  const std::vector<Input>& inputs = *tx.Inputs;
  pre.owners.reserve(inputs.size());
  SigningBytes signing(tx);
  std::string pub, sig;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    if (!validHash(in.TxID) || in.Index < 0 || in.Index > 100 || in.Pub.size() != 64 || in.Sig.size() != 128) {
      return refuse(TransferPrecheck::Place::kBeforeLookup, i, "invalid input shape");
    }
    // The same outpoint key twice, compared field by field (the index first: it differs
    // between most inputs).
    for (size_t j = 0; j < i; ++j) {
      if (inputs[j].Index == in.Index && inputs[j].TxID == in.TxID) {
        return refuse(TransferPrecheck::Place::kBeforeLookup, i, "duplicate input");
      }
    }
    // The length was checked above, but the text may still not be hex. No owner is pushed for this
    // input, so owners ends one entry short of it.
    if (!fromHex(in.Pub, pub) || pub.size() != 32) {
      return refuse(TransferPrecheck::Place::kAtOwnership, i, "spending key does not own input");
    }
    pre.owners.push_back(owner(pub));
    // Without signature checks the key is still decoded and its address recorded, since the
    // ownership check depends on it.
    if (!checkSignatures) continue;
    const auto index = static_cast<int64_t>(i);
    // The message is passed as a callback, so a verifier that can answer from the digest alone
    // avoids building the signing bytes.
    if (!fromHex(in.Sig, sig) ||
        !verifier.verify(pub, sig, signingName(pre.txID, index), [&] { return signing.forInput(index); })) {
      return refuse(TransferPrecheck::Place::kAfterOwnership, i, "invalid input signature");
    }
  }
  return pre;
}

Result<int64_t> applyTransferWithID(StateView& view, int64_t height, const Transaction& tx, const std::string* knownID,
                                    const SignatureVerifier& verifier, bool checkSignatures) {
  return applyPrecheckedTransfer(view, height, tx, precheckTransferWithID(tx, knownID, verifier, checkSignatures));
}

}  // namespace ledger

TransferPrecheck precheckTransfer(const Transaction& tx, const std::string& txID, const SignatureVerifier& verifier) {
  return ledger::precheckTransferWithID(tx, &txID, verifier, true);
}

Result<int64_t> applyPrecheckedTransfer(StateView& view, int64_t height, const Transaction& tx,
                                        const TransferPrecheck& pre) {
  using Place = TransferPrecheck::Place;
  // Must come before the inputs are dereferenced: with this fault the list may be missing.
  if (pre.place == Place::kTransfer) return pre.fault;
  const std::vector<Input>& inputs = *tx.Inputs;
  // Stops at the input the precheck stopped at, when it found a fault.
  const size_t checked = pre.place == Place::kNone ? inputs.size() : pre.input + 1;
  std::vector<std::string> used;
  used.reserve(checked);
  int64_t inSum = 0;
  for (size_t i = 0; i < checked; ++i) {
    const bool faultHere = pre.place != Place::kNone && i == pre.input;
    if (faultHere && pre.place == Place::kBeforeLookup) return pre.fault;
    const Input& in = inputs[i];
    std::string key = outpointKey(in.TxID, in.Index);
    const UTXO* u = view.findUTXO(key);
    used.push_back(std::move(key));
    // Comes before the ownership fault, so an input with an undecodable key and no unspent output
    // is reported as missing.
    if (u == nullptr) return ledger::refusal("UTXO missing or already spent");
    // Must return before owners[i] is read, because the precheck stored no address for this input.
    if (faultHere && pre.place == Place::kAtOwnership) return pre.fault;
    if (pre.owners[i] != u->Owner) return ledger::refusal("spending key does not own input");
    if (faultHere) return pre.fault;  // the signature
    // A coinbase output created at height 10 is refused at 11 and can be spent from 12.
    if (u->Coinbase && height - u->CreatedHeight < 2) return ledger::refusal("coinbase not mature");
    // Spent outputs are distinct and together never exceed the issued total; the
    // saturation only keeps a hand-made state from overflowing.
    if (u->Amount > std::numeric_limits<int64_t>::max() - inSum) {
      inSum = std::numeric_limits<int64_t>::max();
    } else {
      inSum += u->Amount;
    }
  }
  // Inputs may exceed outputs, and the difference is the fee: inputs of 50 and 30 with outputs of
  // 75 return 5.
  if (inSum < pre.outSum) return ledger::refusal("transaction creates coins");

  // Spending waits until here because an earlier change would both break the all-or-nothing rule
  // and invalidate pointers from findUTXO.
  for (const auto& k : used) view.spendUTXO(k);
  const std::vector<Output>& outs = *tx.Outputs;
  for (size_t j = 0; j < outs.size(); ++j) {
    view.addUTXO(outpointKey(pre.txID, static_cast<int64_t>(j)), UTXO{outs[j].Amount, outs[j].Owner, height, false});
  }
  return inSum - pre.outSum;
}

Result<int64_t> applyTransfer(StateView& view, int64_t height, const Transaction& tx,
                              const SignatureVerifier& verifier) {
  return ledger::applyTransferWithID(view, height, tx, nullptr, verifier);
}

Result<int64_t> applyTransfer(StateView& view, int64_t height, const Transaction& tx, const std::string& txID,
                              const SignatureVerifier& verifier) {
  return ledger::applyTransferWithID(view, height, tx, &txID, verifier);
}

Result<int64_t> applyTransfer(State& state, int64_t height, const Transaction& tx, const SignatureVerifier& verifier) {
  // The changes gather in the view, so a refused transfer is dropped with it and state stays
  // untouched.
  StateView view(state);
  auto fee = applyTransfer(view, height, tx, verifier);
  if (fee.ok()) std::move(view).commitTo(state);
  return fee;
}

}  // namespace kestrel

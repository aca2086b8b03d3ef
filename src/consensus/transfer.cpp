// Transfer validation: the output rules, the signing bytes and applyTransfer.
#include "consensus/transfer.h"

#include <limits>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/ed25519.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/ledger_internal.h"

namespace kestrel {

namespace {
constexpr std::string_view kTransferDomain = "KRL-TESTNET-TRANSFER-02";
}  // namespace

std::string SigningBytes::forInput(int64_t index) {
  if (!ready_) {
    Transaction blank = tx_;
    if (!blank.Inputs) blank.Inputs.emplace();
    for (auto& in : *blank.Inputs) in.Sig.clear();
    blankTx_ = encode(blank);
    ready_ = true;
  }
  std::string out;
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

std::string signingBytes(int64_t index, const Transaction& tx) { return SigningBytes(tx).forInput(index); }

Result<int64_t> checkOutputs(const List<Output>& outputs) {
  if (!outputs || outputs->empty() || outputs->size() > 100) {
    return ledger::refusal("invalid outputs count");
  }
  int64_t sum = 0;
  for (const Output& o : *outputs) {
    if (o.Amount < 1 || o.Amount > kTotalSupplyCap || !validOwner(o.Owner) || sum > kTotalSupplyCap - o.Amount) {
      return ledger::refusal("invalid output amount/owner");
    }
    sum += o.Amount;
  }
  return sum;
}

namespace ledger {

Result<int64_t> applyTransferWithID(StateView& view, int64_t height, const Transaction& tx,
                                    const std::string* knownID, bool checkSignatures) {
  if (tx.Kind != "transfer" || tx.CoinbaseHeight != 0 || !tx.CoinbaseEngine.empty() || !tx.Inputs ||
      tx.Inputs->empty() || tx.Inputs->size() > 100) {
    return refusal("invalid transfer format");
  }
  auto outSum = checkOutputs(tx.Outputs);
  if (outSum.err) return outSum.err;

  const std::vector<Input>& inputs = *tx.Inputs;
  std::vector<std::string> used;
  used.reserve(inputs.size());
  int64_t inSum = 0;
  SigningBytes signing(tx);
  std::string pub, sig;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    if (!validHash(in.TxID) || in.Index < 0 || in.Index > 100 || in.Pub.size() != 64 || in.Sig.size() != 128) {
      return refusal("invalid input shape");
    }
    std::string key = outpointKey(in.TxID, in.Index);
    for (const auto& k : used) {
      if (k == key) return refusal("duplicate input");
    }
    const UTXO* u = view.findUTXO(key);
    used.push_back(std::move(key));
    if (u == nullptr) return refusal("UTXO missing or already spent");
    if (!fromHex(in.Pub, pub) || pub.size() != 32 || owner(pub) != u->Owner) {
      return refusal("spending key does not own input");
    }
    if (checkSignatures &&
        (!fromHex(in.Sig, sig) || !ed25519Verify(pub, sig, signing.forInput(static_cast<int64_t>(i))))) {
      return refusal("invalid input signature");
    }
    if (u->Coinbase && height - u->CreatedHeight < 2) return refusal("coinbase not mature");
    // Spent outputs are distinct and together never exceed the issued total; the
    // saturation only keeps a hand-made state from overflowing.
    if (u->Amount > std::numeric_limits<int64_t>::max() - inSum) {
      inSum = std::numeric_limits<int64_t>::max();
    } else {
      inSum += u->Amount;
    }
  }
  if (inSum < outSum.value) return refusal("transaction creates coins");

  for (const auto& k : used) view.spendUTXO(k);
  const std::string id = knownID != nullptr ? *knownID : transactionID(tx);
  const std::vector<Output>& outs = *tx.Outputs;
  for (size_t j = 0; j < outs.size(); ++j) {
    view.addUTXO(outpointKey(id, static_cast<int64_t>(j)), UTXO{outs[j].Amount, outs[j].Owner, height, false});
  }
  return inSum - outSum.value;
}

}  // namespace ledger

Result<int64_t> applyTransfer(StateView& view, int64_t height, const Transaction& tx) {
  return ledger::applyTransferWithID(view, height, tx, nullptr);
}

Result<int64_t> applyTransfer(State& state, int64_t height, const Transaction& tx) {
  StateView view(state);
  auto fee = applyTransfer(view, height, tx);
  if (fee.ok()) std::move(view).commitTo(state);
  return fee;
}

}  // namespace kestrel

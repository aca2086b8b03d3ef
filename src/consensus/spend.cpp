// Signed payments.
#include "consensus/spend.h"

#include "consensus/amount.h"
#include "consensus/ed25519.h"
#include "consensus/hash.h"
#include "consensus/ledger_internal.h"
#include "consensus/transfer.h"

namespace kestrel {

// Builds a signed transfer in a fixed order: range checks, inputs gathered until they cover amount
// plus fee, payment and change outputs, then one signature per input. Signing comes last because
// its bytes are derived from the transaction, whose outputs must be in place by then.
Error checkSpendRequest(const std::string& recipient, int64_t amount, int64_t fee) {
  // The cap test on amount runs before the subtraction, so the fee test cannot overflow, and
  // neither can amount + fee later.
  if (!validOwner(recipient) || amount <= 0 || fee < 0 || amount > kTotalSupplyCap || fee > kTotalSupplyCap - amount) {
    return ledger::refusal("invalid send address or amount");
  }
  return Error();
}

Result<Transaction> makeSpend(const WalletFile& wallet, const std::vector<AvailableUTXO>& outputs,
                              const std::string& recipient, int64_t amount, int64_t fee) {
  if (Error err = checkSpendRequest(recipient, amount, fee)) return err;
  const int64_t target = amount + fee;
  Transaction tx;
  tx.Kind = "transfer";
  tx.Inputs.emplace();
  int64_t sum = 0;
  // Outputs after the covering one are neither used nor checked. For a target of 70, outputs 50,
  // 30, 40 give two inputs and a sum of 80.
  for (const AvailableUTXO& o : outputs) {
    // A negative amount never stands in a ledger state; refusing it keeps the sum bounded.
    if (o.Owner != wallet.Address || o.Amount < 0 || sum > kTotalSupplyCap - o.Amount) {
      return ledger::refusal("invalid UTXO selection");
    }
    tx.Inputs->push_back(Input{o.TxID, o.Index, wallet.PublicKey, ""});
    sum += o.Amount;
    if (sum >= target) break;
  }
  if (sum < target) return ledger::refusal("insufficient spendable funds");
  tx.Outputs.emplace();
  tx.Outputs->push_back(Output{amount, recipient});
  // An exact match gets no change output; a sum of 80 against 70 returns 10.
  if (sum > target) tx.Outputs->push_back(Output{sum - target, wallet.Address});

  std::string priv;
  if (!fromHex(wallet.PrivateKey, priv) || priv.size() != 64) return ledger::refusal("wallet private key damaged");
  SigningBytes signing(tx);
  for (size_t j = 0; j < tx.Inputs->size(); ++j) {
    auto sig = ed25519Sign(priv, signing.forInput(static_cast<int64_t>(j)));
    if (sig.err) return sig.err;
    (*tx.Inputs)[j].Sig = toHex(reinterpret_cast<const unsigned char*>(sig.value.data()), sig.value.size());
  }
  return tx;
}

}  // namespace kestrel

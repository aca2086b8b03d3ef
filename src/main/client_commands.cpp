// The client commands "send" and "status": they reach a running node only through its
// control API. "send" checks what it can alone first (amounts, wallet, recipient, fee),
// then pays from the outputs that no pending transaction spends ("GET /wallet"), within
// the inputs one posted transaction may carry; through a node without that route, from its
// plain list of spendable outputs ("GET /utxos").
#include <cstdio>
#include <map>
#include <vector>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/json.h"
#include "consensus/payment.h"
#include "consensus/spend.h"
#include "consensus/wallet.h"
#include "main/commands.h"
#include "main/rpc_client.h"
#include "main/wallet_client.h"
#include "store/data_dir.h"
#include "store/wallet_file.h"

namespace kestrel {

Error cmdSend(const SendOptions& options) {
  // Both amounts are checked before anything else, so a typing error never reaches the node.
  Result<int64_t> amount = parseAmount(options.amount);
  if (amount.err) return amount.err;
  Result<int64_t> fee = parseAmount(options.fee);
  if (fee.err) return fee.err;

  const std::string walletPath = DataDir(options.data).walletFile();
  Result<WalletFile> wallet = loadWallet(walletPath, DecodeErrors::kNamed);
  if (wallet.err) return wallet.err;
  // The recipient and the fee are checked before the node is asked anything.
  if (Error err = checkSpendRequest(options.to, amount.value, fee.value)) return err;
  if (Error err = checkFee(amount.value, fee.value, options.allowHighFee)) return err;

  // The node tells which spendable outputs pending transfers already spend: a payment
  // takes only the others, so several payments fit in one block interval.
  Result<std::string> base = rpcBaseURL(options.rpc);
  if (base.err) return base.err;
  Result<RemoteWallet> view = fetchWalletView(options.rpc, wallet.value.Address);
  if (view.err) return view.err;
  Result<Transaction> tx;
  if (view.value.walletRoute) {
    Result<std::vector<AvailableUTXO>> inputs = paymentInputs(view.value, amount.value, fee.value, options.allowHighFee);
    if (inputs.err) return inputs.err;
    tx = makeSpend(wallet.value, inputs.value, options.to, amount.value, fee.value);
  } else {
    // The node's list still holds the outputs its pending transfers spend: the payment
    // takes the outputs in the order received, and a second one before the next block
    // may take the same outputs and be refused.
    std::fprintf(stderr, "%s\n", noWalletRouteNote(options.rpc).c_str());
    tx = makeSpend(wallet.value, view.value.outputs, options.to, amount.value, fee.value);
  }
  if (tx.err) return tx.err;

  std::map<std::string, std::string> reply;
  if (Error err = httpJSON("POST", base.value + "/transaction", encode(tx.value), intoTextMap(reply))) return err;

  if (options.json) {
    std::string out = "{\"txid\":";
    json::appendString(out, reply["transaction_id"]);
    std::printf("%s}\n", out.c_str());
  } else {
    std::printf("TESTNET transaction submitted: %s\n", reply["transaction_id"].c_str());
  }
  std::fflush(stdout);
  if (std::string note = strandedPaymentNote(options.rpc); !note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  return Error();
}

Error cmdStatus(const std::string& rpc, bool json) {
  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return base.err;
  json::Value status;
  if (Error err = httpJSON("GET", base.value + "/status", std::nullopt, intoValue(status))) return err;
  const std::string encoded = json::encodeFreeForm(status);
  std::printf("%s\n", json ? encoded.c_str() : json::indent(encoded).c_str());
  std::fflush(stdout);
  return Error();
}

}  // namespace kestrel

// The client commands "send" and "status": they reach a running node only through its
// control API. "send" checks what it can alone first (amounts, wallet, recipient, fee),
// then pays from the outputs that no pending transaction spends ("GET /wallet"), within
// the inputs one posted transaction may carry; through a node without that route, from its
// plain list of spendable outputs ("GET /utxos").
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

Error cmdSend(const Console& console, const SendOptions& options) {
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
    Result<std::vector<AvailableUTXO>> inputs =
        paymentInputs(view.value, amount.value, fee.value, options.allowHighFee);
    if (inputs.err) {
      // Advice to wait for a block holds only while some node mines one.
      if (std::string note = strandedPaymentNote(options.rpc); !note.empty()) {
        console.err << note << "\n";
        console.err.flush();
      }
      return inputs.err;
    }
    tx = makeSpend(wallet.value, inputs.value, options.to, amount.value, fee.value);
  } else {
    // The node's list still holds the outputs its pending transfers spend: the payment
    // takes the outputs in the order received, and a second one before the next block
    // may take the same outputs and be refused.
    console.err << noWalletRouteNote(options.rpc) << "\n";
    console.err.flush();
    tx = makeSpend(wallet.value, view.value.outputs, options.to, amount.value, fee.value);
  }
  if (tx.err) return tx.err;

  std::map<std::string, std::string> reply;
  if (Error err = httpJSON("POST", base.value + "/transaction", encode(tx.value), intoTextMap(reply))) return err;

  if (options.json) {
    std::string out = "{\"txid\":";
    json::appendString(out, reply["transaction_id"]);
    console.out << out << "}\n";
  } else {
    console.out << "TESTNET transaction submitted: " << reply["transaction_id"] << "\n";
  }
  console.out.flush();
  if (std::string note = strandedPaymentNote(options.rpc); !note.empty()) {
    console.err << note << "\n";
    console.err.flush();
  }
  return Error();
}

Error cmdStatus(const Console& console, const std::string& rpc, bool json) {
  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return base.err;
  json::Value status;
  if (Error err = httpJSON("GET", base.value + "/status", std::nullopt, intoValue(status))) return err;
  const std::string encoded = json::encodeFreeForm(status);
  console.out << (json ? encoded : json::indent(encoded)) << "\n";
  console.out.flush();
  return Error();
}

Command sendCommand() {
  return makeCommand<SendOptions>({
      .name = "send",
      .summary = "Builds and signs a payment from the wallet and hands it to the running node; a fee above the "
                 "amount or above 1 KRL needs --allow-high-fee.",
      .example = "Kestrel-Core send --data DataNode1 --rpc 127.0.0.1:18445 --to ADDRESS --amount 1.25 --fee 0.00001000",
      .flags =
          {{{.name = "to",
             .placeholder = "ADDRESS",
             .usage = "recipient testnet address",
             .meaning = "recipient testnet address (40 hexadecimal digits)",
             .required = true},
            &SendOptions::to},
           {{.name = "amount",
             .placeholder = "KRL",
             .usage = "amount in KRL",
             .meaning = "amount in KRL, such as 1.25",
             .required = true},
            &SendOptions::amount},
           {{.name = "data",
             .placeholder = "DIR",
             .value = FlagValue::kDirectory,
             .def = "Data",
             .usage = "wallet directory",
             .meaning = "data directory",
             .manualDefault = ManualDefault::kQuoted},
            &SendOptions::data},
           {{.name = "rpc",
             .placeholder = "HOST:PORT",
             .def = "127.0.0.1:18445",
             .usage = "local running RPC endpoint",
             .meaning = "control API endpoint of the running node"},
            &SendOptions::rpc},
           {{.name = "fee", .placeholder = "KRL", .def = "0.00001000", .usage = "fee in KRL", .meaning = "fee in KRL"},
            &SendOptions::fee},
           {{.name = "allow-high-fee",
             .value = FlagValue::kNone,
             .usage = "accept a fee above the amount or above 1 KRL",
             .meaning = "accept a fee above the amount or above 1 KRL"},
            &SendOptions::allowHighFee},
           {{.name = "json",
             .value = FlagValue::kNone,
             .usage = "print {\"txid\":...} as JSON",
             .meaning = "print the result as one line of JSON"},
            &SendOptions::json}},
      .handler = [](const SendOptions& o, const Console& c) { return cmdSend(c, o); },
  });
}

Command statusCommand() {
  return makeCommand<StatusOptions>({
      .name = "status",
      .summary = "Prints the status object of a running node.",
      .example = "Kestrel-Core status --rpc 127.0.0.1:18445",
      .flags = {{{.name = "rpc",
                  .placeholder = "HOST:PORT",
                  .def = "127.0.0.1:18445",
                  .usage = "local RPC endpoint",
                  .meaning = "control API endpoint of the running node"},
                 &StatusOptions::rpc},
                {{.name = "json",
                  .value = FlagValue::kNone,
                  .usage = "print the status object on one line",
                  .meaning = "print the status object on one line"},
                 &StatusOptions::json}},
      .handler = [](const StatusOptions& o, const Console& c) { return cmdStatus(c, o.rpc, o.json); },
  });
}

}  // namespace kestrel

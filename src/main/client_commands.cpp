// The client commands "send" and "status": they reach a running node only through its
// control API.
#include <cstdio>
#include <map>
#include <vector>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/json.h"
#include "consensus/spend.h"
#include "consensus/wallet.h"
#include "main/commands.h"
#include "main/rpc_client.h"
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

  std::vector<AvailableUTXO> outputs;
  Result<std::string> base = rpcBaseURL(options.rpc);
  if (base.err) return base.err;
  if (Error err = httpJSON("GET", base.value + "/utxos?address=" + wallet.value.Address, std::nullopt, intoUTXOs(outputs)))
    return err;

  Result<Transaction> tx = makeSpend(wallet.value, outputs, options.to, amount.value, fee.value);
  if (tx.err) return tx.err;

  std::map<std::string, std::string> reply;
  if (Error err = httpJSON("POST", base.value + "/transaction", encode(tx.value), intoTextMap(reply))) return err;

  std::printf("TESTNET transaction submitted: %s\n", reply["transaction_id"].c_str());
  std::fflush(stdout);
  return Error();
}

Error cmdStatus(const std::string& rpc) {
  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return base.err;
  json::Value status;
  if (Error err = httpJSON("GET", base.value + "/status", std::nullopt, intoValue(status))) return err;
  std::printf("%s\n", json::indent(json::encodeFreeForm(status)).c_str());
  std::fflush(stdout);
  return Error();
}

}  // namespace kestrel

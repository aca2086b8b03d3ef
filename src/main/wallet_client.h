// The client side of the wallet routes ("GET /wallet", "GET /tx"): their answers read
// into records, for the send, consolidate, wallet and tx commands. A node without the
// wallet route (an older node, or another implementation of the control API) is read
// through "GET /utxos" instead. Thread-safe; every call makes its own request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/payment.h"
#include "consensus/records.h"

namespace kestrel {

// An address as its wallet sees the node ("GET /wallet").
struct RemoteWallet {
  std::string address;
  int64_t balance = 0;
  int64_t height = 0;
  int64_t immature = 0;   // coinbase outputs not yet spendable
  int64_t maxInputs = 0;  // the most inputs one posted payment may carry
  int64_t mempool = 0;
  int64_t mempoolLimit = 0;
  std::vector<AvailableUTXO> outputs;    // spendable, not spent by a pending transfer
  std::vector<PendingActivity> pending;  // pending transfers touching the address
  int64_t pendingIn = 0;
  int64_t pendingOut = 0;
  int64_t spendable = 0;
  std::string tip;
  // False for a node without the wallet route: then only `address`, `outputs` (its
  // "GET /utxos" list in the order received, pending transfers not taken off),
  // `spendable` (their sum) and `maxInputs` (what its 65,536-byte transaction body
  // carries) are known, and nothing of its mempool.
  bool walletRoute = true;

  // The funds for choosePaymentInputs / consolidationGroups.
  Funds funds() const;
};

// The most inputs of one payment to this node: its max_inputs, within 1 and the ledger's
// kMaxTransferInputs.
size_t inputLimit(const RemoteWallet& w);

// "GET http://<rpc>/wallet?address=<address>"; errors as httpJSON gives them. An answer
// that is not the wallet record of that address (such as the dashboard page that a node
// without the route serves for every unknown path) fails with kUnsupported, as do 404,
// 405 and 501.
Result<RemoteWallet> fetchRemoteWallet(const std::string& rpc, const std::string& address);

// fetchRemoteWallet; when that fails with kUnsupported, the node's list of the address's
// spendable outputs ("GET /utxos?address=") with walletRoute false (kUnsupported, saying
// so, when that is no such list either). Transport failures and the node's refusals of
// "GET /wallet" are returned as they are, without asking again.
Result<RemoteWallet> fetchWalletView(const std::string& rpc, const std::string& address);

// What a wallet view with walletRoute false means for the user, one line for standard
// error: the node has no wallet route, so pending payments are unknown here and only one
// payment per block interval can be made through it.
std::string noWalletRouteNote(const std::string& rpc);

// After a payment was accepted, or refused with advice to wait for a block: one line for
// standard error when the node at rpc stopped mining (with the reason its status gives, and
// whether a peer may still mine the payment), or has no authenticated peer and does not
// mine ("GET /status"), since the payment then stays pending until a peer connects or the
// node mines; empty otherwise, and when the status cannot be read.
std::string strandedPaymentNote(const std::string& rpc);

// A transaction's state ("GET /tx") and what it moves (pending or confirmed).
struct RemoteTx {
  struct Coin {
    std::string owner;    // empty when the node does not know it
    int64_t amount = -1;  // -1 when the node does not know it
    std::string txid;     // inputs: the outpoint spent
    int64_t index = 0;
  };
  std::string txid;
  std::string state;   // "pending", "confirmed" or "unknown"
  int64_t height = 0;  // confirmed only
  int64_t confirmations = 0;
  std::string block;  // hash of the confirming block
  std::string kind;   // "transfer" or "coinbase"
  int64_t fee = -1;   // -1 when unknown
  std::vector<Coin> inputs;
  std::vector<Coin> outputs;
};

// The payment of a transaction: its outputs to others than its inputs' owners (all of them
// when it pays only those owners, such as a consolidation or a coinbase).
int64_t paymentAmount(const RemoteTx& t);

// The refusal of a fee above the amount or above 1 KRL, unless allowHighFee: kInvalid
// "fee %s KRL is more than the amount (%s KRL)" or "fee %s KRL is more than 1 KRL", then
// "; give --allow-high-fee to pay it anyway".
Error checkFee(int64_t amount, int64_t fee, bool allowHighFee);

// The inputs of a payment from what the node told of the wallet: checkFee, then
// choosePaymentInputs (payment.h) over its funds within its input limit; the refusals of
// either, which say what would help.
Result<std::vector<AvailableUTXO>> paymentInputs(const RemoteWallet& w, int64_t amount, int64_t fee, bool allowHighFee);
Result<RemoteTx> fetchRemoteTx(const std::string& rpc, const std::string& id);

}  // namespace kestrel

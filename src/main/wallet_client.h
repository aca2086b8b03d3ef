// The client side of the wallet routes ("GET /wallet", "GET /tx"): their answers read
// into records, for the send, consolidate, wallet and tx commands. Thread-safe; every
// call makes its own request.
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
  int64_t maxInputs = 0;      // the most inputs one posted payment may carry
  int64_t mempool = 0;
  int64_t mempoolLimit = 0;
  std::vector<AvailableUTXO> outputs;      // spendable, not spent by a pending transfer
  std::vector<PendingActivity> pending;    // pending transfers touching the address
  int64_t pendingIn = 0;
  int64_t pendingOut = 0;
  int64_t spendable = 0;
  std::string tip;

  // The funds for choosePaymentInputs / consolidationGroups.
  Funds funds() const;
};

// The most inputs of one payment to this node: its max_inputs, within 1 and the ledger's
// kMaxTransferInputs.
size_t inputLimit(const RemoteWallet& w);

// "GET http://<rpc>/wallet?address=<address>"; errors as httpJSON gives them.
Result<RemoteWallet> fetchRemoteWallet(const std::string& rpc, const std::string& address);

// A transaction's state ("GET /tx").
struct RemoteTx {
  std::string txid;
  std::string state;        // "pending", "confirmed" or "unknown"
  int64_t height = 0;       // confirmed only
  int64_t confirmations = 0;
  std::string block;        // hash of the confirming block
};
Result<RemoteTx> fetchRemoteTx(const std::string& rpc, const std::string& id);

}  // namespace kestrel

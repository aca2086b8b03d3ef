// Part of the consensus library: the ledger's rules as pure functions, with no I/O, no
// concurrency and no clock of their own (callers pass the time in).
//
// Signed payments from a wallet's spendable outputs.
//
//   std::vector<AvailableUTXO> outputs = chain.spendable(wallet.Address);
//   Result<Transaction> tx = makeSpend(wallet, outputs, recipient, amount, fee);
//
// Pure function, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "consensus/records.h"
#include "consensus/wallet.h"

namespace kestrel {

// The test makeSpend makes of its request first: kInvalid "invalid send address or
// amount" for a recipient that is not an address, an amount below 1, a negative fee, or
// amount or amount + fee beyond the supply cap.
Error checkSpendRequest(const std::string& recipient, int64_t amount, int64_t fee);

// A signed payment: the outputs are taken in the order given until they cover amount +
// fee; change goes back to the wallet. kInvalid: "invalid send address or amount",
// "invalid UTXO selection", "insufficient spendable funds", "wallet private key damaged"
// (the private key does not decode to 64 bytes). Deterministic: the same arguments give
// the same transfer.
Result<Transaction> makeSpend(const WalletFile& wallet, const std::vector<AvailableUTXO>& outputs,
                              const std::string& recipient, int64_t amount, int64_t fee);

}  // namespace kestrel

// The wallet's commands beside a running node: "wallet" (the local wallet, and with
// --rpc what the node holds pending for it), "consolidate" (many small outputs merged
// into few payments to the wallet itself) and "tx" (a transaction's state on the node).
// Through a node without the wallet route, "wallet" shows what its list of spendable
// outputs holds with the pending amounts unknown, and "consolidate" makes one payment.
// "send" is in client_commands.cpp. Single-threaded; output goes to standard output,
// notes to standard error.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "consensus/payment.h"
#include "consensus/spend.h"
#include "main/commands.h"
#include "main/offline_node.h"
#include "main/rpc_client.h"
#include "main/wallet_client.h"
#include "store/data_dir.h"
#include "store/wallet_file.h"

namespace kestrel {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int64_t sumOf(const std::vector<AvailableUTXO>& outputs) {
  int64_t sum = 0;
  for (const AvailableUTXO& o : outputs) sum += o.Amount;
  return sum;
}

void appendHistoryEntry(std::string& out, const HistoryEntry& e, bool pending) {
  out += "{\"height\":";
  json::appendInt(out, e.height);
  out += ",\"kind\":";
  json::appendString(out, e.kind);
  out += ",\"received\":";
  json::appendInt(out, e.received);
  out += ",\"spent\":";
  json::appendInt(out, e.spent);
  out += ",\"state\":";
  json::appendString(out, pending ? "pending" : "confirmed");
  out += ",\"txid\":";
  json::appendString(out, e.txid);
  out.push_back('}');
}

std::string historyLine(const HistoryEntry& e, bool pending) {
  const std::string where = pending ? std::string("pending") : strprintf("height %lld", static_cast<long long>(e.height));
  return strprintf("  %-13s %-8s received %s KRL  spent %s KRL  %s\n", where.c_str(), e.kind.c_str(),
                   formatAmount(e.received).c_str(), formatAmount(e.spent).c_str(), e.txid.c_str());
}

}  // namespace

Error cmdWallet(const WalletOptions& options) {
  Result<std::shared_ptr<Node>> opened = openOfflineNode(options.data);
  if (opened.err) return opened.err;
  const Node& node = *opened.value;
  const std::string& address = node.wallet().Address;
  // walletBalance is Chain::sums(address).total: every output the wallet owns.
  const NodeStatus status = node.status();
  const std::vector<AvailableUTXO> spendable = node.spendable(address);
  if (!options.json) {
    print(strprintf("TESTNET wallet address: %s\nHeight: %lld\nTotal balance: %s KRL\n", address.c_str(),
                    static_cast<long long>(status.blockHeight), formatAmount(status.walletBalance).c_str()));
    print(strprintf("Spendable outputs: %zu\n", spendable.size()));
  }
  if (options.rpc.empty() && !options.history && !options.json) return Error();

  // Without a node: what the chain file allows; with one: less what its mempool spends.
  int64_t spendableNow = sumOf(spendable);
  Funds funds;
  std::vector<PendingActivity> pending;
  bool pendingKnown = true;   // false: the node has no wallet route
  if (!options.rpc.empty()) {
    Result<RemoteWallet> remote = fetchWalletView(options.rpc, address);
    if (remote.err) return remote.err;
    funds = remote.value.funds();
    spendableNow = funds.freeSum;
    pending = remote.value.pending;
    pendingKnown = remote.value.walletRoute;
    if (!pendingKnown) {
      std::fprintf(stderr, "%s; spendable now is its list of spendable outputs, pending payments not taken off\n",
                   noWalletRouteNote(options.rpc).c_str());
    }
  }
  std::vector<HistoryEntry> history;
  if (options.history) history = walletHistory(node.currentBlocks(), address);
  std::vector<HistoryEntry> pendingHistory;
  for (const PendingActivity& a : pending) pendingHistory.push_back(HistoryEntry{0, a.txid, "transfer", a.received, a.spent});

  if (options.json) {
    std::string out = "{\"address\":";
    json::appendString(out, address);
    out += ",\"balance\":";
    json::appendInt(out, status.walletBalance);
    out += ",\"height\":";
    json::appendInt(out, status.blockHeight);
    out += ",\"history\":[";
    bool first = true;
    for (const HistoryEntry& e : history) {
      if (!first) out.push_back(',');
      first = false;
      appendHistoryEntry(out, e, false);
    }
    if (options.history) {
      for (const HistoryEntry& e : pendingHistory) {
        if (!first) out.push_back(',');
        first = false;
        appendHistoryEntry(out, e, true);
      }
    }
    out += "],\"node\":";
    out += options.rpc.empty() ? "false" : "true";
    out += ",\"outputs\":";
    json::appendInt(out, static_cast<int64_t>(spendable.size()));
    // Amounts the node cannot tell are null.
    auto appendKnown = [&](int64_t amount) {
      if (pendingKnown) {
        json::appendInt(out, amount);
      } else {
        out += "null";
      }
    };
    out += ",\"pending_in\":";
    appendKnown(funds.pendingIn);
    out += ",\"pending_out\":";
    appendKnown(funds.pendingOut);
    out += ",\"spendable\":";
    json::appendInt(out, spendableNow);
    out += "}\n";
    print(out);
    return Error();
  }

  print(strprintf("Spendable now: %s KRL\n", formatAmount(spendableNow).c_str()));
  if (!options.rpc.empty() && pendingKnown) {
    print(strprintf("Pending in: %s KRL\nPending out: %s KRL\n", formatAmount(funds.pendingIn).c_str(),
                    formatAmount(funds.pendingOut).c_str()));
  } else if (!options.rpc.empty()) {
    print("Pending in: unknown\nPending out: unknown\n");
  }
  if (options.history) {
    std::string out = "History:\n";
    for (const HistoryEntry& e : history) out += historyLine(e, false);
    for (const HistoryEntry& e : pendingHistory) out += historyLine(e, true);
    print(out);
  }
  return Error();
}

Error cmdWallet(const std::string& data) {
  WalletOptions options;
  options.data = data;
  return cmdWallet(options);
}

Error cmdConsolidate(const ConsolidateOptions& options) {
  Result<int64_t> fee = parseAmount(options.fee);
  if (fee.err) return fee.err;
  if (options.maxTx < 1) return Error(ErrorCode::kInvalid, "consolidate needs -max-tx of at least 1");
  Result<WalletFile> wallet = loadWallet(DataDir(options.data).walletFile(), DecodeErrors::kNamed);
  if (wallet.err) return wallet.err;
  Result<std::string> base = rpcBaseURL(options.rpc);
  if (base.err) return base.err;
  Result<RemoteWallet> view = fetchWalletView(options.rpc, wallet.value.Address);
  if (view.err) return view.err;

  size_t most = 1;
  if (view.value.walletRoute) {
    // Every transaction takes a mempool place until the next block.
    const int64_t room = view.value.mempoolLimit - view.value.mempool;
    if (room < 1) return Error(ErrorCode::kBusy, "testnet mempool full; consolidate again after the next block");
    most = static_cast<size_t>(std::min(options.maxTx, room));
  } else {
    // Nothing is known of the node's mempool, and its list still holds outputs that
    // pending transfers spend: one transaction, which the node refuses if it takes such
    // an output, and which holds its own outputs until the next block.
    std::fprintf(stderr, "%s; consolidate makes one transaction per run through it\n",
                 noWalletRouteNote(options.rpc).c_str());
  }
  const std::vector<std::vector<AvailableUTXO>> groups =
      consolidationGroups(view.value.outputs, inputLimit(view.value), fee.value, most);

  struct Done {
    std::string txid;
    size_t inputs;
    int64_t amount;
  };
  std::vector<Done> done;
  size_t merged = 0;
  Error failure;
  for (const std::vector<AvailableUTXO>& group : groups) {
    const int64_t amount = sumOf(group) - fee.value;
    Result<Transaction> tx = makeSpend(wallet.value, group, wallet.value.Address, amount, fee.value);
    if (tx.err) {
      failure = tx.err;
      break;
    }
    std::map<std::string, std::string> reply;
    if (Error err = httpJSON("POST", base.value + "/transaction", encode(tx.value), intoTextMap(reply))) {
      failure = err;
      break;
    }
    done.push_back(Done{reply["transaction_id"], group.size(), amount});
    merged += group.size();
    if (!options.json) {
      print(strprintf("TESTNET consolidation submitted: %s (%zu outputs, %s KRL)\n", done.back().txid.c_str(),
                      group.size(), formatAmount(amount).c_str()));
    }
  }
  const size_t left = view.value.outputs.size() - merged;
  if (options.json) {
    std::string out = "{\"left\":";
    json::appendInt(out, static_cast<int64_t>(left));
    out += ",\"transactions\":[";
    for (size_t i = 0; i < done.size(); ++i) {
      if (i) out.push_back(',');
      out += "{\"amount\":";
      json::appendInt(out, done[i].amount);
      out += ",\"inputs\":";
      json::appendInt(out, static_cast<int64_t>(done[i].inputs));
      out += ",\"txid\":";
      json::appendString(out, done[i].txid);
      out.push_back('}');
    }
    out += "]}\n";
    print(out);
  } else if (done.empty() && !failure) {
    print(strprintf("Nothing to consolidate: %zu spendable outputs free\n", left));
  } else if (!done.empty()) {
    print(strprintf("Merged %zu outputs into %zu transactions; %zu spendable outputs left\n", merged, done.size(), left));
  }
  if (!done.empty()) {
    if (std::string note = strandedPaymentNote(options.rpc); !note.empty()) std::fprintf(stderr, "%s\n", note.c_str());
  }
  return failure;
}

Error cmdTx(const TxOptions& options) {
  const std::string id = asciiLower(options.id);
  if (!validHash(id)) return Error(ErrorCode::kInvalid, "invalid transaction id");
  Result<RemoteTx> t = fetchRemoteTx(options.rpc, id);
  if (t.err) return t.err;
  const RemoteTx& r = t.value;
  const bool confirmed = r.state == "confirmed";
  if (options.json) {
    std::string out = "{";
    if (confirmed) {
      out += "\"block\":";
      json::appendString(out, r.block);
      out += ",\"confirmations\":";
      json::appendInt(out, r.confirmations);
      out += ",\"height\":";
      json::appendInt(out, r.height);
      out += ",";
    }
    out += "\"state\":";
    json::appendString(out, r.state);
    out += ",\"txid\":";
    json::appendString(out, id);
    out += "}\n";
    print(out);
  } else if (confirmed) {
    print(strprintf("Transaction %s: confirmed at height %lld in block %s (%lld confirmations)\n", id.c_str(),
                    static_cast<long long>(r.height), r.block.c_str(), static_cast<long long>(r.confirmations)));
  } else if (r.state == "pending") {
    print(strprintf("Transaction %s: pending\n", id.c_str()));
  } else {
    print(strprintf("Transaction %s: unknown\n", id.c_str()));
  }
  return Error();
}

}  // namespace kestrel

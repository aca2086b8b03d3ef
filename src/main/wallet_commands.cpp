// The wallet's commands beside a running node: "wallet" (the local wallet, and with
// --rpc what the node holds pending for it), "consolidate" (many small outputs merged
// into few payments to the wallet itself); "tx" is in tx_command.cpp.
// Through a node without the wallet route, "wallet" shows what its list of spendable
// outputs holds with the pending amounts unknown, and "consolidate" makes one payment.
// "send" is in client_commands.cpp. Single-threaded; results go to the console's output,
// notes to its error stream.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/exit.h"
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

void print(const Console& console, const std::string& text) {
  console.out << text;
  console.out.flush();
}

void note(const Console& console, const std::string& text) {
  console.err << text << "\n";
  console.err.flush();
}

int64_t sumOf(const std::vector<AvailableUTXO>& outputs) {
  int64_t sum = 0;
  for (const AvailableUTXO& o : outputs) sum += o.Amount;
  return sum;
}

// A signed amount in the display form: "+2.50000000", "-1.50001000".
std::string signedAmount(int64_t units) {
  std::string text = formatAmount(units < 0 ? -units : units);
  text.insert(text.begin(), units < 0 ? '-' : '+');
  return text;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

void appendHistoryEntry(std::string& out, const HistoryEntry& e, bool pending) {
  out.push_back('{');
  if (pending) {
    out += "\"admitted\":";
    json::appendInt(out, e.admitted);
    out.push_back(',');
  }
  out += "\"amount\":";
  json::appendInt(out, historyAmount(e));
  out += ",\"counterparties\":";
  json::appendStrings(out, e.counterparties);
  out += ",\"direction\":";
  json::appendString(out, historyDirection(e));
  out += ",\"fee\":";
  if (e.fee >= 0) {
    json::appendInt(out, e.fee);
  } else {
    out += "null";
  }
  out += ",\"height\":";
  json::appendInt(out, e.height);
  out += ",\"kind\":";
  json::appendString(out, e.kind);
  out += ",\"net\":";
  json::appendInt(out, e.received - e.spent);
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

// One transfer: where it stands, its direction and amount with the other side, its fee
// and what it changed in the wallet's balance.
//   "  height 12     sent     1.50000000 KRL to ADDR  fee 0.00001000 KRL  net -1.50001000 KRL  TXID"
std::string historyLine(const HistoryEntry& e, bool pending) {
  const std::string where =
      pending ? std::string("pending") : strprintf("height %lld", static_cast<long long>(e.height));
  const std::string direction = historyDirection(e);
  std::string line =
      strprintf("  %-13s %-8s %s KRL", where.c_str(), direction.c_str(), formatAmount(historyAmount(e)).c_str());
  if (direction == "sent" && !e.counterparties.empty()) line += " to " + joined(e.counterparties);
  if (direction == "received" && !e.counterparties.empty()) line += " from " + joined(e.counterparties);
  if (direction == "self") line += " to itself";
  if (direction != "mined") line += e.fee >= 0 ? "  fee " + formatAmount(e.fee) + " KRL" : std::string("  fee unknown");
  line += "  net " + signedAmount(e.received - e.spent) + " KRL  " + e.txid + "\n";
  return line;
}

// What the extended wallet views show, from the chain file or from a node.
struct WalletFigures {
  std::string address;
  int64_t height = 0;
  int64_t balance = 0;       // every output the wallet owns
  int64_t spendableNow = 0;  // not spent by a pending transfer
  size_t freeOutputs = 0;    // their count
  int64_t immature = 0;      // the newest coinbase
  Funds funds;               // pendingIn and pendingOut, from a node
  size_t lockedOutputs = 0;  // outputs spent by pending transfers
  bool node = false;         // the figures come from a node (--rpc)
  bool pendingKnown = true;  // false: the node has no wallet route
};

// One JSON object; historyItems is the inside of the "history" array.
std::string walletJSON(const WalletFigures& f, const std::string& historyItems) {
  std::string out = "{\"address\":";
  json::appendString(out, f.address);
  out += ",\"balance\":";
  json::appendInt(out, f.balance);
  out += ",\"height\":";
  json::appendInt(out, f.height);
  out += ",\"history\":[" + historyItems;
  // Amounts the node cannot tell are null.
  auto appendKnown = [&](int64_t amount) {
    if (f.pendingKnown) {
      json::appendInt(out, amount);
    } else {
      out += "null";
    }
  };
  out += "],\"immature\":";
  appendKnown(f.immature);
  out += ",\"node\":";
  out += f.node ? "true" : "false";
  out += ",\"outputs\":";
  json::appendInt(out, static_cast<int64_t>(f.freeOutputs));
  out += ",\"pending_in\":";
  appendKnown(f.funds.pendingIn);
  out += ",\"pending_out\":";
  appendKnown(f.funds.pendingOut);
  out += ",\"spendable\":";
  json::appendInt(out, f.spendableNow);
  out += "}\n";
  return out;
}

// The balance in the same three parts everywhere: spendable now, pending (spent by
// transfers not yet in a block, and what they bring; with a node only), immature (coinbase).
std::string walletText(const WalletFigures& f) {
  std::string text = strprintf("TESTNET wallet address: %s\nHeight: %lld\nTotal balance: %s KRL\n", f.address.c_str(),
                               static_cast<long long>(f.height), formatAmount(f.balance).c_str());
  text += strprintf("Spendable now: %s KRL (%zu output%s)\n", formatAmount(f.spendableNow).c_str(), f.freeOutputs,
                    f.freeOutputs == 1 ? "" : "s");
  if (!f.pendingKnown) return text + "Pending out: unknown\nPending in: unknown\n";
  if (f.node) {
    text += strprintf("Pending out: %s KRL (%zu output%s spent by pending transactions)\n",
                      formatAmount(f.funds.pendingOut).c_str(), f.lockedOutputs, f.lockedOutputs == 1 ? "" : "s");
    text +=
        strprintf("Pending in: %s KRL (to this wallet once they confirm)\n", formatAmount(f.funds.pendingIn).c_str());
  }
  text += strprintf("Immature: %s KRL (the newest coinbase, spendable once the next block is in)\n",
                    formatAmount(f.immature).c_str());
  return text;
}

// A node's figures; pendingKnown false when it has no wallet route (then only its list of
// spendable outputs is known, and the caller keeps its own height, balance and immature).
void takeNodeFigures(const RemoteWallet& w, WalletFigures& f) {
  f.node = true;
  f.funds = w.funds();
  f.spendableNow = f.funds.freeSum;
  f.freeOutputs = f.funds.free.size();
  f.pendingKnown = w.walletRoute;
  if (!f.pendingKnown) {
    f.immature = 0;
    return;
  }
  f.height = w.height;
  f.balance = w.balance;
  f.immature = w.immature;
  for (const PendingActivity& a : w.pending) f.lockedOutputs += a.spentOutpoints.size();
}

// wallet --rpc without --history from a node with the wallet route: every figure comes
// from the node, so the local chain file is not read. kUnsupported when the node has no
// wallet route (the caller then reads the chain file as before).
Error walletFromNode(const Console& console, const WalletOptions& options) {
  Result<WalletFile> wallet = openOfflineWallet(options.data, options.json ? console.err : console.out);
  if (wallet.err) return wallet.err;
  Result<RemoteWallet> remote = fetchWalletView(options.rpc, wallet.value.Address);
  if (remote.err) return remote.err;
  if (!remote.value.walletRoute) return Error(ErrorCode::kUnsupported, "no wallet route");
  WalletFigures f;
  f.address = wallet.value.Address;
  takeNodeFigures(remote.value, f);
  print(console, options.json ? walletJSON(f, "") : walletText(f));
  return Error();
}

}  // namespace

Error cmdWallet(const Console& console, const WalletOptions& options) {
  if (!options.rpc.empty() && !options.history) {
    Error fromNode = walletFromNode(console, options);
    if (!fromNode.is(ErrorCode::kUnsupported)) return fromNode;
  }
  Result<std::shared_ptr<Node>> opened = openOfflineNode(options.data, options.json ? console.err : console.out);
  if (opened.err) return opened.err;
  LeaveForExit<Node> keep(opened.value);
  const Node& node = *opened.value;
  const std::string& address = node.wallet().Address;
  // walletBalance is Chain::sums(address).total: every output the wallet owns.
  const NodeStatus status = node.status();
  const std::vector<AvailableUTXO> spendable = node.spendable(address);
  const bool extended = !options.rpc.empty() || options.history || options.json;
  if (!extended) {
    print(console, strprintf("TESTNET wallet address: %s\nHeight: %lld\nTotal balance: %s KRL\n", address.c_str(),
                             static_cast<long long>(status.blockHeight), formatAmount(status.walletBalance).c_str()));
    print(console, strprintf("Spendable outputs: %zu\n", spendable.size()));
    return Error();
  }

  // Without a node: what the chain file holds; with one: the node's chain, less what its
  // mempool spends.
  WalletFigures f;
  f.address = address;
  f.height = status.blockHeight;
  f.balance = status.walletBalance;
  f.spendableNow = sumOf(spendable);
  f.freeOutputs = spendable.size();
  f.immature = status.walletBalance - f.spendableNow;
  std::vector<PendingActivity> pending;
  if (!options.rpc.empty()) {
    Result<RemoteWallet> remote = fetchWalletView(options.rpc, address);
    if (remote.err) return remote.err;
    takeNodeFigures(remote.value, f);
    pending = remote.value.pending;
    if (!f.pendingKnown) {
      note(console, noWalletRouteNote(options.rpc) +
                        "; spendable now is its list of spendable outputs, pending payments not taken off");
    }
  }
  std::vector<HistoryEntry> history;
  if (options.history) history = walletHistory(node.currentBlocks(), address);
  // The node's pending transfers in the order it admitted them, the newest last.
  std::vector<HistoryEntry> pendingHistory;
  for (const PendingActivity& a : pending) pendingHistory.push_back(historyEntry(a));
  std::stable_sort(pendingHistory.begin(), pendingHistory.end(),
                   [](const HistoryEntry& a, const HistoryEntry& b) { return a.admitted < b.admitted; });

  if (options.json) {
    std::string items;
    auto add = [&](const HistoryEntry& e, bool isPending) {
      if (!items.empty()) items.push_back(',');
      appendHistoryEntry(items, e, isPending);
    };
    for (const HistoryEntry& e : history) add(e, false);
    if (options.history) {
      for (const HistoryEntry& e : pendingHistory) add(e, true);
    }
    print(console, walletJSON(f, items));
    return Error();
  }

  std::string text = walletText(f);
  if (options.history) {
    text += "History:\n";
    for (const HistoryEntry& e : history) text += historyLine(e, false);
    for (const HistoryEntry& e : pendingHistory) text += historyLine(e, true);
  }
  print(console, text);
  return Error();
}

Error cmdWallet(const Console& console, const std::string& data) {
  WalletOptions options;
  options.data = data;
  return cmdWallet(console, options);
}

Error cmdConsolidate(const Console& console, const ConsolidateOptions& options) {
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
    note(console, noWalletRouteNote(options.rpc) + "; consolidate makes one transaction per run through it");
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
      print(console, strprintf("TESTNET consolidation submitted: %s (%zu outputs, %s KRL)\n", done.back().txid.c_str(),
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
    print(console, out);
  } else if (done.empty() && !failure) {
    print(console, strprintf("Nothing to consolidate: %zu spendable outputs free\n", left));
  } else if (!done.empty()) {
    print(console, strprintf("Merged %zu outputs into %zu transactions; %zu spendable outputs left\n", merged,
                             done.size(), left));
  }
  if (!done.empty()) {
    if (std::string stranded = strandedPaymentNote(options.rpc); !stranded.empty()) note(console, stranded);
  }
  return failure;
}

Command walletCommand() {
  return makeCommand<WalletOptions>({
      .name = "wallet",
      .summary =
          "Shows the wallet's address and balance: spendable now, pending and immature; with --history its transfers.",
      .example = "Kestrel-Core wallet --data DataNode1 --rpc 127.0.0.1:18445 --history",
      .flags = {{{.name = "data",
                  .placeholder = "DIR",
                  .value = FlagValue::kDirectory,
                  .def = "Data",
                  .usage = "wallet data directory",
                  .meaning = "data directory",
                  .manualDefault = ManualDefault::kQuoted},
                 &WalletOptions::data},
                {{.name = "rpc",
                  .placeholder = "HOST:PORT",
                  .usage = "running node's RPC endpoint for spendable and pending amounts",
                  .meaning = "also ask the running node what its pending transactions move"},
                 &WalletOptions::rpc},
                {{.name = "history",
                  .value = FlagValue::kNone,
                  .usage = "list the wallet's transfers with their heights",
                  .meaning = "list the wallet's transfers: direction, amount, counterparties, fee and height"},
                 &WalletOptions::history},
                {{.name = "json",
                  .value = FlagValue::kNone,
                  .usage = "print one JSON object: address, balance, height, history, immature, node, outputs, "
                           "pending_in, pending_out, spendable (amounts in base units)",
                  .meaning = "print the result as one line of JSON"},
                 &WalletOptions::json}},
      .handler = [](const WalletOptions& o, const Console& c) { return cmdWallet(c, o); },
  });
}

Command consolidateCommand() {
  return makeCommand<ConsolidateOptions>({
      .name = "consolidate",
      .summary = "Merges many small outputs of the wallet into few payments to its own address.",
      .example = "Kestrel-Core consolidate --data DataNode1 --rpc 127.0.0.1:18445",
      .flags = {{{.name = "data",
                  .placeholder = "DIR",
                  .value = FlagValue::kDirectory,
                  .def = "Data",
                  .usage = "wallet directory",
                  .meaning = "data directory",
                  .manualDefault = ManualDefault::kQuoted},
                 &ConsolidateOptions::data},
                {{.name = "rpc",
                  .placeholder = "HOST:PORT",
                  .def = "127.0.0.1:18445",
                  .usage = "local running RPC endpoint",
                  .meaning = "control API endpoint of the running node"},
                 &ConsolidateOptions::rpc},
                {{.name = "fee",
                  .placeholder = "KRL",
                  .def = "0.00001000",
                  .usage = "fee in KRL per transaction",
                  .meaning = "fee in KRL per payment",
                  .manualDefault = ManualDefault::kHidden},
                 &ConsolidateOptions::fee},
                {{.name = "max-tx",
                  .placeholder = "N",
                  .def = "20",
                  .usage = "most transactions to submit",
                  .meaning = "most payments to submit at once"},
                 &ConsolidateOptions::maxTx},
                {{.name = "json",
                  .value = FlagValue::kNone,
                  .usage = "print one JSON object: left, transactions (inputs, amount in base units, txid)",
                  .meaning = "print the result as one line of JSON"},
                 &ConsolidateOptions::json}},
      .handler = [](const ConsolidateOptions& o, const Console& c) { return cmdConsolidate(c, o); },
  });
}

}  // namespace kestrel

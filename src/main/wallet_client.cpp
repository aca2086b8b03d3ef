/*
 * Asks a running node's control API for a wallet, a transaction or the node's status, and works
 * out amounts, fees and inputs from the answers. A fetch turns the --rpc text into a base URL,
 * sends a GET through httpJSON and, for wallet and transaction records, has a read function fill
 * the struct field by field, collecting errors in a json::Decoder. Where /wallet is not supported,
 * fetchWalletView builds a smaller record from /utxos. paymentInputs then joins the fee check, the
 * funds and the input limit of a fetched wallet. Nothing is kept between calls.
 */
#include "main/wallet_client.h"

#include <algorithm>

#include "consensus/amount.h"
#include "consensus/codec.h"
#include "consensus/json.h"
#include "main/rpc_client.h"
#include "network/api/control_api.h"

namespace kestrel {

namespace {

// Appends to out without clearing it. The slot is added before its text is read, so a bad item
// still leaves an element: the list counts only if d ends without an error.
void readTexts(json::Decoder& d, const json::Value& list, std::vector<std::string>& out) {
  for (const json::Value& item : list.items) {
    out.emplace_back();
    d.readText(item, out.back());
  }
}

Error readPending(const json::Value& v, PendingActivity& a) {
  json::Decoder d;
  // A node that sends no fee leaves it unknown.
  a.fee = -1;
  // The number passed to the lambda is the name's place in this list, so list and switch must
  // change together: "fee" is third and therefore case 2. Inserting a name in the middle shifts
  // every case after it.
  Error shape =
      json::forEachField(v, {"admitted", "counterparties", "fee", "received", "self", "spent", "spent_outputs", "txid"},
                         [&](size_t i, const json::Value& m) {
                           switch (i) {
                             case 0: d.readInt(m, a.admitted); break;
                             case 1: readTexts(d, m, a.counterparties); break;
                             case 2: d.readInt(m, a.fee); break;
                             case 3: d.readInt(m, a.received); break;
                             case 4: d.readBool(m, a.self); break;
                             case 5: d.readInt(m, a.spent); break;
                             case 6: readTexts(d, m, a.spentOutpoints); break;
                             case 7: d.readText(m, a.txid); break;
                           }
                         });
  // Joins the error of the walk over the fields with those of the single values, so that the
  // caller has one result to test.
  d.merge(shape);
  return d.error();
}

// Serves inputs and outputs alike. A member that is not sent keeps the value the Coin started
// with.
Error readCoin(const json::Value& v, RemoteTx::Coin& c) {
  json::Decoder d;
  Error shape = json::forEachField(v, {"amount", "index", "owner", "txid"}, [&](size_t i, const json::Value& m) {
    switch (i) {
      case 0: d.readInt(m, c.amount); break;
      case 1: d.readInt(m, c.index); break;
      case 2: d.readText(m, c.owner); break;
      case 3: d.readText(m, c.txid); break;
    }
  });
  d.merge(shape);
  return d.error();
}

Error readWallet(const json::Value& v, RemoteWallet& w) {
  json::Decoder d;
  // "immature" stands last, out of the alphabetical order, and is case 12; sorting it in would
  // renumber the cases from "max_inputs" on.
  Error shape = json::forEachField(v,
                                   {"address", "balance", "height", "max_inputs", "mempool", "mempool_limit", "outputs",
                                    "pending", "pending_in", "pending_out", "spendable", "tip", "immature"},
                                   [&](size_t i, const json::Value& m) {
                                     switch (i) {
                                       case 0: d.readText(m, w.address); break;
                                       case 1: d.readInt(m, w.balance); break;
                                       case 2: d.readInt(m, w.height); break;
                                       case 3: d.readInt(m, w.maxInputs); break;
                                       case 4: d.readInt(m, w.mempool); break;
                                       case 5: d.readInt(m, w.mempoolLimit); break;
                                       case 6:
                                         for (const json::Value& item : m.items) {
                                           w.outputs.emplace_back();
                                           // An error in one output fails the whole wallet.
                                           // Skipping the output instead would leave a list that
                                           // no longer matches the balance and spendable sums.
                                           d.merge(decodeValue(item, w.outputs.back()));
                                         }
                                         break;
                                       case 7:
                                         for (const json::Value& item : m.items) {
                                           w.pending.emplace_back();
                                           d.merge(readPending(item, w.pending.back()));
                                         }
                                         break;
                                       case 8: d.readInt(m, w.pendingIn); break;
                                       case 9: d.readInt(m, w.pendingOut); break;
                                       case 10: d.readInt(m, w.spendable); break;
                                       case 11: d.readText(m, w.tip); break;
                                       case 12: d.readInt(m, w.immature); break;
                                     }
                                   });
  d.merge(shape);
  return d.error();
}

void readCoins(json::Decoder& d, const json::Value& list, std::vector<RemoteTx::Coin>& out) {
  for (const json::Value& item : list.items) {
    out.emplace_back();
    d.merge(readCoin(item, out.back()));
  }
}

// Unlike readPending this sets no fee beforehand: when none is sent, the value RemoteTx starts
// with stands.
Error readTx(const json::Value& v, RemoteTx& t) {
  json::Decoder d;
  Error shape =
      json::forEachField(v, {"block", "confirmations", "fee", "height", "inputs", "kind", "outputs", "state", "txid"},
                         [&](size_t i, const json::Value& m) {
                           switch (i) {
                             case 0: d.readText(m, t.block); break;
                             case 1: d.readInt(m, t.confirmations); break;
                             case 2: d.readInt(m, t.fee); break;
                             case 3: d.readInt(m, t.height); break;
                             case 4: readCoins(d, m, t.inputs); break;
                             case 5: d.readText(m, t.kind); break;
                             case 6: readCoins(d, m, t.outputs); break;
                             case 7: d.readText(m, t.state); break;
                             case 8: d.readText(m, t.txid); break;
                           }
                         });
  d.merge(shape);
  return d.error();
}

}  // namespace

Funds RemoteWallet::funds() const {
  Funds f;
  f.free = outputs;
  f.freeSum = spendable;
  f.pendingIn = pendingIn;
  f.pendingOut = pendingOut;
  f.anyPending = !pending.empty();
  // The one sum worked out here; the others are the node's own. With a pending payment to self
  // that receives 30 and a foreign one that receives 50, pendingSelf is 30.
  for (const PendingActivity& a : pending)
    if (a.self) f.pendingSelf += a.received;
  f.immature = immature;
  return f;
}

// Outputs to owners who also pay are change and are left out, unless there are no others. With A
// paying, outputs B 40 and A 9 give 40; outputs A 40 and A 9 give 49. A coinbase without input
// owners gives the sum of its outputs.
int64_t paymentAmount(const RemoteTx& t) {
  int64_t all = 0, toOthers = 0;
  // A flag of its own, because toOthers may be 0 though someone else is paid; the total, change
  // included, would then be returned by mistake.
  bool others = false;
  for (const RemoteTx::Coin& o : t.outputs) {
    all += o.amount;
    bool ownerPays = false;
    for (const RemoteTx::Coin& in : t.inputs) ownerPays = ownerPays || (!in.owner.empty() && in.owner == o.owner);
    if (!ownerPays) {
      toOthers += o.amount;
      others = true;
    }
  }
  return others ? toOthers : all;
}

// Both limits are exclusive: a fee equal to the amount, or of exactly one coin, passes. For an
// amount of 5 units a fee of 6 is refused. When both limits are passed the message speaks of the
// amount. allowHighFee lifts both.
Error checkFee(int64_t amount, int64_t fee, bool allowHighFee) {
  if (allowHighFee) return Error();
  std::string text;
  if (fee > amount) {
    text = "fee " + formatAmount(fee) + " KRL is more than the amount (" + formatAmount(amount) + " KRL)";
  } else if (fee > kUnitsPerCoin) {
    text = "fee " + formatAmount(fee) + " KRL is more than 1 KRL";
  } else {
    return Error();
  }
  return Error(ErrorCode::kInvalid, text + "; give --allow-high-fee to pay it anyway");
}

size_t inputLimit(const RemoteWallet& w) {
  // Tested before the cast: a negative count would turn into a huge size_t and let the full
  // kMaxTransferInputs through. The result is at least 1 here even if the node sends 0.
  if (w.maxInputs < 1) return 1;
  return std::min(kMaxTransferInputs, static_cast<size_t>(w.maxInputs));
}

Result<std::vector<AvailableUTXO>> paymentInputs(const RemoteWallet& w, int64_t amount, int64_t fee,
                                                 bool allowHighFee) {
  // Comes before the choice of inputs, so that an excessive fee is reported as such and not as a
  // lack of funds.
  if (Error err = checkFee(amount, fee, allowHighFee)) return err;
  return choosePaymentInputs(w.funds(), amount, fee, inputLimit(w));
}

Result<RemoteWallet> fetchRemoteWallet(const std::string& rpc, const std::string& address) {
  RemoteWallet w;
  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return base.err;
  Error err = httpJSON("GET", base.value + "/wallet?address=" + address, std::nullopt,
                       [&w](const json::Value& v) { return readWallet(v, w); });
  if (err) return err;
  // The wallet record always names the address asked for; other JSON (an empty object,
  // another route's answer) is not it.
  if (w.address != address) {
    return Error(ErrorCode::kUnsupported, "GET /wallet: the answer is not the wallet record of " + address);
  }
  return w;
}

Result<RemoteWallet> fetchWalletView(const std::string& rpc, const std::string& address) {
  Result<RemoteWallet> full = fetchRemoteWallet(rpc, address);
  // Only kUnsupported leads on to /utxos. A good record and every other error are returned as they
  // are, since another route would not answer them.
  if (!full.err.is(ErrorCode::kUnsupported)) return full;

  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return base.err;
  RemoteWallet w;
  // Marks the record as built without /wallet: its pending fields were never filled, so their
  // being empty does not mean that nothing is pending.
  w.walletRoute = false;
  w.address = address;
  Error err = httpJSON("GET", base.value + "/utxos?address=" + address, std::nullopt, intoUTXOs(w.outputs));
  if (err.is(ErrorCode::kUnsupported)) {
    return Error::wrap(ErrorCode::kUnsupported,
                       rpc +
                           " answers neither GET /wallet nor GET /utxos as a node's control API does; is it the --rpc "
                           "endpoint of a running node? (" +
                           err.message() + ")",
                       err);
  }
  if (err) return err;
  // /utxos gives outputs but no sums, so the spendable sum is added up here: outputs of 30 and 12
  // give 42. funds() passes it on as freeSum.
  for (const AvailableUTXO& o : w.outputs) w.spendable += o.Amount;
  // No limit came from the node, so it is derived from how many inputs fit a transaction within
  // kTransactionBodyLimit; inputLimit may lower it further.
  w.maxInputs = static_cast<int64_t>(maxInputsWithin(kTransactionBodyLimit));
  return w;
}

std::string noWalletRouteNote(const std::string& rpc) {
  return "note: the node at " + rpc +
         " has no wallet route (GET /wallet): it is an older or foreign node, so payments it holds pending are "
         "not known here and only one payment per block interval can be made through it";
}

// Gives an empty text when there is nothing to warn of and also when the status cannot be had: the
// note is only advice and reports no error of its own.
std::string strandedPaymentNote(const std::string& rpc) {
  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return "";
  json::Value status;
  if (httpJSON("GET", base.value + "/status", std::nullopt, intoValue(status))) return "";
  // Starts as true, and peers as empty, so a status that lacks these fields raises no warning:
  // only a stated false together with a stated "0" does.
  bool mining = true;
  std::string peers, stopped;
  for (const auto& [key, v] : status.members) {
    if (key == "mining" && v.type == json::Type::Bool) mining = v.boolean;
    if (key == "mining_stopped" && v.type == json::Type::String) stopped = v.text;
    if (key == "pgp_peer_count" && v.type == json::Type::Number) peers = v.text;
  }
  // Looked at before the peers: a node that stopped mining is worth a warning even with peers, and
  // their number only changes what the text says.
  if (!stopped.empty()) {
    return "warning: the node at " + rpc + " mines no more blocks (mining stopped: " + stopped + "): " +
           (peers == "0" ? "with no peer either, payments stay pending and no next block comes"
                         : "payments wait for a block from a peer that mines");
  }
  if (mining || peers != "0") return "";
  return "warning: the node at " + rpc +
         " has no peer and does not mine: the payment stays pending until a peer connects to it or it mines";
}

// The id goes into the query as it stands; cmdTx passes it only after validHash accepted it. On an
// error the partly filled record is dropped.
Result<RemoteTx> fetchRemoteTx(const std::string& rpc, const std::string& id) {
  RemoteTx t;
  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return base.err;
  Error err =
      httpJSON("GET", base.value + "/tx?id=" + id, std::nullopt, [&t](const json::Value& v) { return readTx(v, t); });
  if (err) return err;
  return t;
}

}  // namespace kestrel

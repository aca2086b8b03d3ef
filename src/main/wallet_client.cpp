#include "main/wallet_client.h"

#include <algorithm>

#include "consensus/codec.h"
#include "consensus/json.h"
#include "main/rpc_client.h"
#include "network/api/control_api.h"

namespace kestrel {

namespace {

Error readPending(const json::Value& v, PendingActivity& a) {
  json::Decoder d;
  Error shape = json::forEachField(v, {"received", "spent", "spent_outputs", "txid"},
                                   [&](size_t i, const json::Value& m) {
                                     switch (i) {
                                       case 0: d.readInt(m, a.received); break;
                                       case 1: d.readInt(m, a.spent); break;
                                       case 2:
                                         for (const json::Value& key : m.items) {
                                           a.spentOutpoints.emplace_back();
                                           d.readText(key, a.spentOutpoints.back());
                                         }
                                         break;
                                       case 3: d.readText(m, a.txid); break;
                                     }
                                   });
  d.merge(shape);
  return d.error();
}

Error readWallet(const json::Value& v, RemoteWallet& w) {
  json::Decoder d;
  Error shape = json::forEachField(
      v,
      {"address", "balance", "height", "max_inputs", "mempool", "mempool_limit", "outputs", "pending", "pending_in",
       "pending_out", "spendable", "tip"},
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
        }
      });
  d.merge(shape);
  return d.error();
}

Error readTx(const json::Value& v, RemoteTx& t) {
  json::Decoder d;
  Error shape = json::forEachField(v, {"block", "confirmations", "height", "state", "txid"},
                                   [&](size_t i, const json::Value& m) {
                                     switch (i) {
                                       case 0: d.readText(m, t.block); break;
                                       case 1: d.readInt(m, t.confirmations); break;
                                       case 2: d.readInt(m, t.height); break;
                                       case 3: d.readText(m, t.state); break;
                                       case 4: d.readText(m, t.txid); break;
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
  return f;
}

size_t inputLimit(const RemoteWallet& w) {
  if (w.maxInputs < 1) return 1;
  return std::min(kMaxTransferInputs, static_cast<size_t>(w.maxInputs));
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
  if (!full.err.is(ErrorCode::kUnsupported)) return full;

  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return base.err;
  RemoteWallet w;
  w.walletRoute = false;
  w.address = address;
  Error err = httpJSON("GET", base.value + "/utxos?address=" + address, std::nullopt, intoUTXOs(w.outputs));
  if (err.is(ErrorCode::kUnsupported)) {
    return Error::wrap(ErrorCode::kUnsupported,
                       rpc + " answers neither GET /wallet nor GET /utxos as a node's control API does; is it the --rpc "
                             "endpoint of a running node? (" + err.message() + ")",
                       err);
  }
  if (err) return err;
  for (const AvailableUTXO& o : w.outputs) w.spendable += o.Amount;
  w.maxInputs = static_cast<int64_t>(maxInputsWithin(kTransactionBodyLimit));
  return w;
}

std::string noWalletRouteNote(const std::string& rpc) {
  return "note: the node at " + rpc +
         " has no wallet route (GET /wallet): it is an older or foreign node, so payments it holds pending are "
         "not known here and only one payment per block interval can be made through it";
}

std::string strandedPaymentNote(const std::string& rpc) {
  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return "";
  json::Value status;
  if (httpJSON("GET", base.value + "/status", std::nullopt, intoValue(status))) return "";
  bool mining = true;
  std::string peers;
  for (const auto& [key, v] : status.members) {
    if (key == "mining" && v.type == json::Type::Bool) mining = v.boolean;
    if (key == "pgp_peer_count" && v.type == json::Type::Number) peers = v.text;
  }
  if (mining || peers != "0") return "";
  return "warning: the node at " + rpc +
         " has no peer and does not mine: the payment stays pending until a peer connects to it or it mines";
}

Result<RemoteTx> fetchRemoteTx(const std::string& rpc, const std::string& id) {
  RemoteTx t;
  Result<std::string> base = rpcBaseURL(rpc);
  if (base.err) return base.err;
  Error err = httpJSON("GET", base.value + "/tx?id=" + id, std::nullopt,
                       [&t](const json::Value& v) { return readTx(v, t); });
  if (err) return err;
  return t;
}

}  // namespace kestrel

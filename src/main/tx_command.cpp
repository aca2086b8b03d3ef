// The "tx" command: a transaction's state on a running node (pending, confirmed at a
// height, or unknown) with what it moves. Single-threaded; the result goes to the
// console's output.
#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "consensus/amount.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "main/commands.h"
#include "main/wallet_client.h"

namespace kestrel {

namespace {

// The test is on the text built so far, not on the position: an empty list gives "", and {"a",
// "b"} gives "a, b".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

void print(const Console& console, const std::string& text) {
  console.out << text;
  console.out.flush();
}

// Appends one JSON array, each coin's members in alphabetical order. Only inputs carry "index" and
// "txid", which name the output they spend. An input with amount -1 and no owner becomes
// {"amount":null,"index":0,"owner":null,"txid":"..."}.
void appendCoins(std::string& out, const std::vector<RemoteTx::Coin>& coins, bool inputs) {
  out.push_back('[');
  for (size_t i = 0; i < coins.size(); ++i) {
    const RemoteTx::Coin& c = coins[i];
    if (i) out.push_back(',');
    out += "{\"amount\":";
    // A negative amount stands for one the node did not tell; 0 is a real amount and is written as
    // such.
    if (c.amount >= 0) {
      json::appendInt(out, c.amount);
    } else {
      out += "null";
    }
    if (inputs) {
      out += ",\"index\":";
      json::appendInt(out, c.index);
    }
    out += ",\"owner\":";
    if (!c.owner.empty()) {
      json::appendString(out, c.owner);
    } else {
      out += "null";
    }
    if (inputs) {
      out += ",\"txid\":";
      json::appendString(out, c.txid);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// Only 1 takes the singular: 0 gives "0 confirmations". The cast makes the argument fit %lld
// whatever type int64_t is on the platform.
std::string confirmations(int64_t n) {
  return strprintf("%lld confirmation%s", static_cast<long long>(n), n == 1 ? "" : "s");
}

// What a transaction moves, after its state line: the payment and its recipients, the fee,
// each input with its owner, each output (change marked).
std::string txBody(const RemoteTx& r) {
  // Both lists keep the order of first appearance, without repeats. Inputs owned by A and A with
  // outputs to B and A give owners {A} and recipients {B}.
  std::vector<std::string> owners, recipients;
  for (const RemoteTx::Coin& in : r.inputs)
    if (!in.owner.empty() && std::find(owners.begin(), owners.end(), in.owner) == owners.end())
      owners.push_back(in.owner);
  // Inputs of unknown owner were left out above, so an output that returns to such an owner counts
  // as a recipient here, just as paymentAmount counts it.
  for (const RemoteTx::Coin& o : r.outputs)
    if (std::find(owners.begin(), owners.end(), o.owner) == owners.end() &&
        std::find(recipients.begin(), recipients.end(), o.owner) == recipients.end())
      recipients.push_back(o.owner);
  std::string text = "  Amount: " + formatAmount(paymentAmount(r)) + " KRL";
  // Tested before the recipients: a coinbase has them too, but nobody paid them, so it reads
  // "mined" and not "to" someone.
  if (r.kind == "coinbase") {
    text += " mined";
  } else if (recipients.empty()) {
    // Every output returns to an owner of the inputs; paymentAmount has then given the sum of all
    // outputs.
    text += " back to its sender";
  } else {
    text += " to " + joined(recipients);
  }
  text += "\n  Fee: " + (r.fee >= 0 ? formatAmount(r.fee) + " KRL" : std::string("unknown")) + "\n";
  text += strprintf("  Inputs: %zu\n", r.inputs.size());
  for (const RemoteTx::Coin& in : r.inputs) {
    text += "    " + (in.owner.empty() ? std::string("unknown owner") : in.owner) + "  " +
            (in.amount >= 0 ? formatAmount(in.amount) + " KRL" : std::string("unknown amount")) + "  from " + in.txid +
            ":" + std::to_string(in.index) + "\n";
  }
  text += strprintf("  Outputs: %zu\n", r.outputs.size());
  for (const RemoteTx::Coin& o : r.outputs) {
    // Change exists only beside a payment to someone else. When all outputs go back to the sender
    // none is marked, since together they are the amount shown above.
    const bool change =
        r.kind != "coinbase" && !recipients.empty() && std::find(owners.begin(), owners.end(), o.owner) != owners.end();
    text += "    " + o.owner + "  " + formatAmount(o.amount) + " KRL" + (change ? "  (change)" : "") + "\n";
  }
  return text;
}

}  // namespace

Error cmdTx(const Console& console, const TxOptions& options) {
  // Lowered before the check, so an ID typed in capitals is looked up and printed in lower case.
  const std::string id = asciiLower(options.id);
  if (options.id.empty())
    return Error(ErrorCode::kInvalid, "tx needs --id TXID (the transaction ID, 64 hexadecimal digits)");
  if (!validHash(id)) return Error(ErrorCode::kInvalid, "invalid transaction id");
  Result<RemoteTx> t = fetchRemoteTx(options.rpc, id);
  if (t.err) return t.err;
  const RemoteTx& r = t.value;
  // Three cases come from two tests: a state other than "confirmed" or "pending" is treated as
  // unknown, and nothing beyond the state and the ID is then shown.
  const bool confirmed = r.state == "confirmed";
  const bool known = confirmed || r.state == "pending";
  // The object is written by hand with its keys in alphabetical order, which is why the tests on
  // known and confirmed alternate. Each optional member writes the comma after itself, and "state"
  // and "txid" always close the object, so no comma is left dangling. An unknown transaction gives
  // {"state":"unknown","txid":"..."}.
  if (options.json) {
    std::string out = "{";
    if (known) {
      out += "\"amount\":";
      json::appendInt(out, paymentAmount(r));
      out += ",";
    }
    if (confirmed) {
      out += "\"block\":";
      json::appendString(out, r.block);
      out += ",\"confirmations\":";
      json::appendInt(out, r.confirmations);
      out += ",";
    }
    if (known) {
      out += "\"fee\":";
      // As in txBody, a negative fee is an unknown one and becomes null, so a reader can tell it
      // from a fee of 0.
      if (r.fee >= 0) {
        json::appendInt(out, r.fee);
      } else {
        out += "null";
      }
      out += ",";
    }
    if (confirmed) {
      out += "\"height\":";
      json::appendInt(out, r.height);
      out += ",";
    }
    if (known) {
      out += "\"inputs\":";
      appendCoins(out, r.inputs, true);
      out += ",\"kind\":";
      json::appendString(out, r.kind);
      out += ",\"outputs\":";
      appendCoins(out, r.outputs, false);
      out += ",";
    }
    out += "\"state\":";
    json::appendString(out, r.state);
    out += ",\"txid\":";
    json::appendString(out, id);
    out += "}\n";
    print(console, out);
  } else if (confirmed) {
    print(console,
          strprintf("Transaction %s: confirmed at height %lld in block %s (%s)\n", id.c_str(),
                    static_cast<long long>(r.height), r.block.c_str(), confirmations(r.confirmations).c_str()) +
              txBody(r));
  } else if (r.state == "pending") {
    print(console, strprintf("Transaction %s: pending\n", id.c_str()) + txBody(r));
  } else {
    print(console, strprintf("Transaction %s: unknown\n", id.c_str()));
  }
  // An unknown transaction is an answer too, so the command succeeds; a script has to read the
  // state.
  return Error();
}

// Each flag ends with a pointer to the TxOptions member it belongs to, so a new flag needs its
// member there as well.
Command txCommand() {
  return makeCommand<TxOptions>({
      .name = "tx",
      .summary = "Shows a transaction on the node: pending, confirmed at a height, or unknown; its amount, fee, "
                 "inputs and outputs.",
      .example = "Kestrel-Core tx --id TXID --rpc 127.0.0.1:18445",
      .flags = {{{.name = "id",
                  .placeholder = "TXID",
                  .usage = "transaction ID",
                  .meaning = "transaction ID (64 hexadecimal digits)",
                  .required = true},
                 &TxOptions::id},
                {{.name = "rpc",
                  .placeholder = "HOST:PORT",
                  .def = "127.0.0.1:18445",
                  .usage = "local running RPC endpoint",
                  .meaning = "control API endpoint of the running node"},
                 &TxOptions::rpc},
                {{.name = "json",
                  .value = FlagValue::kNone,
                  .usage = "print the node's answer as JSON: amount, block, confirmations, fee, height, inputs, "
                           "kind, outputs, state, txid",
                  .meaning = "print the result as one line of JSON"},
                 &TxOptions::json}},
      .handler = [](const TxOptions& o, const Console& c) { return cmdTx(c, o); },
  });
}

}  // namespace kestrel

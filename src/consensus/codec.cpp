/*
 * Turns ledger records into their canonical JSON text and fills records from parsed JSON. Encoding
 * appends to the caller's string and nests: a block writes its transactions through appendList,
 * which comes back to the overloads here for each transaction and then for its inputs and outputs.
 * Decoding mirrors this, with decodeList calling back into decodeValue for each element. Every
 * reader pairs a table of field names with a switch and leaves the walk over members and the error
 * handling to decodeRecord.
 */
#include "consensus/codec.h"

namespace kestrel {

using json::appendInt;
using json::appendString;
using json::appendUint;

// ---------------------------------------------------------------- encoding

void appendJSON(std::string& out, const Output& v) {
  // An amount of 5 owned by "a" becomes {"amount":5,"owner":"a"}, with no white space anywhere.
  out += "{\"amount\":";
  appendInt(out, v.Amount);
  out += ",\"owner\":";
  appendString(out, v.Owner);
  out += '}';
}

// The public key and signature are part of the encoded transaction, so they also take part in its
// ID.
void appendJSON(std::string& out, const Input& v) {
  out += "{\"txid\":";
  appendString(out, v.TxID);
  out += ",\"index\":";
  appendInt(out, v.Index);
  out += ",\"public_key\":";
  appendString(out, v.Pub);
  out += ",\"signature\":";
  appendString(out, v.Sig);
  out += '}';
}

// The coinbase fields are written for every kind of transaction, even when they hold defaults.
// Leaving them out for transfers would change the bytes that are hashed and so the IDs.
void appendJSON(std::string& out, const Transaction& v) {
  out += "{\"kind\":";
  appendString(out, v.Kind);
  out += ",\"inputs\":";
  appendList(out, v.Inputs);
  out += ",\"outputs\":";
  appendList(out, v.Outputs);
  out += ",\"coinbase_height\":";
  appendInt(out, v.CoinbaseHeight);
  out += ",\"coinbase_engine\":";
  appendString(out, v.CoinbaseEngine);
  out += '}';
}

// Key names and their order are repeated in the literals of chain_scan.cpp, for blocks and for the
// records inside them. If only one side changes, the scanner answers kOther for newly written
// files and they need the whole-file decode.
void appendJSON(std::string& out, const Block& v) {
  out += "{\"height\":";
  appendInt(out, v.Height);
  out += ",\"previous\":";
  appendString(out, v.Previous);
  out += ",\"engine\":";
  appendString(out, v.Engine);
  out += ",\"timestamp\":";
  appendInt(out, v.Timestamp);
  out += ",\"bits\":";
  appendInt(out, v.Bits);
  out += ",\"nonce\":";
  // The nonce uses the full unsigned 64-bit range, so it needs the unsigned writer here and
  // readUint when decoding.
  appendUint(out, v.Nonce);
  out += ",\"transactions\":";
  appendList(out, v.Transactions);
  out += '}';
}

void appendJSON(std::string& out, const UTXO& v) {
  out += "{\"amount\":";
  appendInt(out, v.Amount);
  out += ",\"owner\":";
  appendString(out, v.Owner);
  out += ",\"created_height\":";
  appendInt(out, v.CreatedHeight);
  out += ",\"coinbase\":";
  out += v.Coinbase ? "true" : "false";
  out += '}';
}

// Carries the transaction ID and index as members, which the UTXO form lacks because there they
// are in the key of the state map.
void appendJSON(std::string& out, const AvailableUTXO& v) {
  out += "{\"txid\":";
  appendString(out, v.TxID);
  out += ",\"index\":";
  appendInt(out, v.Index);
  out += ",\"amount\":";
  appendInt(out, v.Amount);
  out += ",\"owner\":";
  appendString(out, v.Owner);
  out += ",\"created_height\":";
  appendInt(out, v.CreatedHeight);
  out += ",\"coinbase\":";
  out += v.Coinbase ? "true" : "false";
  out += '}';
}

// ---------------------------------------------------------------- decoding

namespace {

// Runs the field callback over v's members and folds a non-object value into the
// decoder's first error.
template <class F>
Error decodeRecord(const json::Value& v, const std::vector<std::string_view>& fields, F&& onField) {
  // One decoder serves the whole record, and the callback returns nothing, so a member of the
  // wrong type does not stop the later ones from being read. An error from the walk itself is
  // returned ahead of the decoder's.
  json::Decoder d;
  Error shape = json::forEachField(v, fields, [&](size_t i, const json::Value& m) { onField(d, i, m); });
  if (shape) return shape;
  return d.error();
}

}  // namespace

Error decodeValue(const json::Value& v, Output& out) {
  // The callback receives a position in this table, so the case numbers below must follow its
  // order. The same holds for each reader in this file, and the table is built once, on first use.
  static const std::vector<std::string_view> kFields = {"amount", "owner"};
  return decodeRecord(v, kFields, [&](json::Decoder& d, size_t i, const json::Value& m) {
    switch (i) {
      case 0: d.readInt(m, out.Amount); break;
      case 1: d.readText(m, out.Owner); break;
    }
  });
}

Error decodeValue(const json::Value& v, Input& out) {
  static const std::vector<std::string_view> kFields = {"txid", "index", "public_key", "signature"};
  return decodeRecord(v, kFields, [&](json::Decoder& d, size_t i, const json::Value& m) {
    switch (i) {
      case 0: d.readText(m, out.TxID); break;
      case 1: d.readInt(m, out.Index); break;
      case 2: d.readText(m, out.Pub); break;
      case 3: d.readText(m, out.Sig); break;
    }
  });
}

// Only JSON types are checked, not ledger rules: a transfer that carries a coinbase height is read
// as it stands.
Error decodeValue(const json::Value& v, Transaction& out) {
  static const std::vector<std::string_view> kFields = {"kind", "inputs", "outputs", "coinbase_height",
                                                        "coinbase_engine"};
  return decodeRecord(v, kFields, [&](json::Decoder& d, size_t i, const json::Value& m) {
    switch (i) {
      case 0: d.readText(m, out.Kind); break;
      // decodeList reports through its own Error, so merge brings that into the decoder that
      // serves the other fields.
      case 1: d.merge(decodeList(m, out.Inputs)); break;
      case 2: d.merge(decodeList(m, out.Outputs)); break;
      case 3: d.readInt(m, out.CoinbaseHeight); break;
      case 4: d.readText(m, out.CoinbaseEngine); break;
    }
  });
}

// A type error deep inside, say in an output's amount, climbs through decodeList for the outputs,
// the transaction's reader and decodeList for the transactions before it is merged here.
Error decodeValue(const json::Value& v, Block& out) {
  static const std::vector<std::string_view> kFields = {"height", "previous", "engine",      "timestamp",
                                                        "bits",   "nonce",    "transactions"};
  return decodeRecord(v, kFields, [&](json::Decoder& d, size_t i, const json::Value& m) {
    switch (i) {
      case 0: d.readInt(m, out.Height); break;
      case 1: d.readText(m, out.Previous); break;
      case 2: d.readText(m, out.Engine); break;
      case 3: d.readInt(m, out.Timestamp); break;
      case 4: d.readInt(m, out.Bits); break;
      case 5: d.readUint(m, out.Nonce); break;
      case 6: d.merge(decodeList(m, out.Transactions)); break;
    }
  });
}

// A member missing from the object sets nothing, so a fresh record keeps its default there and no
// error is raised.
Error decodeValue(const json::Value& v, UTXO& out) {
  static const std::vector<std::string_view> kFields = {"amount", "owner", "created_height", "coinbase"};
  return decodeRecord(v, kFields, [&](json::Decoder& d, size_t i, const json::Value& m) {
    switch (i) {
      case 0: d.readInt(m, out.Amount); break;
      case 1: d.readText(m, out.Owner); break;
      case 2: d.readInt(m, out.CreatedHeight); break;
      case 3: d.readBool(m, out.Coinbase); break;
    }
  });
}

// Positions differ from the UTXO reader: amount is case 2 here and case 0 there, so cases cannot
// be copied between the two unchanged.
Error decodeValue(const json::Value& v, AvailableUTXO& out) {
  static const std::vector<std::string_view> kFields = {"txid",  "index",          "amount",
                                                        "owner", "created_height", "coinbase"};
  return decodeRecord(v, kFields, [&](json::Decoder& d, size_t i, const json::Value& m) {
    switch (i) {
      case 0: d.readText(m, out.TxID); break;
      case 1: d.readInt(m, out.Index); break;
      case 2: d.readInt(m, out.Amount); break;
      case 3: d.readText(m, out.Owner); break;
      case 4: d.readInt(m, out.CreatedHeight); break;
      case 5: d.readBool(m, out.Coinbase); break;
    }
  });
}

}  // namespace kestrel

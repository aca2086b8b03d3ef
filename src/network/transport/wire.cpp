#include "network/transport/wire.h"

#include <algorithm>
#include <cstring>

#include "base/deadline.h"
#include "consensus/codec.h"

namespace kestrel {

const char* const kEndOfStream = "EOF";

namespace {

const char* const kLineTooLong = "line exceeds the maximum message size";

void appendKey(std::string& out, const char* key) {
  out.push_back(',');
  json::appendString(out, key);
  out.push_back(':');
}

void appendHello(std::string& out, const HelloMessage& h) {
  out.push_back('{');
  json::appendString(out, "network");
  out.push_back(':');
  json::appendString(out, h.Network);
  appendKey(out, "fingerprint");
  json::appendString(out, h.Fingerprint);
  appendKey(out, "pgp_public_key");
  json::appendString(out, h.PublicKey);
  appendKey(out, "nonce");
  json::appendString(out, h.Nonce);
  out.push_back('}');
}

void appendWire(std::string& out, const WireMessage& m) {
  out.push_back('{');
  json::appendString(out, "kind");
  out.push_back(':');
  json::appendString(out, m.Kind);
  if (m.Hello) {
    appendKey(out, "hello");
    appendHello(out, *m.Hello);
  }
  if (!m.Signature.empty()) {
    appendKey(out, "signature");
    json::appendString(out, m.Signature);
  }
  if (m.Blk) {
    appendKey(out, "block");
    appendJSON(out, *m.Blk);
  }
  if (!m.Blocks.empty()) {
    appendKey(out, "blocks");
    out.push_back('[');
    for (size_t i = 0; i < m.Blocks.size(); ++i) {
      if (i > 0) out.push_back(',');
      // A missing block is written as null, as an absent record would be.
      if (m.Blocks[i]) {
        appendJSON(out, *m.Blocks[i]);
      } else {
        out.append("null");
      }
    }
    out.push_back(']');
  }
  if (m.Tx) {
    appendKey(out, "tx");
    appendJSON(out, *m.Tx);
  }
  out.push_back('}');
}

Error decodeHello(const json::Value& v, HelloMessage& h) {
  static const std::vector<std::string_view> fields = {"network", "fingerprint", "pgp_public_key", "nonce"};
  json::Decoder dec;
  Error shape = json::forEachField(v, fields, [&](size_t index, const json::Value& member) {
    switch (index) {
      case 0: dec.readText(member, h.Network); break;
      case 1: dec.readText(member, h.Fingerprint); break;
      case 2: dec.readText(member, h.PublicKey); break;
      case 3: dec.readText(member, h.Nonce); break;
    }
  });
  if (shape) return shape;
  return dec.error();
}

// Decodes an optional record: null makes it absent; an object fills it (over the value a
// duplicate key left there).
template <class T, class F>
void readOptional(const json::Value& member, std::optional<T>& field, json::Decoder& dec, F decodeInto) {
  if (member.isNull()) {
    field.reset();
    return;
  }
  if (!field) field.emplace();
  Error err = decodeInto(member, *field);
  if (err) dec.fail(err.message());
}

// Reads "blocks". A repeated key is decoded over the list read so far (element i over
// element i; the list takes the new length); a null element reads as an empty block.
void readBlocks(const json::Value& member, std::vector<std::shared_ptr<Block>>& out, json::Decoder& dec,
                size_t maxBlocks) {
  if (member.isNull()) {
    out.clear();
    return;
  }
  if (member.type != json::Type::Array) {
    dec.fail("wire: \"blocks\" is neither a list nor null");
    return;
  }
  if (member.items.size() > maxBlocks) {
    // Not decoded: the list only has to show that it is over the limit.
    out.assign(maxBlocks + 1, nullptr);
    return;
  }
  out.resize(member.items.size());
  for (size_t i = 0; i < member.items.size(); ++i) {
    const json::Value& item = member.items[i];
    if (!out[i] || item.isNull()) out[i] = std::make_shared<Block>();
    Error err = decodeValue(item, *out[i]);
    if (err) dec.fail(err.message());
  }
}

}  // namespace

std::string encodeWire(const WireMessage& m) {
  std::string out;
  appendWire(out, m);
  return out;
}

std::string encodeHello(const HelloMessage& h) {
  std::string out;
  appendHello(out, h);
  return out;
}

WireLimits peerWireLimits(size_t maxBlocks) {
  WireLimits limits;
  limits.treeBytesPerLineByte = 10;
  limits.treeBytesSlack = 8 << 20;
  limits.maxBlocks = maxBlocks;
  return limits;
}

Error decodeWire(std::string_view line, WireMessage& out, const WireLimits& limits) {
  out = WireMessage{};
  size_t treeBytes = SIZE_MAX;
  if (limits.treeBytesPerLineByte != SIZE_MAX && line.size() <= (SIZE_MAX - limits.treeBytesSlack) / std::max<size_t>(limits.treeBytesPerLineByte, 1))
    treeBytes = line.size() * limits.treeBytesPerLineByte + limits.treeBytesSlack;
  auto parsed = json::parse(line, treeBytes);
  if (parsed.err) return parsed.err;
  static const std::vector<std::string_view> fields = {"kind", "hello", "signature", "block", "blocks", "tx"};
  json::Decoder dec;
  std::vector<std::shared_ptr<Block>> blocks;
  Error shape = json::forEachField(parsed.value, fields, [&](size_t index, const json::Value& member) {
    switch (index) {
      case 0: dec.readText(member, out.Kind); break;
      case 1: readOptional(member, out.Hello, dec, decodeHello); break;
      case 2: dec.readText(member, out.Signature); break;
      case 3:
        readOptional(member, out.Blk, dec, [](const json::Value& v, Block& b) { return decodeValue(v, b); });
        break;
      case 4: readBlocks(member, blocks, dec, limits.maxBlocks); break;
      case 5:
        readOptional(member, out.Tx, dec, [](const json::Value& v, Transaction& t) { return decodeValue(v, t); });
        break;
    }
  });
  out.Blocks.assign(blocks.begin(), blocks.end());
  if (shape) return shape;
  return dec.error();
}

// ---------------------------------------------------------------- LineReader

LineReader::LineReader(Conn& conn, size_t initial, size_t maximum)
    : conn_(conn), initial_(std::clamp<size_t>(initial, 1, std::max<size_t>(maximum, 1))),
      maximum_(std::max<size_t>(maximum, 1)) {
  buf_.resize(initial_);
}

void LineReader::setMaximum(size_t maximum) {
  maximum_ = std::max<size_t>(maximum, 1);
}

Result<std::string> LineReader::next() {
  if (err_) return err_;
  for (;;) {
    const char* base = buf_.data();
    const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_);
    if (lf != nullptr) {
      size_t pos = static_cast<const char*>(lf) - base;
      size_t stop = pos;
      if (stop > start_ && buf_[stop - 1] == '\r') --stop;
      std::string line(base + start_, stop - start_);
      start_ = scanned_ = pos + 1;
      // A buffer grown for a long line is given back once nothing is left in it.
      if (start_ == end_ && buf_.size() > initial_) {
        buf_ = std::string(initial_, '\0');
        start_ = end_ = scanned_ = 0;
      }
      return line;
    }
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return Error(ErrorCode::kEndOfStream, kEndOfStream);
      size_t stop = end_;
      if (buf_[stop - 1] == '\r') --stop;
      std::string line(buf_.data() + start_, stop - start_);
      start_ = scanned_ = end_;
      unterminated_ = true;
      return line;
    }
    // Make room: first reclaim consumed bytes, then grow up to the maximum.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= maximum_) {
        err_ = Error(kLineTooLong);
        buf_ = std::string();
        start_ = end_ = scanned_ = 0;
        return err_;
      }
      buf_.resize(std::min(buf_.size() * 2, maximum_));
    }
    Result<size_t> r = conn_.read(buf_.data() + end_, buf_.size() - end_);
    if (r.err) {
      err_ = r.err;
      return err_;
    }
    if (r.value == 0) {
      eof_ = true;
    } else {
      end_ += r.value;
    }
  }
}

Result<WireMessage> readWire(LineReader& reader, const WireLimits& limits) {
  Result<std::string> line = reader.next();
  if (line.err) return Result<WireMessage>(WireMessage{}, line.err);
  WireMessage m;
  Error err = decodeWire(line.value, m, limits);
  return Result<WireMessage>(std::move(m), std::move(err));
}

}  // namespace kestrel

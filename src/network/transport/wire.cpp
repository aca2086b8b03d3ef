#include "network/transport/wire.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "consensus/block_list.h"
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
  if (!h.Sync.empty()) {
    appendKey(out, "sync");
    json::appendString(out, h.Sync);
  }
  out.push_back('}');
}

// A block as a list element: a missing one is written as null, as an absent record would be.
void appendListedBlock(std::string& out, const BlockPtr& b) {
  if (b) {
    appendJSON(out, *b);
  } else {
    out.append("null");
  }
}

// The members that follow "tx": "height", "tip" and "locator", each when present.
void appendChainClaim(std::string& out, const std::optional<int64_t>& height, const std::string& tip,
                      const std::vector<std::string>& locator) {
  if (height) {
    appendKey(out, "height");
    json::appendInt(out, *height);
  }
  if (!tip.empty()) {
    appendKey(out, "tip");
    json::appendString(out, tip);
  }
  if (!locator.empty()) {
    appendKey(out, "locator");
    json::appendStrings(out, locator);
  }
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
      appendListedBlock(out, m.Blocks[i]);
    }
    out.push_back(']');
  }
  if (m.Tx) {
    appendKey(out, "tx");
    appendJSON(out, *m.Tx);
  }
  appendChainClaim(out, m.Height, m.Tip, m.Locator);
  out.push_back('}');
}

Error decodeHello(const json::Value& v, HelloMessage& h) {
  static const std::vector<std::string_view> fields = {"network", "fingerprint", "pgp_public_key", "nonce", "sync"};
  json::Decoder dec;
  Error shape = json::forEachField(v, fields, [&](size_t index, const json::Value& member) {
    switch (index) {
      case 0: dec.readText(member, h.Network); break;
      case 1: dec.readText(member, h.Fingerprint); break;
      case 2: dec.readText(member, h.PublicKey); break;
      case 3: dec.readText(member, h.Nonce); break;
      case 4: dec.readText(member, h.Sync); break;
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

// Reads "blocks" (kWireBlockList): a repeated key is decoded over the list read so far; a
// null element reads as an empty block.
void readBlocks(const json::Value& member, std::vector<BlockPtr>& out, json::Decoder& dec, size_t maxBlocks) {
  BlockListRules rules = kWireBlockList;
  rules.maxBlocks = maxBlocks;
  if (Error err = decodeBlockList(member, out, rules)) dec.fail(err.message());
}

// Reads "height": null makes it absent.
void readHeight(const json::Value& member, std::optional<int64_t>& height, json::Decoder& dec) {
  if (member.isNull()) {
    height.reset();
    return;
  }
  int64_t v = 0;
  dec.readInt(member, v);
  height = v;
}

// Reads "locator", a list of texts: null makes it empty, a null element an empty text.
void readTexts(const json::Value& member, std::vector<std::string>& out, json::Decoder& dec) {
  out.clear();
  if (member.isNull()) return;
  if (member.type != json::Type::Array)
    return dec.fail(strprintf("json: cannot read %s into a list field", json::typeName(member.type)));
  out.resize(member.items.size());
  for (size_t i = 0; i < member.items.size(); ++i) dec.readText(member.items[i], out[i]);
}

const std::vector<std::string_view> kWireFields = {"kind", "hello",  "signature", "block",  "blocks",
                                                   "tx",   "height", "tip",       "locator"};
constexpr size_t kBlocksField = 4;

// Decodes the value of the field kWireFields[index].
void decodeMember(size_t index, const json::Value& member, WireMessage& out, std::vector<BlockPtr>& blocks,
                  json::Decoder& dec, size_t maxBlocks) {
  switch (index) {
    case 0: dec.readText(member, out.Kind); break;
    case 1: readOptional(member, out.Hello, dec, decodeHello); break;
    case 2: dec.readText(member, out.Signature); break;
    case 3: readOptional(member, out.Blk, dec, [](const json::Value& v, Block& b) { return decodeValue(v, b); }); break;
    case 4: readBlocks(member, blocks, dec, maxBlocks); break;
    case 5:
      readOptional(member, out.Tx, dec, [](const json::Value& v, Transaction& t) { return decodeValue(v, t); });
      break;
    case 6: readHeight(member, out.Height, dec); break;
    case 7: dec.readText(member, out.Tip); break;
    case 8: readTexts(member, out.Locator, dec); break;
  }
}

// The tree bound of a line: limits.treeBytesPerLineByte per byte plus the slack.
size_t treeBytesFor(std::string_view line, const WireLimits& limits) {
  if (limits.treeBytesPerLineByte != SIZE_MAX &&
      line.size() <= (SIZE_MAX - limits.treeBytesSlack) / std::max<size_t>(limits.treeBytesPerLineByte, 1))
    return line.size() * limits.treeBytesPerLineByte + limits.treeBytesSlack;
  return SIZE_MAX;
}

// Decodes a line whose "blocks" list is read block by block, each from its own small tree
// of at most treeBytes; past maxBlocks + 1 elements the list is only checked. Returns false
// for anything that is not a plain well-formed message (any syntax or type error, a
// repeated field, trailing bytes): the tree decoding then gives the answer.
bool decodeWireDirect(std::string_view line, WireMessage& out, size_t maxBlocks, size_t treeBytes) {
  json::Cursor c(line, treeBytes);
  json::Decoder dec;
  std::vector<BlockPtr> blocks;
  json::Value v;
  const bool plain = walkMembers(c, kWireFields, [&](size_t index) {
    if (index == kBlocksField && c.next() == json::Type::Array) return readBlockList(c, blocks, maxBlocks, treeBytes);
    if (c.read(v)) return false;
    decodeMember(index, v, out, blocks, dec, maxBlocks);
    return !dec.error();
  });
  if (!plain) return false;
  out.Blocks = std::move(blocks);
  return true;
}

}  // namespace

size_t messageKindIndex(std::string_view kind) {
  for (size_t i = 0; i < kMessageKinds.size(); ++i)
    if (kind == kMessageKinds[i]) return i;
  return kOtherKind;
}

const char* messageKindName(size_t index) { return index < kMessageKinds.size() ? kMessageKinds[index] : "other"; }

size_t lineKindIndex(std::string_view line) {
  constexpr std::string_view open = "{\"kind\":\"";
  if (line.substr(0, open.size()) != open) return kOtherKind;
  line.remove_prefix(open.size());
  const size_t end = line.find('"');
  return end == std::string_view::npos ? kOtherKind : messageKindIndex(line.substr(0, end));
}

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

size_t encodePartLine(const std::vector<BlockPtr>& blocks, size_t from, size_t maxBytes, int64_t height,
                      const std::string& tip, std::string& line) {
  std::string tail = "]";
  appendChainClaim(tail, height, tip, {});
  tail.append("}\n");
  line.assign("{\"kind\":\"part\",\"blocks\":[");
  const size_t head = line.size();
  std::string one;
  size_t next = from;
  for (; next < blocks.size(); ++next) {
    one.clear();
    appendListedBlock(one, blocks[next]);
    const size_t comma = line.size() > head ? 1 : 0;
    if (comma == 1 && line.size() + comma + one.size() + tail.size() > maxBytes) break;
    if (comma == 1) line.push_back(',');
    line.append(one);
  }
  line.append(tail);
  return next;
}

std::string encodeBlockLine(const Block& b) {
  std::string line = "{\"kind\":\"block\",\"block\":";
  appendJSON(line, b);
  line.append("}\n");
  return line;
}

WireLimits peerWireLimits(size_t maxBlocks) {
  WireLimits limits;
  limits.treeBytesPerLineByte = 10;
  limits.treeBytesSlack = 8 << 20;
  limits.maxBlocks = maxBlocks;
  return limits;
}

Error decodeWireFromTree(std::string_view line, WireMessage& out, const WireLimits& limits) {
  out = WireMessage{};
  auto parsed = json::parse(line, treeBytesFor(line, limits));
  if (parsed.err) return parsed.err;
  json::Decoder dec;
  std::vector<BlockPtr> blocks;
  Error shape = json::forEachField(parsed.value, kWireFields, [&](size_t index, const json::Value& member) {
    decodeMember(index, member, out, blocks, dec, limits.maxBlocks);
  });
  out.Blocks = std::move(blocks);
  if (shape) return shape;
  return dec.error();
}

Error decodeWire(std::string_view line, WireMessage& out, const WireLimits& limits) {
  out = WireMessage{};
  const size_t treeBytes = treeBytesFor(line, limits);
  if (decodeWireDirect(line, out, limits.maxBlocks, treeBytes)) return Error();
  out = WireMessage{};
  // Junk is reported without building its tree.
  if (Error err = json::check(line, treeBytes)) return err;
  return decodeWireFromTree(line, out, limits);
}

// ---------------------------------------------------------------- LineReader

LineReader::LineReader(Conn& conn, size_t initial, size_t maximum)
    : conn_(conn),
      initial_(std::clamp<size_t>(initial, 1, std::max<size_t>(maximum, 1))),
      maximum_(std::max<size_t>(maximum, 1)) {
  buf_.resize(initial_);
}

void LineReader::setMaximum(size_t maximum) { maximum_ = std::max<size_t>(maximum, 1); }

void LineReader::setBudget(MessageBudget* budget, MessageBudget::Claim claim, const LongLineRules& rules) {
  share_.reset();
  if (budget != nullptr) share_ = std::make_unique<MessageBudget::Share>(*budget, claim, [c = &conn_] { c->close(); });
  rules_ = rules;
}

LineReader::~LineReader() = default;

Error LineReader::fail(Error err) {
  err_ = std::move(err);
  buf_ = std::string();
  start_ = end_ = scanned_ = 0;
  if (pace_) endLongLine();
  if (share_) share_->releaseAll();
  return err_;
}

void LineReader::endLongLine() {
  pace_.reset();
  conn_.setReadDeadline(std::nullopt);
  share_->lineTaken();
}

Error LineReader::grow(size_t size) {
  if (share_) {
    const size_t held = share_->held();
    const SteadyTime before = SteadyClock::now();
    if (Error err = share_->grow(size > held ? size - held : 0)) return err;
    if (pace_) pace_->pause(SteadyClock::now() - before);
  }
  buf_.resize(size);
  return Error();
}

Error LineReader::lookAtPace() {
  const SteadyTime now = SteadyClock::now();
  if (!pace_->due(now)) return Error();
  return pace_->look(now, end_ - start_, buf_.size());
}

Result<std::string> LineReader::next() {
  if (err_) return err_;
  if (share_ && buf_.size() <= initial_) share_->releaseAll();
  for (;;) {
    const char* base = buf_.data();
    const void* lf = std::memchr(base + scanned_, '\n', end_ - scanned_);
    if (lf != nullptr) {
      size_t pos = static_cast<const char*>(lf) - base;
      size_t stop = pos;
      if (stop > start_ && buf_[stop - 1] == '\r') --stop;
      if (pace_) endLongLine();
      if (start_ == 0 && pos + 1 == end_ && buf_.size() > initial_) {
        // A long line alone in its grown buffer: the buffer becomes the line.
        std::string line = std::move(buf_);
        line.resize(stop);
        buf_ = std::string(initial_, '\0');
        start_ = end_ = scanned_ = 0;
        return line;
      }
      std::string line(base + start_, stop - start_);
      start_ = scanned_ = pos + 1;
      // A buffer grown for a long line is given back once what is left in it fits the
      // first size: a peer that sends a long line and the start of the next holds no
      // more than the next line's bytes.
      if (buf_.size() > initial_ && end_ - start_ <= initial_) {
        std::string first(initial_, '\0');
        std::memcpy(first.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scanned_ -= start_;
        start_ = 0;
        buf_ = std::move(first);
      }
      return line;
    }
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return Error(ErrorCode::kEndOfStream, kEndOfStream);
      if (pace_) endLongLine();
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
      if (buf_.size() >= maximum_) return fail(Error(ErrorCode::kInvalid, kLineTooLong));
      if (Error err = grow(std::min(buf_.size() * 2, maximum_))) return fail(err);
    }
    if (share_ && buf_.size() > initial_ && !pace_) {
      // A long line: from here on it keeps a pace and holds room.
      pace_.emplace(rules_, SteadyClock::now(), end_ - start_);
      share_->lineStarted();
    }
    if (pace_) {
      // Looked at only while the line is still incomplete; the read waits no longer than
      // the next look.
      if (Error late = lookAtPace()) return fail(late);
      conn_.setReadDeadline(pace_->nextLook());
    }
    Result<size_t> r = conn_.read(buf_.data() + end_, buf_.size() - end_);
    if (r.err) {
      if (share_ && share_->gaveWay()) return fail(MessageBudget::Share::gaveWayError());
      // A look is due: taken at the top of the loop.
      if (pace_ && r.err.is(ErrorCode::kTimeout)) continue;
      return fail(r.err);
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

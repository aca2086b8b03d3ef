// Wire messages, the connection interface and the line reader. Sending to a peer: peer.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "consensus/json.h"
#include "consensus/records.h"
#include "network/transport/long_line.h"
#include "network/transport/message_budget.h"

namespace kestrel {

struct HelloMessage {
  std::string Network;      // "network"
  std::string Fingerprint;  // "fingerprint"
  std::string PublicKey;    // "pgp_public_key"
  std::string Nonce;        // "nonce"
  // What the sender can do beyond the plain protocol: kSyncTips from nodes of this
  // program, empty from others. Written only when not empty; not part of the signed
  // transcript (the transcript binds this very connection, which the hello came over).
  std::string Sync = {};  // "sync"
};

// The hello's "sync" value of a node that starts a session from the tips (session.h).
inline constexpr const char* kSyncTips = "tips";

// The envelope of every message; all fields but Kind are omitted when empty.
struct WireMessage {
  std::string Kind;                   // "kind"
  std::optional<HelloMessage> Hello;  // "hello"
  std::string Signature;              // "signature"
  std::optional<Block> Blk;           // "block"
  std::vector<BlockPtr> Blocks;       // "blocks" (empty = omitted)
  std::optional<Transaction> Tx;      // "tx"
  // Between nodes that start from the tips (session.h): a chain's height and tip hash,
  // and the hashes of its locator (locatorHeights).
  std::optional<int64_t> Height;     // "height"
  std::string Tip;                   // "tip" (empty = omitted)
  std::vector<std::string> Locator;  // "locator" (empty = omitted)
};

// The message kinds of the protocol, and those between nodes that start from the tips
// ("tips", "getblocks", "part"): the fixed set that traffic is counted by, with every
// other kind counted as kOtherKind.
inline constexpr std::array<const char*, 10> kMessageKinds = {"hello", "proof", "chain", "getchain",  "block",
                                                              "tx",    "ping",  "tips",  "getblocks", "part"};
inline constexpr size_t kOtherKind = kMessageKinds.size();
// The index of kind in kMessageKinds, or kOtherKind.
size_t messageKindIndex(std::string_view kind);
// The name of a kind index: kMessageKinds[i], or "other".
const char* messageKindName(size_t index);
// The kind of an encoded line, read from its opening {"kind":"..." as this node's encoder
// writes it; kOtherKind for anything else.
size_t lineKindIndex(std::string_view line);

// Canonical encoding without the line feed. "kind" is always written; "hello", "signature",
// "block", "blocks", "tx", "height", "tip" and "locator" only when present / not empty.
std::string encodeWire(const WireMessage& m);
// The four hello keys, always all written, then "sync" when not empty.
std::string encodeHello(const HelloMessage& h);
// What decoding one line may cost, so that a peer cannot make a line of a few megabytes
// take gigabytes. The defaults bound nothing.
struct WireLimits {
  // Most bytes the parsed JSON tree of a line may take, as a multiple of the line's length
  // plus a constant (see json::parse). The densest valid messages, chains of blocks that
  // carry a coinbase only, take about 6 times their length.
  size_t treeBytesPerLineByte = SIZE_MAX;
  size_t treeBytesSlack = 0;
  // Most blocks a "blocks" list is decoded for. A longer list is not decoded: the message
  // then carries maxBlocks + 1 null pointers, which shows the caller it is over the limit.
  size_t maxBlocks = SIZE_MAX;
};

// The limits of a line from an authenticated peer: a tree of at most ten times the line
// plus 8 MiB, which any line of up to 30,000 blocks, however small, stays within, and
// lists of at most maxBlocks blocks.
WireLimits peerWireLimits(size_t maxBlocks);

// Decodes one line (without its line end) into a fresh message with the whole-buffer
// reading rules: keys matched exactly or case-folded, unknown keys ignored, the literal
// null giving an empty message; anything but one object (or null) is an error, and so is
// a line over `limits`.
//
// The "blocks" list is decoded block by block, each from its own JSON tree bounded as the
// line's tree is (the elements past maxBlocks + 1 are only checked), so memory is the
// records plus one block's tree. A line that is not plain (any error, a repeated field)
// is read as decodeWireFromTree reads it, with the same result and error.
Error decodeWire(std::string_view line, WireMessage& out, const WireLimits& limits = {});
// The same decoding from the JSON tree of the whole line, bounded by `limits`.
Error decodeWireFromTree(std::string_view line, WireMessage& out, const WireLimits& limits = {});

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A byte stream to a peer (TLS in the node, a socket pair in tests). Reads and writes
// may run on different threads at once; close() may be called from any thread and makes
// pending reads and writes fail.
class Conn {
 public:
  virtual ~Conn() = default;
  // When this connection object was made: the start of its handshake.
  std::chrono::steady_clock::time_point openedAt() const { return opened_; }
  // Reads at most n bytes; 0 bytes and no error means a clean end of stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all bytes or fails; honors the write deadline.
  virtual Error writeAll(std::string_view data) = 0;
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  virtual void close() = 0;
  virtual std::string remoteAddr() const = 0;

 private:
  const std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
};

// The maximum line size of the peer protocol, counting the line feed (12 MiB).
inline constexpr size_t kMaxWireLine = 12582912;

// The bytes a "part" line adds around the one block it carries, at most (a 20-character
// height and a 64-digit tip, the line feed included); the other lines that carry one
// block ("block", a "chain" of one) add less.
inline constexpr size_t kPartLineOverhead = 131;
// The longest canonical encoding of a block that every line carrying it keeps within
// kMaxWireLine: the miner builds no larger block.
inline constexpr size_t kMaxBlockJSON = kMaxWireLine - kPartLineOverhead;
// The size a "part" line of a transfer is cut at: below the line reader's first buffer
// (65,536 bytes), so pieces are read without growing it, unless one block alone is larger.
inline constexpr size_t kPartLineBytes = 60000;

// Encodes into `line` the "part" line (line feed included) of a transfer that ends at
// `height` and `tip` and carries blocks[from, next): as many blocks as keep the line
// within maxBytes, and at least one. Returns next. The line is encodeWire's, byte for byte.
size_t encodePartLine(const std::vector<BlockPtr>& blocks, size_t from, size_t maxBytes, int64_t height,
                      const std::string& tip, std::string& line);
// The "block" line of b, line feed included.
std::string encodeBlockLine(const Block& b);

// The end-of-stream error text of readWire / LineReader (its kind is kEndOfStream).
extern const char* const kEndOfStream;  // "EOF"

// Splits a stream into lines: buffer from 65,536 bytes doubling up to the maximum line
// size (12,582,912 bytes counting the line feed), and back to its first size once a long
// line has been taken and what is left buffered fits that size; a CR before the LF is
// dropped; a last line without LF is delivered at end of stream. A long line alone in its
// grown buffer is handed over without a copy (the buffer becomes the line). One reader per
// connection; not thread-safe.
class LineReader {
 public:
  explicit LineReader(Conn& conn, size_t initial = 65536, size_t maximum = kMaxWireLine);
  // Changes the maximum line size for the lines still to come (bytes already read stay
  // buffered): a session reads its handshake with a small maximum and raises it once the
  // peer is authenticated. A maximum below the current buffer size applies once a line
  // fills that buffer.
  void setMaximum(size_t maximum);
  // From now on a line that outgrows the first buffer takes room in `budget` with
  // `claim` as the buffer grows (waiting as the budget says; no room, or a request to
  // give way, ends the reader with the budget's kBusy error) and must keep the pace and
  // time of `rules` (long_line.h; the connection's read deadline is set for the looks
  // and cleared when the line is taken). The room is given back at the next call once
  // the buffer is back to its first size: the caller is done with the line by then. The
  // budget's give-way action closes the connection. For connections that have no read
  // deadline of their own.
  void setBudget(MessageBudget* budget, MessageBudget::Claim claim, const LongLineRules& rules);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line without its line end; kEndOfStream (an ErrorCode::kEndOfStream error) on a clean end; read errors,
  // and over-long lines as kInvalid errors.
  // After an error every later call returns the same error.
  Result<std::string> next();
  // The bytes the buffer holds now (its first size unless a long line is being read).
  size_t bufferSize() const { return buf_.size(); }
  // True when the line just taken had no line feed: the stream ended cleanly after it, so
  // it may have been cut short.
  bool lastLineUnterminated() const { return unterminated_; }

 private:
  Conn& conn_;
  const size_t initial_;
  size_t maximum_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  size_t scanned_ = 0;  // bytes before this offset hold no line feed
  bool eof_ = false;
  bool unterminated_ = false;
  Error err_;
  std::unique_ptr<MessageBudget::Share> share_;  // set once lines are budgeted
  LongLineRules rules_;
  std::optional<LongLinePace> pace_;  // while a long line is read

  // Records err as this reader's end and drops the buffer and its room.
  Error fail(Error err);
  // Grows the buffer to `size`, first taking the room it needs.
  Error grow(size_t size);
  // Looks at the long line's pace; an error ends the reader.
  Error lookAtPace();
  // The long line is read whole (or cut by the end of the stream).
  void endLongLine();
};

// Reads and decodes the next line. Failures: a decoding error (the message is then
// whatever was decoded), kEndOfStream, or the read error (an over-long line included).
Result<WireMessage> readWire(LineReader& reader, const WireLimits& limits = {});

}  // namespace kestrel

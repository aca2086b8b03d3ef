#include "store/chain_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "consensus/codec.h"
#include "consensus/hash.h"
#include "consensus/json.h"
#include "store/file.h"

namespace kestrel {

namespace {

// The chain file is the indented form of {"network":...,"blocks":[...]}: the blocks sit two
// levels deep, each line of a block indented by four more spaces than on its own.
constexpr std::string_view kBlockIndent = "\n    ";
constexpr std::string_view kFirstSeparator = "\n    ";
constexpr std::string_view kSeparator = ",\n    ";
constexpr std::string_view kClosing = "\n  ]\n}";
constexpr std::string_view kClosingEmpty = "]\n}";
// Encoded blocks are written out in pieces of about this size.
constexpr size_t kWriteChunk = size_t{1} << 20;

std::string header() {
  std::string canonical = "{\"network\":";
  json::appendString(canonical, kNetworkID);
  canonical += ",\"blocks\":[";
  // indent() of the opening alone gives the lines up to the bracket.
  return json::indent(canonical);
}

void appendIndentedBlock(std::string& out, const BlockPtr& block) {
  std::string canonical;
  appendJSON(canonical, block ? *block : Block{});
  const std::string own = json::indent(canonical);
  for (char c : own) {
    if (c == '\n') {
      out.append(kBlockIndent);
    } else {
      out.push_back(c);
    }
  }
}

// Copies [0, length) of `from` to the current position of `to`: in the kernel when the
// file system can, by reading and writing otherwise.
Error copyPrefix(int from, int to, uint64_t length, const std::string& name) {
  uint64_t done = 0;
  loff_t in = 0;
  while (done < length) {
    ssize_t n = ::copy_file_range(from, &in, to, nullptr, length - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not supported here (or a short file): the plain copy takes over
    done += static_cast<uint64_t>(n);
  }
  std::string buffer(kWriteChunk, '\0');
  while (done < length) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
    ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno(errno, "read " + name);
    if (n == 0) return Error(ErrorCode::kTruncated, "read " + name + ": the file is shorter than it was written");
    if (Error err = writeAll(to, std::string_view(buffer.data(), static_cast<size_t>(n)), name + ".new")) return err;
    done += static_cast<uint64_t>(n);
  }
  return Error();
}

}  // namespace

ChainFileWriter::ChainFileWriter(std::string path) : path_(std::move(path)) {}

size_t ChainFileWriter::reusable(const std::vector<BlockPtr>& blocks) const {
  if (!known_) return 0;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ || st.st_size != size_) return 0;
  size_t shared = 0;
  const size_t limit = std::min(blocks.size(), written_.size());
  while (shared < limit && sameBlock(written_[shared], blocks[shared])) ++shared;
  return shared;
}

Error ChainFileWriter::write(const std::vector<BlockPtr>& blocks) {
  const size_t shared = reusable(blocks);
  if (known_ && shared == blocks.size() && shared == written_.size()) {
    work_ = Work{};
    return Error();
  }
  // The old file is opened before the new one replaces it, and checked to be the one
  // measured: its bytes up to the last shared block are the new file's first bytes.
  int old = -1;
  uint64_t copyLength = 0;
  if (shared > 0) {
    old = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (old >= 0 && ::fstat(old, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_) {
      copyLength = ends_[shared - 1];
    } else if (old >= 0) {
      ::close(old);
      old = -1;
    }
  }
  const size_t keep = old >= 0 ? shared : 0;

  std::vector<uint64_t> ends(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(keep));
  ends.reserve(blocks.size());
  struct stat written {};
  known_ = false;
  Error err = writeAtomicWith(path_, 0600, [&](int fd) -> Error {
    uint64_t offset = 0;
    std::string pending;
    if (keep > 0) {
      if (Error e = copyPrefix(old, fd, copyLength, path_)) return e;
      offset = copyLength;
    } else {
      pending = header();
    }
    for (size_t i = keep; i < blocks.size(); ++i) {
      pending.append(i == 0 ? kFirstSeparator : kSeparator);
      appendIndentedBlock(pending, blocks[i]);
      ends.push_back(offset + pending.size());
      if (pending.size() >= kWriteChunk) {
        if (Error e = writeAll(fd, pending, path_ + ".new")) return e;
        offset += pending.size();
        pending.clear();
      }
    }
    pending.append(blocks.empty() ? kClosingEmpty : kClosing);
    if (Error e = writeAll(fd, pending, path_ + ".new")) return e;
    if (::fstat(fd, &written) != 0) return Error::fromErrno(errno, "stat " + path_ + ".new");
    return Error();
  });
  if (old >= 0) ::close(old);
  if (err) return err;
  written_ = blocks;
  ends_ = std::move(ends);
  dev_ = written.st_dev;
  ino_ = written.st_ino;
  size_ = written.st_size;
  known_ = true;
  work_ = Work{blocks.size() - keep, copyLength};
  return Error();
}

}  // namespace kestrel

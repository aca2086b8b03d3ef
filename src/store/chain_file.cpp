// The chain file of a data directory: read, decoded and replayed; written.
#include "store/chain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "consensus/hash.h"
#include "store/chain_stream.h"
#include "store/file.h"

namespace kestrel {

namespace {

Error chainDecodeError(const std::string& path, const Error& err, DecodeErrors decodeErrors) {
  if (decodeErrors == DecodeErrors::kAsRead) return err;
  return namedDecodeError(path, err,
                          "the chain file is damaged: move it away, and the node starts from an empty chain and "
                          "takes its peers' chain when it connects");
}

}  // namespace

Result<std::vector<BlockPtr>> readChainFile(const std::string& path, DecodeErrors decodeErrors) {
  auto bytes = readFileCapped(path, {.maxBytes = kMaxChainFileBytes});
  if (bytes.err) {
    if (bytes.err.notFound()) return std::vector<BlockPtr>();
    return bytes.err;
  }
  std::string network;
  std::vector<BlockPtr> blocks;
  if (Error err = decodeChainFile(bytes.value, network, blocks)) return chainDecodeError(path, err, decodeErrors);
  if (network != kNetworkID) return Error(ErrorCode::kInvalid, "wrong chain/network ID");
  return blocks;
}

Result<Chain> loadChain(const std::string& path, int64_t now, DecodeErrors decodeErrors) {
  return loadChain(path, now, ReplayOptions{}, decodeErrors);
}

Result<Chain> loadChain(const std::string& path, int64_t now, const ReplayOptions& options, DecodeErrors decodeErrors) {
  return loadChain(path, now, options, decodeErrors, {});
}

Result<Chain> loadChain(const std::string& path, int64_t now, const ReplayOptions& options, DecodeErrors decodeErrors,
                        const std::function<void(size_t blocks)>& counted) {
  Result<int> opened = openFileCapped(path, {.maxBytes = kMaxChainFileBytes});
  if (opened.err) {
    if (opened.err.notFound()) return replay({}, now, options);
    return opened.err;
  }
  const int fd = opened.value;
  // The blocks are replayed as the file is read; the whole-file reader answers for a file in
  // any other layout than this program's.
  ChainFileSource source(fd, path, ChainFileSource::kPiece, kMaxChainFileBytes);
  bool announced = false;
  auto announce = [&](size_t total) {
    if (!announced && counted) counted(total);
    announced = true;
  };
  ReplayOptions streamed = options;
  streamed.progress = [&](size_t done, size_t total) {
    if (total > 0) announce(total);
    if (options.progress) options.progress(done, total);
  };
  Result<Chain> chain = replayFrom(source, now, streamed);
  source.finish();
  ::close(fd);
  if (source.givenUp()) {
    if (source.readError()) return source.readError();
    Result<std::vector<BlockPtr>> blocks = readChainFile(path, decodeErrors);
    if (blocks.err) return blocks.err;
    if (!blocks.value.empty()) announce(blocks.value.size());
    return replay(blocks.value, now, options);
  }
  if (source.network() != kNetworkID) return Error(ErrorCode::kInvalid, "wrong chain/network ID");
  if (source.total() > 0) announce(source.total());
  return chain;
}

Error saveChainFile(const std::string& path, const std::vector<BlockPtr>& blocks) {
  return savePrivateJSON(path, encodeChainFile(blocks));
}

Result<ChainTrim> trimChainFile(const std::string& path, int64_t now, DecodeErrors decodeErrors) {
  auto bytes = readFileCapped(path, {.maxBytes = kMaxChainFileBytes});
  if (bytes.err) return bytes.err;
  std::string network;
  std::vector<BlockPtr> blocks;
  if (Error err = decodeChainFile(bytes.value, network, blocks)) return chainDecodeError(path, err, decodeErrors);
  if (network != kNetworkID) return Error(ErrorCode::kInvalid, "wrong chain/network ID");
  ChainTrim trim;
  trim.held = static_cast<int64_t>(blocks.size());
  trim.kept = trim.held;
  if (trim.held <= kMaxReplayBlocks) return trim;

  blocks.resize(static_cast<size_t>(kMaxReplayBlocks));
  Result<Chain> chain = replay(blocks, now);
  if (chain.err) return chain.err;
  const std::string saved = path + ".before-repair";
  struct stat st {};
  bool madeBackup = false;
  if (::lstat(saved.c_str(), &st) == 0) {
    // Left by a repair that failed after saving it (or by a careful user): the same bytes
    // as the chain file are the backup this repair would make.
    Result<std::string> existing = S_ISREG(st.st_mode) ? readFile(saved) : Result<std::string>(Error("not a file"));
    if (!existing.ok() || existing.value != bytes.value) {
      return Error(ErrorCode::kInvalid,
                   saved + " already exists and differs from " + path + ": move it away first, nothing was changed");
    }
  } else {
    if (Error err = writeAtomic(saved, bytes.value, 0600)) return err;
    madeBackup = true;
  }
  if (Error err = saveChainFile(path, blocks)) {
    // The chain file is untouched (written by rename): the backup made here holds the same
    // bytes, so it goes too, and the repair can simply be run again.
    if (madeBackup) ::unlink(saved.c_str());
    return Error::wrap(err.message() + " (the chain file was not changed; run repair-chain again once this is fixed)",
                       err);
  }
  trim.kept = kMaxReplayBlocks;
  trim.savedAs = saved;
  return trim;
}

}  // namespace kestrel

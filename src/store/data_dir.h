// Part of the store library: the durable files of a node's data directory, written
// atomically and read whole. No function of the store logs or prints; errors are returned.
//
// The names of the files in a data directory, each spelt out here and nowhere else.
//
//   DataDir dir(options.data);
//   Result<WalletFile> wallet = loadWallet(dir.walletFile());   // wallet_file.h
//   Result<Chain> chain = loadChain(dir.chainFile(), now);      // chain_file.h
//
// An immutable value: cheap to copy, safe to share between threads. Paths are joined
// lexically (no file system access) and normalised: "a/./b/" + name gives "a/b/<name>".
#pragma once

#include <string>
#include <utility>

namespace kestrel {

class DataDir {
 public:
  explicit DataDir(std::string root) : root_(std::move(root)) {}

  // The directory as given.
  const std::string& root() const { return root_; }

  std::string walletFile() const;    // <root>/wallet.TESTNET.json, the node's key pair
  std::string chainFile() const;     // <root>/chain.TESTNET.json, every accepted block
  std::string pinsFile() const;      // <root>/peer-pins.json, endpoint -> fingerprint
  std::string identityHome() const;  // <root>/gpg-node-identity, the node's GnuPG home
  std::string lockFile() const;      // <root>/kestrel.lock, see data_dir_lock.h
  std::string mempoolFile() const;   // <root>/mempool.TESTNET.json, the pending transfers
  std::string configFile() const;    // <root>/kestrel.conf, the node's settings

 private:
  std::string join(const char* name) const;

  std::string root_;
};

}  // namespace kestrel

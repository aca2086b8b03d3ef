// The file names of a data directory.
#include "store/data_dir.h"

#include <filesystem>

namespace kestrel {

namespace {
// These names must stay relative: joining an absolute name with the filesystem "/" operator would
// discard the root and point outside the data directory.
constexpr const char* kWalletFile = "wallet.TESTNET.json";
constexpr const char* kChainFile = "chain.TESTNET.json";
constexpr const char* kPinsFile = "peer-pins.json";
constexpr const char* kIdentityHome = "gpg-node-identity";
constexpr const char* kLockFile = "kestrel.lock";
constexpr const char* kMempoolFile = "mempool.TESTNET.json";
constexpr const char* kConfigFile = "kestrel.conf";
}  // namespace

// Each accessor builds its path anew from root_ and returns it by value, without checking that
// anything exists there.
std::string DataDir::walletFile() const { return join(kWalletFile); }
std::string DataDir::chainFile() const { return join(kChainFile); }
std::string DataDir::pinsFile() const { return join(kPinsFile); }
std::string DataDir::identityHome() const { return join(kIdentityHome); }
std::string DataDir::lockFile() const { return join(kLockFile); }
std::string DataDir::mempoolFile() const { return join(kMempoolFile); }
std::string DataDir::configFile() const { return join(kConfigFile); }

std::string DataDir::join(const char* name) const {
  // An empty root yields the bare name, relative to the working directory; "x/../d" with
  // "kestrel.lock" becomes "d/kestrel.lock".
  return (std::filesystem::path(root_) / name).lexically_normal().string();
}

}  // namespace kestrel

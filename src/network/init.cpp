#include "network/init.h"

#include <filesystem>

#include "consensus/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "store/wallet_file.h"
#include "store/file.h"
#include "store/chain_file.h"
#include "network/tls.h"
#include "pgp/identity.h"

namespace kestrel {

namespace {

std::string joinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

// The pins messages name the Bool type "boolean".
const char* pinTypeName(json::Type t) { return json::typeName(t, json::BoolName::kBoolean); }

}  // namespace

Result<std::map<std::string, std::string>> decodePins(std::string_view bytes) {
  Result<json::Value> parsed = json::parse(bytes);
  if (!parsed.ok()) return parsed.err;
  std::map<std::string, std::string> pins;
  const json::Value& v = parsed.value;
  if (v.type == json::Type::Null) return pins;
  if (v.type != json::Type::Object)
    return Error(strprintf("peer pins: cannot read a JSON %s as an object of endpoints", pinTypeName(v.type)));
  for (const auto& [endpoint, fingerprint] : v.members) {
    if (fingerprint.type != json::Type::String)
      return Error(strprintf("peer pins: pin of %s is a JSON %s, not a string", quote(endpoint).c_str(),
                             pinTypeName(fingerprint.type)));
    pins[endpoint] = fingerprint.text;
  }
  return pins;
}

Result<std::shared_ptr<Node>> initNode(const std::string& dataDir, const std::string& listen,
                                       const std::string& rpc, bool mining,
                                       std::chrono::nanoseconds interval) {
  if (Error err = makeDirs(dataDir)) return err;

  auto node = std::make_shared<Node>();
  const std::string walletPath = joinPath(dataDir, "wallet.TESTNET.json");
  bool created = false;
  Result<WalletFile> wallet = loadOrCreateWallet(walletPath, created);
  if (wallet.err) return wallet.err;
  if (created) logf("Created TESTNET wallet address: %s", wallet.value.Address.c_str());

  const std::string chainPath = joinPath(dataDir, "chain.TESTNET.json");
  Result<Chain> chain = loadChain(chainPath, node->now());
  if (chain.err) return chain.err;

  Result<PGPIdentity> identity = setupPGP(dataDir);
  if (identity.err) return identity.err;

  Result<std::shared_ptr<TLSConfig>> tls = ephemeralTLS();
  if (tls.err) return tls.err;

  std::map<std::string, std::string> pins;
  Result<std::string> pinBytes = readFile(joinPath(dataDir, "peer-pins.json"));
  if (pinBytes.err) {
    if (!pinBytes.err.notFound()) return pinBytes.err;
  } else {
    auto decoded = decodePins(pinBytes.value);
    if (decoded.err) return decoded.err;
    pins = std::move(decoded.value);
  }

  node->chain = std::move(chain.value);
  node->wallet = std::move(wallet.value);
  node->pgp = std::make_shared<const PGPIdentity>(std::move(identity.value));
  node->dataDir = dataDir;
  node->chainFile = chainPath;
  node->listen = listen;
  node->rpc = rpc;
  node->mining = mining;
  node->mineInterval = interval;
  node->pins = std::move(pins);
  node->authSem = std::make_shared<TokenPool>(8);
  node->tlsConfig = std::move(tls.value);
  return node;
}

}  // namespace kestrel

#include "main/run.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "base/strings.h"
#include "main/command_help.h"
#include "main/flags.h"
#include "main/settings.h"
#include "main/version.h"

namespace kestrel {

const std::string_view kHelpText =
    "KESTREL CORE v0.2.0 TESTNET (NOT MAINNET)\n"
    "One currency / one shared testnet UTXO ledger / two PoW issuance pools.\n"
    "Bitcoin engine: SHA-256d demonstrator. DigiByte engine: Scrypt demonstrator.\n"
    "PGP: mutual OpenPGP challenge/response tied to TLS 1.3 session exporter.\n"
    "\n"
    "COMMANDS\n"
    "  Kestrel-Core.exe demo\n"
    "  Kestrel-Core.exe start --data DataNode1 --listen 127.0.0.1:18444 --rpc 127.0.0.1:18445 --mine\n"
    "  Kestrel-Core.exe start --data DataNode2 --listen 127.0.0.1:18446 --rpc 127.0.0.1:18447 --peer 127.0.0.1:18444\n"
    "  Kestrel-Core.exe status --rpc 127.0.0.1:18445\n"
    "  Kestrel-Core.exe wallet --data DataNode1\n"
    "  Kestrel-Core.exe send --data DataNode1 --rpc 127.0.0.1:18445 --to ADDRESS --amount 1.25 --fee 0.00001000\n"
    "  Kestrel-Core.exe mine --data DataNode1 --blocks 3  (ONLY when the node is stopped)\n"
    "  Kestrel-Core.exe validate --data DataNode1\n"
    "  Kestrel-Core.exe project-key\n"
    "  Kestrel-Core.exe verify-release --file FILE --signature FILE.asc\n"
    "\n"
    "Public nodes require GnuPG/Gpg4win installed and discoverable as gpg.exe on PATH.\n"
    "Security: UNREVIEWED TESTNET ONLY. Node private keys have NO passphrases.\n";

Handlers defaultHandlers() {
  // cmdWallet is overloaded: the one taking every wallet flag.
  Error (*const wallet)(const WalletOptions&) = cmdWallet;
  return Handlers{cmdDemo,   cmdStart,      cmdMine,          wallet,         cmdValidate,    cmdSend,
                  cmdStatus, cmdProjectKey, cmdVerifyRelease, cmdRepairChain, cmdConsolidate, cmdTx};
}

Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::fromErrno(errno, "readlink /proc/self/exe");
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // The kernel marks a replaced or removed executable; its path is still the one we ran from.
  constexpr std::string_view deleted = " (deleted)";
  if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0) {
    buf.resize(buf.size() - deleted.size());
  }
  return buf;
}

Error run(std::vector<std::string>& args, const Handlers& handlers, std::ostream& out, std::ostream& err) {
  bool defaultInvocation = false;
  bool perUserData = false;
  if (args.size() < 2) {
    Result<std::string> exe = executablePath();
    if (exe.err) return exe.err;
    if (args.empty()) args.push_back(exe.value);
    // Beside the executable, unless that is an installed program's directory.
    const DefaultDataDir dataDir = defaultDataDir(std::filesystem::path(exe.value).parent_path().string());
    args.insert(args.end(), {"start", "--data", dataDir.path, "--mine"});
    defaultInvocation = true;
    perUserData = dataDir.perUser;
  }

  const std::string& word = args[1];
  const std::vector<std::string> flagArgs(args.begin() + 2, args.end());

  if (word == "help") {
    // "help COMMAND", "help --all" and the generated documents; any other argument keeps
    // the fixed help text below.
    if (Result<std::string> text = helpTopic(flagArgs); text.ok()) {
      out << text.value;
      out.flush();
      return Error();
    }
  }
  if (word == "help" || word == "-h" || word == "--help") {
    out << kHelpText;
    out.flush();
    return Error();
  }

  FlagSet flags(word, err);
  // Every command takes flags only: a word left after them is an error, not ignored.
  auto parse = [&]() -> Error {
    if (Error e = flags.parse(flagArgs)) return e;
    return flags.leftover();
  };
  if (word == "version" || word == "--version") {
    if (Error e = parse()) return e;
    out << versionLine() << "\n";
    out.flush();
    return Error();
  }
  if (word == "demo") {
    if (Error e = parse()) return e;
    return handlers.demo();
  }
  if (word == "project-key") {
    if (Error e = parse()) return e;
    return handlers.projectKey();
  }
  if (word == "start" || word == "config") {
    // Flags, then the environment and the configuration file (settings.h).
    StartOptions o;
    defineStartFlags(flags, o);
    if (Error e = parse()) return e;
    Result<ResolvedSettings> settings = resolveStartSettings(flags, o, processEnvironment());
    if (settings.err) return settings.err;
    if (word == "config") {
      out << formatSettings(settings.value);
      out.flush();
      return Error();
    }
    setLogLevel(settings.value.logLevel);
    o.defaultInvocation = defaultInvocation;
    o.perUserData = perUserData;
    return handlers.start(o);
  }
  if (word == "mine") {
    std::string data, level;
    int64_t blocks = 0;
    bool json = false, quiet = false;
    flags.stringVar(&data, "data", "Data", "data directory");
    flags.intVar(&blocks, "blocks", 1, "count of local test blocks");
    flags.boolVar(&json, "json", false, "print the result as one line of JSON");
    defineLogFlags(flags, level, quiet);
    if (Error e = parse()) return e;
    if (Error e = applyLogFlags(level, quiet)) return e;
    return handlers.mine(data, blocks, json);
  }
  if (word == "wallet") {
    WalletOptions o;
    flags.stringVar(&o.data, "data", "Data", "wallet data directory");
    flags.stringVar(&o.rpc, "rpc", "", "running node's RPC endpoint for spendable and pending amounts");
    flags.boolVar(&o.history, "history", false, "list the wallet's transfers with their heights");
    flags.boolVar(&o.json, "json", false,
                  "print one JSON object: address, balance, height, history, immature, node, outputs, pending_in, "
                  "pending_out, spendable (amounts in base units)");
    if (Error e = parse()) return e;
    return handlers.wallet(o);
  }
  if (word == "validate") {
    std::string data;
    bool json = false;
    flags.stringVar(&data, "data", "Data", "data directory");
    flags.boolVar(&json, "json", false, "print the result as one line of JSON");
    if (Error e = parse()) return e;
    return handlers.validate(data, json);
  }
  if (word == "repair-chain") {
    std::string data;
    flags.stringVar(&data, "data", "Data", "data directory");
    if (Error e = parse()) return e;
    return handlers.repairChain(data);
  }
  if (word == "send") {
    SendOptions o;
    flags.stringVar(&o.data, "data", "Data", "wallet directory");
    flags.stringVar(&o.rpc, "rpc", "127.0.0.1:18445", "local running RPC endpoint");
    flags.stringVar(&o.to, "to", "", "recipient testnet address");
    flags.stringVar(&o.amount, "amount", "", "amount in KRL");
    flags.stringVar(&o.fee, "fee", "0.00001000", "fee in KRL");
    flags.boolVar(&o.allowHighFee, "allow-high-fee", false, "accept a fee above the amount or above 1 KRL");
    flags.boolVar(&o.json, "json", false, "print {\"txid\":...} as JSON");
    if (Error e = parse()) return e;
    return handlers.send(o);
  }
  if (word == "consolidate") {
    ConsolidateOptions o;
    flags.stringVar(&o.data, "data", "Data", "wallet directory");
    flags.stringVar(&o.rpc, "rpc", "127.0.0.1:18445", "local running RPC endpoint");
    flags.stringVar(&o.fee, "fee", "0.00001000", "fee in KRL per transaction");
    flags.intVar(&o.maxTx, "max-tx", 20, "most transactions to submit");
    flags.boolVar(&o.json, "json", false,
                  "print one JSON object: left, transactions (inputs, amount in base units, txid)");
    if (Error e = parse()) return e;
    return handlers.consolidate(o);
  }
  if (word == "tx") {
    TxOptions o;
    flags.stringVar(&o.id, "id", "", "transaction ID");
    flags.stringVar(&o.rpc, "rpc", "127.0.0.1:18445", "local running RPC endpoint");
    flags.boolVar(&o.json, "json", false,
                  "print the node's answer as JSON: amount, block, confirmations, fee, height, inputs, kind, outputs, "
                  "state, txid");
    if (Error e = parse()) return e;
    return handlers.tx(o);
  }
  if (word == "status") {
    std::string rpc;
    bool json = false;
    flags.stringVar(&rpc, "rpc", "127.0.0.1:18445", "local RPC endpoint");
    flags.boolVar(&json, "json", false, "print the status object on one line");
    if (Error e = parse()) return e;
    return handlers.status(rpc, json);
  }
  if (word == "verify-release") {
    std::string file, signature;
    flags.stringVar(&file, "file", "", "path to release artifact");
    flags.stringVar(&signature, "signature", "", "path to detached OpenPGP signature");
    if (Error e = parse()) return e;
    return handlers.verifyRelease(file, signature);
  }
  return Error("unknown command " + quote(word) + "; run 'help'");
}

Error run(std::vector<std::string>& args) { return run(args, defaultHandlers(), std::cout, std::cerr); }

}  // namespace kestrel

/*
 * Turns the program's argument vector into one command call. The dispatcher makes sure there is a
 * command word, filling in a default start when there is none, then maps the dashed spellings to
 * command names and calls the first table entry that matches. The entry receives the words after
 * the command and an Invocation that keeps the word as typed and the output streams, which is how
 * help tells "help" from "-h". A command's error goes back to the caller; nothing here prints it.
 */
#include "main/run.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/strings.h"
#include "main/command_help.h"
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

Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error::fromErrno(errno, "readlink /proc/self/exe");
    // readlink neither ends the text with a null byte nor reports a cut one, so a full buffer
    // counts as cut: 256 bytes read into 256 means another try with 512, while 255 is taken as the
    // whole path.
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

namespace {

// A start without any argument: the mining node of the data directory beside the program
// (or the per-user one, defaultDataDir).
Error addDefaultStart(std::vector<std::string>& args, Invocation& how) {
  Result<std::string> exe = executablePath();
  if (exe.err) return exe.err;
  // An empty vector needs the program path first, so that "start" lands at args[1], where run()
  // reads the command word.
  if (args.empty()) args.push_back(exe.value);
  const DefaultDataDir dataDir = defaultDataDir(std::filesystem::path(exe.value).parent_path().string());
  args.insert(args.end(), {"start", "--data", dataDir.path, "--mine"});
  how.defaultInvocation = true;
  how.perUserData = dataDir.perUser;
  return Error();
}

void print(const Console& console, std::string_view text) {
  console.out << text;
  console.out.flush();
}

}  // namespace

Command versionCommand() {
  return makeCommand<NoOptions>({
      .name = "version",
      .summary = "Prints the program's version (also --version).",
      .example = "Kestrel-Core version",
      .handler =
          [](const NoOptions&, const Console& c) {
            print(c, versionLine() + "\n");
            return Error();
          },
  });
}

Command helpCommand() {
  // The entry names no handler, since its run function is replaced below with one that takes the
  // words themselves.
  Command c = makeCommand<NoOptions>({
      .name = "help",
      .summary = "Prints the command list, every command (--all), or one command's description and example.",
      .example = "Kestrel-Core help send",
  });
  // "help COMMAND", "help --all" and the generated documents; any other argument, and
  // "-h" and "--help" with any, the fixed help text.
  c.run = [](const Command&, const std::vector<std::string>& words, const Invocation& how) {
    Result<std::string> topic = helpTopic(words);
    // A topic error is dropped in favour of the fixed text, so an unknown topic does not make help
    // fail. The view points into topic, which lives until the print is done.
    print(how.console, how.word == "help" && topic.ok() ? std::string_view(topic.value) : kHelpText);
    return Error();
  };
  return c;
}

Error run(std::vector<std::string>& args, const std::vector<Command>& commands, std::ostream& out, std::ostream& err) {
  const Console console{out, err};
  Invocation how{.console = console};
  // The caller's vector is extended in place: a bare program path grows from one element to five,
  // so args[1] and begin() + 2 below are valid.
  if (args.size() < 2) {
    if (Error e = addDefaultStart(args, how)) return e;
  }
  how.word = args[1];
  // A view into how.word, which must stay unchanged until the lookup is over; the aliases change
  // only the name looked up.
  std::string_view name = how.word;
  if (name == "-h" || name == "--help") name = "help";
  if (name == "--version") name = "version";
  const std::vector<std::string> words(args.begin() + 2, args.end());
  for (const Command& c : commands) {
    if (c.name == name) return c.run(c, words, how);
  }
  return Error("unknown command " + quote(args[1]) + "; run 'help'");
}

Error run(std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return run(args, commandTable(), out, err);
}

}  // namespace kestrel

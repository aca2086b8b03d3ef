/*
 * Settles the options of a node start from four sources: the command line wins over the
 * environment, that over the configuration file, and that over the flag defaults. The environment
 * is applied first because it may move the data directory, which is where an unnamed configuration
 * file is looked for. Values from the environment and the file pass the same checks and are then
 * written through the FlagSet, so they end up where parsed flags do. The result records each
 * value's source, which decides between quiet and the log level and is shown in the printed
 * listing. The default data directory for a start without arguments is chosen here too.
 */
#include "main/settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "network/http/loopback.h"
#include "network/netbase/host_port.h"
#include "store/data_dir.h"
#include "store/file.h"

namespace kestrel {

namespace {

// 1,048,576 bytes. It bounds both the size that stat reports and the later read; a file of exactly
// this size passes the first check.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

// The names a file or the environment may set, in the order "config" prints them.
const std::vector<std::string>& settableNames() {
  // "config" is left out on purpose: a file that sets it is refused as an unknown setting, so one
  // file cannot point to another.
  static const std::vector<std::string> names{"data", "listen",   "rpc",       "peer",
                                              "mine", "interval", "log-level", "quiet"};
  return names;
}

// One spelling rule wherever a value comes from: the words of switches and of the log
// level are read in any letter case ("TRUE", "Debug").
std::string spelled(const std::string& name, const std::string& value) {
  // Other values pass unchanged, since a path such as DataNode1 must keep its capitals.
  if (name == "mine" || name == "quiet" || name == "log-level") return asciiLower(value);
  return value;
}

Error checkEndpoint(const std::string& endpoint) {
  std::string host, port;
  if (splitHostPort(endpoint, host, port) || portNumber(port) < 1) {
    return Error(ErrorCode::kInvalid, "want HOST:PORT with a port from 1 to 65535");
  }
  return Error();
}

// The checks beyond what the flag's kind reads, as the node will use the value.
Error checkMeaning(const std::string& name, const std::string& value) {
  // Names without a branch here, mine and quiet, need no more than the flag's own check and fall
  // through to success.
  if (name == "data" && value.empty()) return Error(ErrorCode::kInvalid, "an empty data directory");
  if (name == "listen") return checkEndpoint(value);
  if (name == "rpc") {
    // The same test that rpcServer makes before it serves, made here so that the error can name
    // the file line or variable.
    Result<std::pair<std::string, int>> ep = loopbackEndpoint(value);
    return ep.err;
  }
  if (name == "peer") {
    // An empty list is valid: the split gives no endpoints and the loop does not run. One bad
    // endpoint fails the whole list and is quoted alone.
    Result<std::vector<std::string>> endpoints = splitPeerList(value);
    if (endpoints.err) return endpoints.err;
    for (const std::string& endpoint : endpoints.value) {
      if (Error err = checkEndpoint(endpoint))
        return Error(ErrorCode::kInvalid, quote(endpoint) + ": " + err.message());
    }
    return Error();
  }
  if (name == "interval") {
    // A text that does not parse passes here, because checkValue runs the flag's own check first.
    // A parsed 999 ms fails and 1 s passes.
    Result<std::chrono::nanoseconds> d = parseFlagDuration(value);
    if (d.ok() && d.value < std::chrono::seconds(1))
      return Error(ErrorCode::kInvalid, "mining interval must be >=1 second");
    return Error();
  }
  if (name == "log-level" && !parseLogLevel(value)) {
    return Error(ErrorCode::kInvalid, "want error, warn, info or debug");
  }
  return Error();
}

// A value for `name` from `where` (a file line or a variable), checked as the flag reads
// it and as the node uses it.
Error checkValue(const FlagSet& flags, const std::string& where, const std::string& name, const std::string& value) {
  const std::string read = spelled(name, value);
  Error err = flags.check(name, read);
  if (!err) err = checkMeaning(name, read);
  if (err) {
    // Quotes the value as it was written, not its lowercased form, so the operator can find it;
    // the first failure stays wrapped as the cause.
    return Error::wrap(ErrorCode::kInvalid,
                       where + ": invalid value " + quote(value) + " for " + name + ": " + err.message(), err);
  }
  return Error();
}

// Comparing sources this way requires SettingSource to list them from weakest to strongest, with
// the command line last.
int strength(SettingSource s) { return static_cast<int>(s); }

// The first directory holding `path` (the file itself not checked) that its group or every
// user may write and that has no sticky bit, from the file's own up to "/", as sshd walks
// them; "" when there is none. Links are resolved first: what counts is where the file is.
std::string writableByOthersAbove(const std::string& path) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::canonical(path, ec);
  if (ec) return "";
  // The parent of "/" is "/" itself, which ends the walk. For /etc/kestrel/a.conf the directories
  // tested are /etc/kestrel, /etc and /.
  while (at.has_parent_path() && at.parent_path() != at) {
    at = at.parent_path();
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return "";
    // In a sticky directory such as /tmp (mode 1777) users cannot replace files owned by others,
    // so it passes; mode 0775 without the bit is reported.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return at.string();
  }
  return "";
}

}  // namespace

Environment processEnvironment() {
  return [](const std::string& variable) -> std::optional<std::string> {
    const char* v = std::getenv(variable.c_str());
    if (!v) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(v);
  };
}

std::string environmentName(const std::string& name) {
  std::string out = "KESTREL_";
  // "log-level" becomes KESTREL_LOG_LEVEL. The arithmetic covers ASCII letters only, so the result
  // does not depend on the locale.
  for (char c : name) out.push_back(c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  return out;
}

// Only the form of each line is judged here. Unknown names, repeated names and bad values are kept
// as entries for resolveStartSettings, which knows whether the file was named.
Result<std::vector<ConfigEntry>> parseConfigText(const std::string& path, std::string_view text) {
  std::vector<ConfigEntry> out;
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Steps past the newline. For a last line without one this is size + 1, which ends the loop; a
    // final newline adds no extra empty line.
    at = end + 1;
    // Blank and comment lines count too, so the numbers in messages match those of an editor.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A comment: the whole line after optional blanks, or "#" after white space.
    for (size_t i = 0; i < line.size(); ++i) {
      // A "#" inside a word belongs to the value: "data = /srv/a#1" keeps all of it, while "data =
      // /srv/a #1" leaves /srv/a.
      if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
        line = line.substr(0, i);
        break;
      }
    }
    line = trimAsciiSpace(line);
    if (line.empty()) continue;
    const std::string where = path + ":" + std::to_string(number);
    // The first "=" separates, so any later one is part of the value: "data = a=b" gives a=b.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Error(ErrorCode::kInvalid, where + ": want name = value, not " + quote(std::string(line)));
    }
    ConfigEntry e;
    e.name = std::string(trimAsciiSpace(line.substr(0, eq)));
    e.value = std::string(trimAsciiSpace(line.substr(eq + 1)));
    e.line = number;
    // An empty value is let through, as some settings accept one; checkValue decides that by name.
    if (e.name.empty()) return Error(ErrorCode::kInvalid, where + ": a value without a name");
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<std::string>> splitPeerList(std::string_view text) {
  std::vector<std::string> out;
  // Must come before the loop, which would take blank text for a single empty endpoint and fail.
  // "a:1, b:2" gives two endpoints; "a:1," fails on the empty piece after the comma.
  if (trimAsciiSpace(text).empty()) return out;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        trimAsciiSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece.empty()) return Error(ErrorCode::kInvalid, "an empty endpoint between commas");
    out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.size() > kMaxBootstrapPeers) {
    return Error(ErrorCode::kInvalid, std::to_string(out.size()) + " bootstrap peers: at most " +
                                          std::to_string(kMaxBootstrapPeers) + " are dialled");
  }
  return out;
}

Result<std::string> readConfigText(const std::string& path) {
  struct stat st {};
  // Keeps the errno, because resolveStartSettings must tell a file that does not exist from one
  // that cannot be read. stat follows links, so the checks below concern the target.
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno(errno, "read " + path);
  // A device or a pipe could be read without end.
  if (!S_ISREG(st.st_mode)) return Error(ErrorCode::kInvalid, "read " + path + ": not a regular file");
  if (st.st_mode & S_IWOTH) {
    return Error(ErrorCode::kInvalid,
                 path + ": writable by every user, so anyone could change the node's settings (chmod o-w " + path +
                     ")");
  }
  if (static_cast<size_t>(st.st_size) > kMaxConfigBytes) {
    return Error(ErrorCode::kInvalid, path + ": larger than 1 MiB: not a configuration file");
  }
  const std::string open = writableByOthersAbove(path);
  if (!open.empty()) {
    return Error(ErrorCode::kInvalid, path + ": the directory " + open +
                                          " may be written by other users, so any of them could put another file in "
                                          "its place (chmod go-w " +
                                          open + ")");
  }
  // Whatever was put there meanwhile is read as carefully: never waited on, never past
  // the limit. Links are followed: the file is the operator's.
  Result<std::string> text = readFileCapped(path, {.maxBytes = kMaxConfigBytes, .followFinalLink = true});
  // The file may have grown since the stat. This matches the reader's message word for word to
  // give the same text as above; if that wording changes, the reader's own message is returned
  // instead.
  if (text.err && text.err.message() == path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes") {
    return Error(ErrorCode::kInvalid, path + ": larger than 1 MiB: not a configuration file");
  }
  return text;  // its errors name the file
}

// Each entry pairs a flag's description with the StartOptions member that holds its value. Every
// name in settableNames needs a flag here, because file and environment values are checked and set
// through the FlagSet.
std::vector<Flag<StartOptions>> startFlags() {
  return {{{.name = "data",
            .placeholder = "DIR",
            .value = FlagValue::kDirectory,
            .def = "Data",
            .usage = "node data directory",
            .meaning = "node data directory",
            .manualDefault = ManualDefault::kQuoted},
           &StartOptions::data},
          {{.name = "listen",
            .placeholder = "HOST:PORT",
            .def = "127.0.0.1:18444",
            .usage = "TLS P2P endpoint",
            .meaning = "TLS P2P endpoint"},
           &StartOptions::listen},
          {{.name = "rpc",
            .placeholder = "HOST:PORT",
            .def = "127.0.0.1:18445",
            .usage = "localhost-only RPC endpoint",
            .meaning = "loopback control API and dashboard endpoint"},
           &StartOptions::rpc},
          {{.name = "peer",
            .placeholder = "HOST:PORT,...",
            .usage = "comma-separated trusted-on-first-use PGP bootstrap peers",
            .meaning = "comma-separated bootstrap peers, pinned on first contact"},
           &StartOptions::peer},
          {{.name = "mine",
            .value = FlagValue::kNone,
            .usage = "mine blocks on this node",
            .meaning = "mine blocks on this node (a switch: write --mine=false, not --mine false)"},
           &StartOptions::mine},
          {{.name = "interval",
            .placeholder = "DURATION",
            .def = "15s",
            .usage = "testnet mining cadence",
            .meaning = "mining cadence, at least 1s"},
           &StartOptions::interval},
          {{.name = "config",
            .placeholder = "FILE",
            .value = FlagValue::kFile,
            .usage = "configuration file to read (default: kestrel.conf in the data directory, when there)",
            .meaning = "configuration file (default: kestrel.conf in the data directory, when there)"},
           &StartOptions::config},
          logLevelFlag(&StartOptions::logLevel),
          quietFlag(&StartOptions::quiet)};
}

void defineStartFlags(FlagSet& flags, StartOptions& o) { defineFlags(flags, o, startFlags()); }

// Expects flags that were defined on this same o and already parsed: given() tells what the
// command line set, and values written with set() are read back from o. An error may leave o
// partly updated.
Result<ResolvedSettings> resolveStartSettings(FlagSet& flags, StartOptions& o, const Environment& env) {
  ResolvedSettings r;
  const std::vector<std::string>& names = settableNames();

  // Every variable that is set is checked, also when the command line overrides it.
  std::map<std::string, std::string> fromEnv;
  for (const std::string& name : names) {
    std::optional<std::string> v = env(environmentName(name));
    // A variable set to nothing counts as unset, so it neither fails a check nor hides the file's
    // value.
    if (!v || v->empty()) continue;
    if (Error err = checkValue(flags, "environment " + environmentName(name), name, *v)) return err;
    fromEnv[name] = spelled(name, *v);
  }
  for (const std::string& name : names) {
    // Runs after all variables have passed, so a bad one changes nothing. The last loop asks
    // given() again to find the source, so a value set here must not count as given on the command
    // line.
    if (!flags.given(name) && fromEnv.count(name)) (void)flags.set(name, fromEnv[name]);
  }

  // The file: --config, else KESTREL_CONFIG, else the data directory's own when it exists.
  std::string path = o.config;
  // An empty --config still counts as given: KESTREL_CONFIG is then not consulted, and the search
  // falls back to the data directory.
  if (!flags.given("config")) {
    std::optional<std::string> v = env(environmentName("config"));
    if (v && !v->empty()) path = *v;
  }
  const bool named = !path.empty();
  // o.data already holds the command line's or the environment's value, so KESTREL_DATA=/srv/n1
  // also moves the place where the file is looked for.
  if (!named) path = DataDir(o.data).configFile();
  Result<std::string> text = readConfigText(path);
  // Only a missing file that nobody named is tolerated. A named file must exist, and every other
  // read error stops the start in both cases.
  if (text.err && !(text.err.notFound() && !named)) return text.err;
  std::vector<ConfigEntry> entries;
  if (text.ok()) {
    Result<std::vector<ConfigEntry>> parsed = parseConfigText(path, text.value);
    if (parsed.err) return parsed.err;
    entries = std::move(parsed.value);
    r.configFile = path;
    r.configNote = named ? (flags.given("config") ? "named by --config" : "named by KESTREL_CONFIG")
                         : "found in the data directory";
  } else {
    r.configNote = "none: " + path + " does not exist";
  }

  // Holds pointers into entries, which must not be changed or moved from here on.
  std::map<std::string, std::vector<const ConfigEntry*>> fromFile;
  for (const ConfigEntry& e : entries) {
    const std::string where = path + ":" + std::to_string(e.line);
    const bool known = std::find(names.begin(), names.end(), e.name) != names.end();
    if (!known) return Error(ErrorCode::kInvalid, where + ": unknown setting " + quote(e.name));
    // The file was found through the data directory, so letting it move that directory would
    // contradict its own location.
    if (e.name == "data" && !named) {
      return Error(ErrorCode::kInvalid,
                   where + ": data cannot be set in the data directory's own kestrel.conf (use --config FILE)");
    }
    auto& seen = fromFile[e.name];
    // Only peer may repeat; its lines are joined below.
    if (!seen.empty() && e.name != "peer") {
      return Error(ErrorCode::kInvalid,
                   where + ": " + e.name + " set again (first on line " + std::to_string(seen.front()->line) + ")");
    }
    // Checked even when a stronger source overrides the setting, so a mistake in the file does not
    // stay hidden until the override goes away.
    if (Error err = checkValue(flags, where, e.name, e.value)) return err;
    seen.push_back(&e);
  }

  // The command line's endpoints and interval are checked by the command as it always did;
  // the log level is new to it.
  if (flags.given("log-level")) {
    // Kept as typed for the error message, since o.logLevel is replaced by its lowercased form.
    const std::string given = o.logLevel;
    o.logLevel = spelled("log-level", given);
    if (Error err = checkMeaning("log-level", o.logLevel)) {
      return Error::wrap(ErrorCode::kInvalid,
                         "invalid value " + quote(given) + " for flag -log-level: " + err.message(), err);
    }
  }

  // Picks the strongest source for each name. Environment values were set earlier, file values are
  // set here, and a name without any source keeps the flag's default.
  for (const std::string& name : names) {
    Setting s;
    s.name = name;
    if (flags.given(name)) {
      s.source = SettingSource::kCommandLine;
    } else if (fromEnv.count(name)) {
      s.source = SettingSource::kEnvironment;
      s.where = environmentName(name);
    } else if (fromFile.count(name)) {
      s.source = SettingSource::kFile;
      std::string value;
      for (const ConfigEntry* e : fromFile[name]) {
        if (!e->value.empty()) value += (value.empty() ? "" : ",") + spelled(name, e->value);
        s.where += (s.where.empty() ? path + ":" : ",") + std::to_string(e->line);
      }
      (void)flags.set(name, value);  // checked above
    }
    s.value = flags.value(name);
    r.settings.push_back(std::move(s));
  }

  auto source = [&](const std::string& name) {
    for (const Setting& s : r.settings)
      if (s.name == name) return s.source;
    return SettingSource::kDefault;
  };
  r.logLevel = parseLogLevel(o.logLevel).value_or(LogLevel::kInfo);
  // Quiet wins when both come from equally strong sources: --quiet with --log-level debug gives
  // warn. A quiet set in the file loses to --log-level debug on the command line.
  if (o.quiet && strength(source("quiet")) >= strength(source("log-level"))) r.logLevel = LogLevel::kWarn;
  o.configFile = r.configFile;
  return r;
}

// Sets the level from the two flags alone, without environment or file. Quiet wins outright here,
// but a bad level still fails.
Error applyLogFlags(const std::string& given, bool quiet) {
  const std::string level = spelled("log-level", given);
  if (Error err = checkMeaning("log-level", level)) {
    return Error::wrap(ErrorCode::kInvalid, "invalid value " + quote(given) + " for flag -log-level: " + err.message(),
                       err);
  }
  // The dereference relies on checkMeaning having parsed the same text just above.
  setLogLevel(quiet ? LogLevel::kWarn : *parseLogLevel(level));
  return Error();
}

std::string formatSettings(const ResolvedSettings& r) {
  std::string out = "# Settings of \"Kestrel-Core start\" with these flags, and where each comes from.\n";
  out += "# Configuration file: " + (r.configFile.empty() ? r.configNote : r.configFile + " (" + r.configNote + ")") +
         "\n";
  size_t width = 0;
  // The 3 is the length of " = ", so "mine = true" counts 4 + 3 + 4 = 11. The longest line sets
  // the column at which the source notes begin.
  for (const Setting& s : r.settings) width = std::max(width, s.name.size() + 3 + s.value.size());
  for (const Setting& s : r.settings) {
    std::string line = s.name + " = " + s.value;
    line.resize(std::max(line.size(), width), ' ');
    switch (s.source) {
      // The blanks before "#" matter: parseConfigText takes the note for a comment only after
      // white space.
      case SettingSource::kDefault: line += "  # default"; break;
      case SettingSource::kFile: line += "  # file " + s.where; break;
      case SettingSource::kEnvironment: line += "  # environment " + s.where; break;
      case SettingSource::kCommandLine: line += "  # command line"; break;
    }
    out += line + "\n";
  }
  out += "# effective log level: " + std::string(logLevelName(r.logLevel)) + "\n";
  return out;
}

// Takes everything it depends on as arguments and touches no file, so the choice can be worked out
// for any directory, environment and home.
DefaultDataDir defaultDataDir(const std::string& exeDir, bool exeDirWritable, const Environment& env,
                              const std::string& home) {
  const std::filesystem::path dir = std::filesystem::path(exeDir).lexically_normal();
  bool system = false;
  for (const char* prefix : {"/usr", "/bin", "/sbin"}) {
    const std::string p = dir.string();
    const std::string_view pre(prefix);
    // Matches whole path components: /usr and /usr/bin are system directories, /usrlocal is not.
    if (p == pre || (p.size() > pre.size() && p.compare(0, pre.size(), pre) == 0 && p[pre.size()] == '/'))
      system = true;
  }
  // Being writable is not enough: root can write to /usr/bin, yet node data does not belong there.
  if (exeDirWritable && !system) return DefaultDataDir{(dir / "DataNode1").string(), false};
  std::optional<std::string> xdg = env("XDG_DATA_HOME");
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is ignored, since the data would then move with the working
  // directory. With home /home/u the fallback gives /home/u/.local/share/kestrel-core/DataNode1.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
  } else {
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return DefaultDataDir{(base / "kestrel-core" / "DataNode1").lexically_normal().string(), true};
}

DefaultDataDir defaultDataDir(const std::string& exeDir) {
  const Environment env = processEnvironment();
  std::string home = env("HOME").value_or("");
  // HOME may be unset or empty, as in some service environments; the password database then
  // supplies the effective user's home.
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::geteuid())) home = pw->pw_dir ? pw->pw_dir : "";
  }
  const bool writable = ::access(exeDir.c_str(), W_OK) == 0;
  return defaultDataDir(exeDir, writable, env, home);
}

}  // namespace kestrel

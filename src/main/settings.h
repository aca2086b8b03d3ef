// The settings of a node beyond its command line: a configuration file of "name = value"
// lines and environment variables KESTREL_<NAME>, with the precedence command line >
// environment > file > built-in default, for the flags of "start" (and of "config", which
// prints what start would use and where each value came from).
//
// The file: one setting per line, "name = value", the names of the command's flags without
// dashes ("rpc = 127.0.0.1:18447"); blank lines and lines whose first non-blank character
// is "#" are ignored, and so is a "#" preceded by white space and all that follows it.
// "peer" may repeat (the values add up, as one comma-separated list); any other name once.
// It is the file named by --config (or KESTREL_CONFIG), which must exist, or else
// "kestrel.conf" in the data directory when it exists there. Values are text only: none is
// ever run as a command. The file must not be writable by other users.
//
// The environment: KESTREL_ and the name in capitals with "-" as "_" (KESTREL_LOG_LEVEL);
// an empty variable counts as unset.
//
// Every value is checked as its flag reads it, and the endpoints, the interval and the log
// level as the node will use them; errors name the file and line ("/etc/kestrel-core/
// node1.conf:4: invalid value \"x\" for interval: parse error") or the variable.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "main/command.h"
#include "main/commands.h"
#include "main/flags.h"

namespace kestrel {

// The value of an environment variable, or nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& variable)>;
// The process's own environment.
Environment processEnvironment();

// "KESTREL_" + the name in capitals, "-" as "_".
std::string environmentName(const std::string& name);

// One "name = value" line of a configuration file.
struct ConfigEntry {
  std::string name;
  std::string value;
  int line = 0;
};

// The lines of configuration text, in order; "PATH:LINE: ..." for a line without "=" or
// without a name. Names are not checked here.
Result<std::vector<ConfigEntry>> parseConfigText(const std::string& path, std::string_view text);
// Reads a configuration file whole: "open PATH: ..." (or "read PATH: ...") when it cannot
// be read, and refused when it is not a regular file, is larger than 1 MiB, is writable by
// every user, or lies in a directory (its own or one above it) that its group or every user
// may write without the sticky bit: whoever can write there can put another file in its
// place. Never waits on what stands at the path.
Result<std::string> readConfigText(const std::string& path);

// The most bootstrap peers one node dials.
inline constexpr size_t kMaxBootstrapPeers = 32;
// The endpoints of a comma-separated peer list, white space around each removed; none for
// a blank text. An empty item ("a,,b", a comma at either end) or more than
// kMaxBootstrapPeers endpoints is refused (kInvalid); the endpoints are not checked here.
Result<std::vector<std::string>> splitPeerList(std::string_view text);

enum class SettingSource { kDefault, kFile, kEnvironment, kCommandLine };

// A setting as it finally stands, and where its value came from.
struct Setting {
  std::string name;
  std::string value;  // as the flag writes it
  SettingSource source = SettingSource::kDefault;
  std::string where;  // "PATH:LINE" (lines joined by "," for peer), "KESTREL_RPC", or empty
};

// What a command's settings came to.
struct ResolvedSettings {
  std::string configFile;               // the file read; empty when none
  std::string configNote;               // how it was found, or why none was read
  std::vector<Setting> settings;        // in the order of the settable names
  LogLevel logLevel = LogLevel::kInfo;  // log-level and quiet combined
};

// The flags of "start" and "config": data, listen, rpc, peer, mine, interval, config,
// log-level and quiet.
std::vector<Flag<StartOptions>> startFlags();
// startFlags() defined on `flags`, bound to o.
void defineStartFlags(FlagSet& flags, StartOptions& o);

// After flags.parse(): fills the start flags not given on the command line from the
// environment and the configuration file, checking every value of either source, and
// sets o.configFile. The effective log level is "warn" when quiet is on and comes from a
// source at least as strong as log-level's, and log-level otherwise.
Result<ResolvedSettings> resolveStartSettings(FlagSet& flags, StartOptions& o, const Environment& env);

// --log-level and --quiet alone, for the other commands that log ("mine").
template <class Options>
Flag<Options> logLevelFlag(std::string Options::*member) {
  return {{.name = "log-level",
           .placeholder = "LEVEL",
           .def = "info",
           .usage = "lowest level of the lines logged: error, warn, info or debug",
           .meaning = "lowest level of the lines logged: error, warn, info or debug"},
          member};
}
template <class Options>
Flag<Options> quietFlag(bool Options::*member) {
  return {{.name = "quiet",
           .value = FlagValue::kNone,
           .usage = "log warnings and errors only (log-level warn)",
           .meaning = "log warnings and errors only (log-level warn)"},
          member};
}
// Sets the process's log level from them (quiet: warn); an unknown level is an error.
Error applyLogFlags(const std::string& level, bool quiet);

// The text of "config": a header naming the file, then one "name = value" line per
// setting with its source as a comment; the output reads back as a configuration file.
std::string formatSettings(const ResolvedSettings& r);

// The data directory of a start without any argument: "DataNode1" beside the executable
// when its directory is writable by this process and is no system program directory
// (under /usr, /bin or /sbin); otherwise $XDG_DATA_HOME/kestrel-core/DataNode1 (when
// XDG_DATA_HOME is an absolute path), else HOME/.local/share/kestrel-core/DataNode1.
struct DefaultDataDir {
  std::string path;
  bool perUser = false;  // not beside the executable
};
DefaultDataDir defaultDataDir(const std::string& exeDir, bool exeDirWritable, const Environment& env,
                              const std::string& home);
// The same for the running process: exeDir's writability by access(2), and HOME from the
// environment or else the password database.
DefaultDataDir defaultDataDir(const std::string& exeDir);

}  // namespace kestrel

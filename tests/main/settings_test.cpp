// The settings of start beyond its flags: the configuration file, the environment, their
// precedence and errors, the config command, and the default data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "main/run.h"
#include "main/settings.h"
#include "support/base/temp_dir.h"

namespace kestrel {
namespace {

using test::TempDir;
using test::writeAll;

// The returned function keeps its own copy of the map, so it stays usable after the argument is
// gone. An absent name yields nullopt, while a name mapped to "" yields an empty string; the case
// "empty variable is unset" depends on that difference.
Environment fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// What one call of resolve leaves behind. On an error, settings stays empty, so err has to be
// checked before settings is searched or its log level compared.
struct Outcome {
  Error err;
  StartOptions options;
  ResolvedSettings settings;
};

// Parses args as start's flags, then resolves them against env.
Outcome resolve(std::vector<std::string> args, const Environment& env) {
  Outcome o;
  std::ostringstream usage;
  FlagSet flags("start", usage);
  // The flags are tied to o.options before parsing, so a value given in args lands there. The same
  // flags and options then go to resolveStartSettings, which is how values from the file and the
  // environment reach o.options too.
  defineStartFlags(flags, o.options);
  // The assignment inside the condition keeps the parse error in the outcome and returns before
  // any file or variable is looked at.
  if ((o.err = flags.parse(args))) return o;
  Result<ResolvedSettings> r = resolveStartSettings(flags, o.options, env);
  o.err = r.err;
  if (r.ok()) o.settings = r.value;
  return o;
}

// The result points into r, so it is valid only while that ResolvedSettings lives and its list is
// unchanged. An unknown name gives nullptr, and if a name occurred twice the first entry would be
// returned.
const Setting* find(const ResolvedSettings& r, const std::string& name) {
  for (const Setting& s : r.settings)
    if (s.name == name) return &s;
  return nullptr;
}

TEST(Settings, CommandLineOverEnvironmentOverFileOverDefault) {
  TempDir tmp;
  const std::string data = tmp / "data";
  std::filesystem::create_directories(data);
  writeAll(data + "/kestrel.conf",
           "# node one\n"
           "listen = 127.0.0.1:28444\n"
           "rpc = 127.0.0.1:28445   # control API\n"
           "\n"
           "peer = 127.0.0.1:30001\n"
           "peer = 127.0.0.1:30002\n"
           "interval = 2s\n");
  const std::string file = data + "/kestrel.conf";
  // The "where" of a case depends on its source: path and line for the file, the variable's name
  // for the environment, and nothing for the command line or a default. A repeated peer lists its
  // lines together, as in ":5,6", and its values are joined with a comma.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string name, value;
    SettingSource source;
    std::string where;
  } cases[] = {
      {"default", {"--data", data}, {}, "mine", "false", SettingSource::kDefault, ""},
      {"file", {"--data", data}, {}, "listen", "127.0.0.1:28444", SettingSource::kFile, file + ":2"},
      {"file, trailing comment", {"--data", data}, {}, "rpc", "127.0.0.1:28445", SettingSource::kFile, file + ":3"},
      {"file, repeated peer",
       {"--data", data},
       {},
       "peer",
       "127.0.0.1:30001,127.0.0.1:30002",
       SettingSource::kFile,
       file + ":5,6"},
      {"environment over file",
       {"--data", data},
       {{"KESTREL_RPC", "127.0.0.1:38445"}},
       "rpc",
       "127.0.0.1:38445",
       SettingSource::kEnvironment,
       "KESTREL_RPC"},
      {"empty variable is unset",
       {"--data", data},
       {{"KESTREL_RPC", ""}},
       "rpc",
       "127.0.0.1:28445",
       SettingSource::kFile,
       file + ":3"},
      {"environment over default",
       {"--data", data},
       {{"KESTREL_MINE", "true"}},
       "mine",
       "true",
       SettingSource::kEnvironment,
       "KESTREL_MINE"},
      {"command line over environment",
       {"--data", data, "--rpc", "127.0.0.1:48445"},
       {{"KESTREL_RPC", "127.0.0.1:38445"}},
       "rpc",
       "127.0.0.1:48445",
       SettingSource::kCommandLine,
       ""},
      {"command line over file",
       {"--data", data, "--interval=3s"},
       {},
       "interval",
       "3s",
       SettingSource::kCommandLine,
       ""},
      {"data from the environment finds its file",
       {},
       {{"KESTREL_DATA", data}},
       "listen",
       "127.0.0.1:28444",
       SettingSource::kFile,
       file + ":2"},
      {"no file: default", {"--data", tmp / "elsewhere"}, {}, "listen", "127.0.0.1:18444", SettingSource::kDefault, ""},
  };
  for (const Case& c : cases) {
    Outcome o = resolve(c.args, fakeEnv(c.env));
    ASSERT_FALSE(o.err) << c.what << ": " << o.err.message();
    const Setting* s = find(o.settings, c.name);
    // This has to stop the test rather than just record a failure, since the next lines
    // dereference s.
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(s->value, c.value) << c.what;
    EXPECT_EQ(s->source, c.source) << c.what;
    EXPECT_EQ(s->where, c.where) << c.what;
  }
  // The values reach the options the start command runs with.
  Outcome o = resolve({"--data", data}, fakeEnv({{"KESTREL_LISTEN", "127.0.0.1:29444"}}));
  ASSERT_FALSE(o.err) << o.err.message();
  // The variable's port 29444 replaces the file's 28444 in the options, while rpc below still
  // comes from the file, with its trailing comment cut off.
  EXPECT_EQ(o.options.listen, "127.0.0.1:29444");
  EXPECT_EQ(o.options.rpc, "127.0.0.1:28445");
  EXPECT_EQ(o.options.interval, std::chrono::seconds(2));
  // No --config was given, so this path can only come from finding kestrel.conf in the data
  // directory.
  EXPECT_EQ(o.options.configFile, file);
}

// The stronger source decides between log-level and quiet; when both come from the same source,
// quiet wins. So "--log-level=error --quiet" gives kWarn, "--log-level=debug" with KESTREL_QUIET=1
// gives kDebug, and "--quiet" with KESTREL_LOG_LEVEL=debug gives kWarn.
TEST(Settings, TheLogLevelAndQuietCombineByTheirSources) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    LogLevel level;
  } cases[] = {
      {{}, {}, LogLevel::kInfo},
      {{"--quiet"}, {}, LogLevel::kWarn},
      {{"--log-level", "debug"}, {}, LogLevel::kDebug},
      {{"--log-level=error", "--quiet"}, {}, LogLevel::kWarn},
      {{"--log-level=debug"}, {{"KESTREL_QUIET", "1"}}, LogLevel::kDebug},  // the command line is stronger
      {{"--quiet"}, {{"KESTREL_LOG_LEVEL", "debug"}}, LogLevel::kWarn},
      {{}, {{"KESTREL_LOG_LEVEL", "error"}}, LogLevel::kError},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    // The test does not create this directory, so no kestrel.conf takes part and the level follows
    // from the case's flags and variables alone.
    std::vector<std::string> args{"--data", tmp / "d"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = resolve(args, fakeEnv(c.env));
    ASSERT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(o.settings.logLevel, c.level) << args.back();
  }
}

TEST(Settings, EachConfigurationErrorNamesItsFileAndLine) {
  TempDir tmp;
  const std::string named = tmp / "node.conf";
  const std::string data = tmp / "data";
  std::filesystem::create_directories(data);
  const std::string own = data + "/kestrel.conf";
  struct Case {
    std::string file;  // where the text goes
    std::string text;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {named, "rpc = 127.0.0.1:1\ncolour = blue\n", {"--config", named}, {}, named + ":2: unknown setting \"colour\""},
      {named,
       "interval = soon\n",
       {"--config", named},
       {},
       named + ":1: invalid value \"soon\" for interval: parse error"},
      {named, "mine = maybe\n", {"--config", named}, {}, named + ":1: invalid value \"maybe\" for mine: parse error"},
      {named,
       "interval = 500ms\n",
       {"--config", named},
       {},
       named + ":1: invalid value \"500ms\" for interval: mining interval must be >=1 second"},
      {named,
       "\n\nrpc = 0.0.0.0:18445\n",
       {"--config", named},
       {},
       named + ":3: invalid value \"0.0.0.0:18445\" for rpc: HTTP control API MUST bind to loopback only"},
      {named,
       "listen = 127.0.0.1\n",
       {"--config", named},
       {},
       named + ":1: invalid value \"127.0.0.1\" for listen: want HOST:PORT with a port from 1 to 65535"},
      {named,
       "peer = 127.0.0.1:1, 127.0.0.1:99999\n",
       {"--config", named},
       {},
       named + ":1: invalid value \"127.0.0.1:1, 127.0.0.1:99999\" for peer: \"127.0.0.1:99999\": want HOST:PORT with "
               "a port from 1 to 65535"},
      {named,
       "log-level = loud\n",
       {"--config", named},
       {},
       named + ":1: invalid value \"loud\" for log-level: want error, warn, info or debug"},
      {named,
       "rpc = 127.0.0.1:1\nrpc = 127.0.0.1:2\n",
       {"--config", named},
       {},
       named + ":2: rpc set again (first on line 1)"},
      {named,
       "peer = 127.0.0.1:1,,127.0.0.1:2\n",
       {"--config", named},
       {},
       named + ":1: invalid value \"127.0.0.1:1,,127.0.0.1:2\" for peer: an empty endpoint between commas"},
      {"",
       "",
       {"--data", data},
       {{"KESTREL_PEER", "127.0.0.1:1,"}},
       "environment KESTREL_PEER: invalid value \"127.0.0.1:1,\" for peer: an empty endpoint between commas"},
      {named, "# settings\nmine\n", {"--config", named}, {}, named + ":2: want name = value, not \"mine\""},
      {named, "= 1\n", {"--config", named}, {}, named + ":1: a value without a name"},
      {named, "config = other.conf\n", {"--config", named}, {}, named + ":1: unknown setting \"config\""},
      {own,
       "data = /elsewhere\n",
       {"--data", data},
       {},
       own + ":1: data cannot be set in the data directory's own kestrel.conf (use --config FILE)"},
      {"",
       "",
       {"--config", tmp / "missing.conf"},
       {},
       "read " + (tmp / "missing.conf") + ": No such file or directory"},
      {"", "", {"--config", "/dev/zero"}, {}, "read /dev/zero: not a regular file"},
      {"", "", {"--config", data}, {}, "read " + data + ": not a regular file"},
      {"",
       "",
       {"--data", data},
       {{"KESTREL_CONFIG", tmp / "gone.conf"}},
       "read " + (tmp / "gone.conf") + ": No such file or directory"},
      {"",
       "",
       {"--data", data},
       {{"KESTREL_MINE", "maybe"}},
       "environment KESTREL_MINE: invalid value \"maybe\" for mine: parse error"},
      {"",
       "",
       {"--data", data, "--log-level", "verbose"},
       {},
       "invalid value \"verbose\" for flag -log-level: want error, warn, info or debug"},
  };
  for (const Case& c : cases) {
    // Both files are removed before each case because a leftover would change the result. The
    // kestrel.conf holding "data = /elsewhere", for example, would be found by the later
    // KESTREL_MINE case, which uses the same data directory, and its error could hide the expected
    // one. Removing a file that does not exist is not an error.
    std::filesystem::remove(named);
    std::filesystem::remove(own);
    // An empty file name marks a case whose error comes from a variable, a flag or the config path
    // itself, so nothing is written for it.
    if (!c.file.empty()) writeAll(c.file, c.text);
    Outcome o = resolve(c.args, fakeEnv(c.env));
    ASSERT_TRUE(o.err) << c.error;
    EXPECT_EQ(o.err.message(), c.error);
  }

  // A file that every user may write is refused; one without read permission names the
  // file (root reads any file, so only when not root).
  writeAll(named, "mine = true\n");
  ::chmod(named.c_str(), 0666);
  // The content is valid and the file is readable, which leaves the mode 0666 as the reason for
  // the refusal.
  Outcome o = resolve({"--config", named}, fakeEnv({}));
  ASSERT_TRUE(o.err);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the rest of its wording open.
  EXPECT_EQ(o.err.message().rfind(named + ": writable by every user", 0), 0u) << o.err.message();
  if (::geteuid() != 0) {
    ::chmod(named.c_str(), 0000);
    // Mode 0000 also clears the write bits that caused the refusal above, so the error expected
    // now is the failed open.
    o = resolve({"--config", named}, fakeEnv({}));
    EXPECT_EQ(o.err.message(), "open " + named + ": Permission denied");
  }
}

// Anyone who may write a directory above the file may put another file in its place: such
// a file is refused wherever it is named from, as sshd refuses one; a sticky directory
// (the system's temporary one) lets nobody replace another's file, and is fine.
TEST(Settings, AConfigurationFileInADirectoryOthersMayWriteIsRefused) {
  TempDir tmp;
  const std::string open = tmp / "open", sticky = tmp / "sticky";
  std::filesystem::create_directories(open + "/inner");
  std::filesystem::create_directories(sticky);
  // Here dir is the directory whose mode is changed, not necessarily the file's parent: in the
  // third row the file sits in open/inner while open itself is group-writable. Mode 0775 adds
  // write permission for the group and 0757 for others, and either is enough for a refusal; 0755
  // grants neither, and 01777 is open to all but sticky.
  const struct {
    std::string dir;
    mode_t mode;
    std::string file;
    bool refused;
  } cases[] = {
      {open, 0775, open + "/node.conf", true},        {open, 0757, open + "/node.conf", true},
      {open, 0775, open + "/inner/node.conf", true},  // a directory further up
      {open, 0755, open + "/inner/node.conf", false}, {sticky, 01777, sticky + "/node.conf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The mode is set with chmod because, unlike the mode given when a directory is created, it is
    // not reduced by the process's umask.
    ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    writeAll(c.file, "mine = true\n");
    Outcome o = resolve({"--config", c.file}, fakeEnv({}));
    if (c.refused) {
      // The message names c.dir, the directory that has to be changed, even when that is further
      // up than the file's own directory.
      EXPECT_EQ(o.err.message(), c.file + ": the directory " + c.dir +
                                     " may be written by other users, so any of them could put another file in its "
                                     "place (chmod go-w " +
                                     c.dir + ")");
    } else {
      EXPECT_FALSE(o.err) << o.err.message();
    }
    // Reached through a link from a safe place, it is where the file is that counts.
    const std::string link = tmp / "link.conf";
    // The link from the previous round has to go first, since create_symlink fails when the path
    // already exists.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(c.file, link);
    // The link lies in the same directory for every case, yet the result must follow the target:
    // err.ok() is true without an error, so it has to equal !c.refused.
    EXPECT_EQ(resolve({"--config", link}, fakeEnv({})).err.ok(), !c.refused);
    std::filesystem::remove(c.file);
    ASSERT_EQ(::chmod(c.dir.c_str(), 0700), 0);
  }
}

// Words read the same from a file, a variable or the command line, in any letter case.
TEST(Settings, OneSpellingRuleForWordsFromEverySource) {
  TempDir tmp;
  const std::string named = tmp / "node.conf";
  // A field left out of text, args and env keeps its default, so the "quiet = TRUE" row also
  // expects mine to be false.
  const struct {
    std::string text;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    LogLevel level;
    bool mine;
  } cases[] = {
      {"mine = TRUE\nlog-level = Debug\n", {}, {}, LogLevel::kDebug, true},
      {"", {}, {{"KESTREL_LOG_LEVEL", "DEBUG"}, {"KESTREL_MINE", "True"}}, LogLevel::kDebug, true},
      {"quiet = TRUE\n", {}, {}, LogLevel::kWarn, false},
      {"", {"--log-level", "ERROR"}, {}, LogLevel::kError, false},
  };
  for (const auto& c : cases) {
    // The file is rewritten even for an empty text, because --config names it in every case and a
    // missing file would be an error. An empty file is accepted and sets nothing, and it also
    // clears the previous row's settings.
    writeAll(named, c.text);
    std::vector<std::string> args{"--config", named};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = resolve(args, fakeEnv(c.env));
    ASSERT_FALSE(o.err) << c.text << o.err.message();
    EXPECT_EQ(o.settings.logLevel, c.level) << c.text;
    EXPECT_EQ(o.options.mine, c.mine) << c.text;
  }
}

TEST(Settings, TheConfigCommandPrintsEachSettingWithItsSource) {
  TempDir tmp;
  const std::string data = tmp / "data";
  std::filesystem::create_directories(data);
  writeAll(data + "/kestrel.conf", "listen = 127.0.0.1:28444\n");
  ::setenv("KESTREL_PEER", "127.0.0.1:30001", 1);
  // The whole command runs inside the test process and reads the real environment, so KESTREL_PEER
  // is set just before it. The variable is removed before the first assertion, because a failed
  // ASSERT returns at once and would leave it set for later tests. The first argument is the
  // program's name.
  std::vector<std::string> args{"Kestrel-Core", "config", "--data", data, "--mine"};
  std::ostringstream out, err;
  Error e = run(args, out, err);
  ::unsetenv("KESTREL_PEER");
  ASSERT_FALSE(e) << e.message();
  const std::string text = out.str();
  EXPECT_NE(text.find("# Configuration file: " + data + "/kestrel.conf (found in the data directory)\n"),
            std::string::npos)
      << text;
  for (const std::string& line : std::vector<std::string>{"data = " + data, "mine = true", "listen = 127.0.0.1:28444",
                                                          "peer = 127.0.0.1:30001", "interval = 15s"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  auto sourceOf = [&](const std::string& name) {
    // The leading newline ties the match to the start of a line, so a name that ends another
    // setting's name is not taken for it.
    size_t at = text.find("\n" + name + " = ");
    // An absent setting gives an empty string, which fails the comparison below instead of making
    // substr throw.
    if (at == std::string::npos) return std::string();
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end - at - 1);
    // The added 4 skips the separator itself: two spaces, the hash and one space.
    return line.substr(line.find("  # ") + 4);
  };
  EXPECT_EQ(sourceOf("mine"), "command line");
  EXPECT_EQ(sourceOf("listen"), "file " + data + "/kestrel.conf:1");
  EXPECT_EQ(sourceOf("peer"), "environment KESTREL_PEER");
  EXPECT_EQ(sourceOf("interval"), "default");
  EXPECT_EQ(err.str(), "");
}

TEST(Settings, TheDefaultDataDirectoryIsBesideAWritableBuildAndPerUserOtherwise) {
  // A writable program directory outside /usr gets DataNode1 beside the program; otherwise the
  // path is per user. Being writable does not help under /usr, but "/usrlocal/bin" does not count
  // as /usr, so the comparison must respect whole path components. XDG_DATA_HOME matters only for
  // the per-user path, and a relative value is ignored in favour of .local/share under the home
  // directory.
  struct Case {
    std::string exeDir;
    bool writable;
    std::map<std::string, std::string> env;
    std::string path;
    bool perUser;
  } cases[] = {
      {"/work/build", true, {}, "/work/build/DataNode1", false},
      {"/work/build/", true, {{"XDG_DATA_HOME", "/x"}}, "/work/build/DataNode1", false},
      {"/usr/bin", false, {}, "/home/ann/.local/share/kestrel-core/DataNode1", true},
      {"/usr/bin", true, {}, "/home/ann/.local/share/kestrel-core/DataNode1", true},  // root may write it
      {"/usr/local/bin", true, {{"XDG_DATA_HOME", "/data/ann"}}, "/data/ann/kestrel-core/DataNode1", true},
      {"/opt/kestrel",
       false,
       {{"XDG_DATA_HOME", "relative/path"}},
       "/home/ann/.local/share/kestrel-core/DataNode1",
       true},
      {"/usrlocal/bin", true, {}, "/usrlocal/bin/DataNode1", false},
  };
  for (const Case& c : cases) {
    // The program's directory, whether it is writable, the environment and the home directory are
    // all passed in, so the cases can use paths that need not exist on the machine running the
    // test.
    DefaultDataDir d = defaultDataDir(c.exeDir, c.writable, fakeEnv(c.env), "/home/ann");
    EXPECT_EQ(d.path, c.path) << c.exeDir;
    EXPECT_EQ(d.perUser, c.perUser) << c.exeDir;
  }
}

}  // namespace
}  // namespace kestrel

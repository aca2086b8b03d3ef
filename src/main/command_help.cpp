/*
 * Renders the command table as help text, a roff manual page and completion scripts for bash, zsh
 * and fish, with helpTopic choosing the output from the words after "help". The functions keep no
 * state: they read commandTable() or one entry and return a string. Summaries and flag meanings
 * pass through the escaper of the manual's, zsh's or fish's syntax, but command and flag names go
 * into the scripts as they are, so they must stay free of spaces and shell metacharacters. The
 * "help" entry is special: its arguments are written out by hand in synopsis and in the scripts,
 * and must be kept in step with helpTopic.
 */
#include "main/command_help.h"

#include <algorithm>
#include <set>

#include "main/version.h"

namespace kestrel {

namespace {

// Text for the body of a roff line: backslashes and minus signs escaped, and a line that
// would begin with a control character protected.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Working one character at a time keeps the backslashes added here from being escaped again:
    // "-h" becomes "\-h".
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out.push_back(c);
    }
  }
  // "\&" prints nothing but takes the first column, so roff does not read the line as a request.
  // Only the start of the text is guarded, so callers pass single-line text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string flagUsage(const FlagHelp& f) {
  std::string s = "--" + std::string(f.name);
  if (!f.placeholder.empty()) s += " " + std::string(f.placeholder);
  return s;
}

std::string words(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& w : list) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// The match is exact and case-sensitive. The result points at the table's own entry, not at a
// copy, and is nullptr when no entry has the name.
const CommandHelp* findCommand(std::string_view name) {
  for (const CommandHelp& c : commandTable())
    if (c.name == name) return &c;
  return nullptr;
}

std::string synopsis(const CommandHelp& command) {
  std::string s = "Kestrel-Core " + std::string(command.name);
  // The arguments of help are positional words, not flags of its table entry, so they are spelled
  // out here.
  if (command.name == "help") return s + " [COMMAND | --all | --man | --completion [bash|zsh|fish]]";
  // Required flags stand bare and optional ones in brackets, in table order: "send" begins
  // "Kestrel-Core send --to ADDRESS --amount KRL [--data DIR]".
  for (const FlagHelp& f : command.flags) s += f.required ? " " + flagUsage(f) : " [" + flagUsage(f) + "]";
  return s;
}

std::string commandList() {
  size_t width = 0;
  for (const CommandHelp& c : commandTable()) width = std::max(width, c.name.size());
  std::string out = "Commands of Kestrel-Core (\"Kestrel-Core help COMMAND\" shows one with its flags):\n";
  for (const CommandHelp& c : commandTable()) {
    // Pads each name to the longest one plus two spaces. If "status" (6) were the longest, "send"
    // would get 6 + 2 - 4 = 4 spaces. The subtraction cannot wrap, because width is the maximum
    // over the same table.
    out += "  " + std::string(c.name) + std::string(width + 2 - c.name.size(), ' ') + std::string(c.summary) + "\n";
  }
  return out;
}

Result<std::string> helpTopic(const std::vector<std::string>& arguments) {
  // Command names are tried before the option words. An empty argument list, an unknown word or an
  // unknown shell falls through to kNotFound, and "--completion" without a shell gives the bash
  // script.
  if (arguments.size() == 1) {
    const std::string& topic = arguments[0];
    if (const CommandHelp* command = findCommand(topic)) return commandHelpText(*command);
    if (topic == "--all") return commandList();
    if (topic == "--man") return manPage();
    if (topic == "--completion") return bashCompletion();
  }
  if (arguments.size() == 2 && arguments[0] == "--completion") {
    if (arguments[1] == "bash") return bashCompletion();
    if (arguments[1] == "zsh") return zshCompletion();
    if (arguments[1] == "fish") return fishCompletion();
  }
  return Error(ErrorCode::kNotFound, "no such help topic");
}

std::string commandHelpText(const CommandHelp& command) {
  return synopsis(command) + "\n  " + std::string(command.summary) + "\n  Example: " + std::string(command.example) +
         "\n";
}

// Fixed text here is already written in roff, with "\\-" for a minus sign and "\\fB" for bold,
// while text from the table goes through roff(). Passing fixed text through roff() as well would
// print its escapes literally. A request such as .TP works only at the start of a line, so the
// piece before it has to end with a newline.
std::string manPage() {
  std::string m;
  m += ".TH KESTREL\\-CORE 1 \"\" \"Kestrel-Core " + std::string(programVersion()) + "\" \"User Commands\"\n";
  m += ".SH NAME\nKestrel\\-Core \\- full node, miner, wallet and client of the Kestrel test currency\n";
  m += ".SH SYNOPSIS\n.B Kestrel\\-Core\n.I COMMAND\n.RI [ FLAGS ]\n.br\n.B Kestrel\\-Core\n.br\n";
  m += ".B Kestrel\\-Core \\-\\-version\n";
  m += ".SH DESCRIPTION\n";
  m += "One program for a small test currency network (testnet only, not for real value): the full node, "
       "the miner, the wallet and the command-line client. Coins are issued by two proof-of-work engines "
       "that take turns by block height; transfers are signed with Ed25519 wallet keys; peers talk TLS 1.3 "
       "and prove their identity with OpenPGP through GnuPG.\n";
  m += ".PP\nWithout a command the program runs a mining node with its data in DataNode1 beside the "
       "executable (or, for an installed program, in the per-user directory under ENVIRONMENT) and opens the "
       "dashboard in the browser.\n";
  m += ".PP\nFlags take one or two dashes, and their value after \\fB=\\fR or as the next argument. "
       "\\fBKestrel\\-Core \\fICOMMAND\\fB \\-h\\fR lists a command's flags.\n";
  m += ".SH COMMANDS\n";
  for (const CommandHelp& c : commandTable()) {
    m += ".TP\n.B " + roff(c.name) + "\n" + roff(c.summary) + "\n";
    for (const FlagHelp& f : c.flags) {
      // .RS and .RE indent the flags below their command and must stay paired, or later entries
      // drift to the right. .BR alternates bold and roman arguments, so the placeholder goes in
      // quotes as one second argument, with its leading space inside.
      m += ".RS\n.TP\n.BR \\-\\-" + roff(f.name);
      if (!f.placeholder.empty()) m += " \" \\fI" + roff(f.placeholder) + "\\fR\"";
      m += "\n" + roff(manualText(f)) + (f.required ? " (required)" : "") + "\n.RE\n";
    }
    m += ".IP\nExample: \\fB" + roff(c.example) + "\\fR\n";
  }
  m += ".SH FILES\n";
  m += ".TP\n.I DATA/wallet.TESTNET.json\nthe wallet key pair (no passphrase)\n";
  m += ".TP\n.I DATA/chain.TESTNET.json\nthe chain, rewritten after every accepted block\n";
  m += ".TP\n.I DATA/peer\\-pins.json\nthe OpenPGP fingerprint pinned for each dialled peer\n";
  m += ".TP\n.I DATA/gpg\\-node\\-identity\nthe GnuPG home of the node's identity\n";
  m += ".TP\n.I DATA/kestrel.lock\nheld by start and mine while they write the directory\n";
  m += ".TP\n.I DATA/mempool.TESTNET.json\nthe payments pending when the node last saved them (soon after every "
       "change, and when it stops); taken up again at the next start\n";
  m += ".TP\n.I DATA/kestrel.conf\nthe settings of start (and config) when no \\fB\\-\\-config\\fR file is named: "
       "lines of \\fIname\\fR = \\fIvalue\\fR with the names of the flags, \\fB#\\fR comments; \\fBpeer\\fR "
       "may repeat\n";
  m += ".SH ENVIRONMENT\n";
  m += ".TP\n.B KESTREL_\\fINAME\\fR\nsets a flag of start and config, such as \\fBKESTREL_RPC\\fR or "
       "\\fBKESTREL_LOG_LEVEL\\fR (the name in capitals, \\- as _); the command line wins over the environment, "
       "which wins over the configuration file\n";
  m += ".TP\n.B KESTREL_CONFIG\nthe configuration file, when \\fB\\-\\-config\\fR is not given\n";
  m += ".TP\n.B XDG_DATA_HOME\nwithout any argument an installed program keeps its data in "
       "\\fI$XDG_DATA_HOME/kestrel\\-core/DataNode1\\fR (default \\fI~/.local/share/kestrel\\-core/DataNode1\\fR)\n";
  m += ".SH EXIT STATUS\n0 on success; 1 after a failure, reported as one \\fBERROR:\\fR line on standard error.\n";
  m += ".SH SECURITY\nUnreviewed, testnet only. Node private keys have no passphrases.\n";
  return m;
}

std::string bashCompletion() {
  std::vector<std::string> commands, dirFlags, fileFlags, otherFlags;
  std::set<std::string> seenDir, seenFile, seenOther;
  for (const CommandHelp& c : commandTable()) {
    commands.emplace_back(c.name);
    for (const FlagHelp& f : c.flags) {
      // Both dash forms are collected because the flags accept either. Several commands can share
      // a flag such as "rpc", so the sets drop repeats while the vectors keep table order.
      // Switches enter no list, since no value follows them.
      for (const std::string& form : {"-" + std::string(f.name), "--" + std::string(f.name)}) {
        if (f.value == FlagValue::kDirectory && seenDir.insert(form).second) dirFlags.push_back(form);
        if (f.value == FlagValue::kFile && seenFile.insert(form).second) fileFlags.push_back(form);
        if (f.value == FlagValue::kOther && seenOther.insert(form).second) otherFlags.push_back(form);
      }
    }
  }
  auto alternatives = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& w : list) out += (out.empty() ? "" : "|") + w;
    return out;
  };

  std::string s;
  s += "# bash completion for Kestrel-Core " + std::string(programVersion()) +
       " (written by \"Kestrel-Core help --completion\")\n";
  s += "_kestrel_core() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" flag= value= prefix=\n";
  s += "  COMPREPLY=()\n";
  // Word 1 is the command itself. This case and the help case return early, so the code after them
  // deals only with the flags of another command.
  s += "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n";
  s += "    COMPREPLY=($(compgen -W \"" + words(commands) + " --version --help\" -- \"$cur\"))\n";
  s += "    return 0\n  fi\n";
  s += "  if [ \"${COMP_WORDS[1]}\" = help ]; then\n";
  s += "    if [ \"$COMP_CWORD\" -eq 2 ]; then\n";
  s += "      COMPREPLY=($(compgen -W \"" + words(commands) + " --all --man --completion\" -- \"$cur\"))\n";
  s += "    elif [ \"$COMP_CWORD\" -eq 3 ] && [ \"$prev\" = --completion ]; then\n";
  s += "      COMPREPLY=($(compgen -W \"bash zsh fish\" -- \"$cur\"))\n";
  s += "    fi\n";
  s += "    return 0\n  fi\n";
  s += "  # The flag whose value is typed: \"--data DIR\" or \"--data=DIR\", which bash splits into\n";
  s += "  # three words at the \"=\" unless COMP_WORDBREAKS lacks it.\n";
  // Finds the flag and the part of its value typed so far. For "--data=Da", an unsplit word gives
  // flag "--data", value "Da" and prefix "--data=". Split at "=", the current word is "Da", the
  // previous one "=", and the flag stands two words back. With the cursor right after a split "=",
  // the value stays empty.
  s += "  if [[ \"$cur\" == -*=* ]]; then\n";
  s += "    flag=\"${cur%%=*}\" value=\"${cur#*=}\" prefix=\"${cur%%=*}=\"\n";
  s += "  elif [ \"$cur\" = = ]; then\n";
  s += "    flag=\"$prev\"\n";
  s += "  elif [ \"$prev\" = = ] && [ \"$COMP_CWORD\" -ge 3 ]; then\n";
  s += "    flag=\"${COMP_WORDS[COMP_CWORD-2]}\" value=\"$cur\"\n";
  s += "  else\n";
  s += "    flag=\"$prev\" value=\"$cur\"\n";
  s += "  fi\n";
  s += "  case \"$flag\" in\n";
  // The case arms run in order and bash takes the first match, so a name that is a directory flag
  // in one command and a file flag in another completes directories. An empty list is skipped
  // because an arm without a pattern is a syntax error.
  if (!dirFlags.empty()) s += "    " + alternatives(dirFlags) + ") COMPREPLY=($(compgen -d -- \"$value\")) ;;\n";
  if (!fileFlags.empty()) s += "    " + alternatives(fileFlags) + ") COMPREPLY=($(compgen -f -- \"$value\")) ;;\n";
  // This arm does nothing on purpose: flag stays set, so the script returns without suggestions
  // instead of offering flag names where an endpoint or an amount belongs.
  if (!otherFlags.empty()) s += "    " + alternatives(otherFlags) + ") ;;\n";
  // After a switch or an ordinary word no value is expected; clearing flag lets the script go on
  // to complete flag names.
  s += "    *) flag= ;;\n";
  s += "  esac\n";
  s += "  if [ -n \"$flag\" ]; then\n";
  // An unsplit "--data=Da" is replaced as a whole word, so each candidate needs "--data=" put back
  // in front.
  s += "    [ -n \"$prefix\" ] && COMPREPLY=(\"${COMPREPLY[@]/#/$prefix}\")\n";
  s += "    return 0\n  fi\n";
  s += "  local flags=\n";
  s += "  case \"${COMP_WORDS[1]}\" in\n";
  for (const CommandHelp& c : commandTable()) {
    std::vector<std::string> names;
    for (const FlagHelp& f : c.flags) {
      names.push_back("--" + std::string(f.name));
      // A flag with a value is offered as "--data" and "--data="; a switch only as "--json".
      if (f.value != FlagValue::kNone) names.push_back("--" + std::string(f.name) + "=");
    }
    if (c.name == "help") continue;
    names.push_back("--help");
    s += "    " + std::string(c.name) + ") flags=\"" + words(names) + "\" ;;\n";
  }
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  s += "  # A --flag= form goes on with its value: no space after it.\n";
  // With one candidate left that ends in "=", bash would add a space and cut the value off from
  // its flag. The redirection hides the error where compopt cannot be used.
  s += "  if [ \"${#COMPREPLY[@]}\" -eq 1 ] && [[ \"${COMPREPLY[0]}\" == *= ]]; then compopt -o nospace 2>/dev/null; "
       "fi\n";
  s += "  return 0\n";
  s += "}\n";
  s += "complete -F _kestrel_core Kestrel-Core\n";
  return s;
}

namespace {

// A word in single quotes for zsh and bash: a quote inside becomes '\''.
std::string shellQuote(std::string_view text) {
  // Nothing can be escaped inside single quotes in these shells, so the quote is closed, an
  // escaped one added and the string reopened: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Text of an _arguments option: inside its brackets (brackets and backslashes escaped) or
// after its colons (colons and backslashes escaped).
std::string zshEscaped(std::string_view text, std::string_view special) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped whatever special holds, since it is the escape character itself.
    // With ":" as special, "HOST:PORT" becomes "HOST\:PORT".
    if (c == '\\' || special.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
std::string zshBracketText(std::string_view text) { return zshEscaped(text, "[]"); }
std::string zshMessageText(std::string_view text) { return zshEscaped(text, ":"); }

// A text in fish's single quotes: backslashes and quotes escaped.
std::string fishQuote(std::string_view text) {
  // Fish, unlike bash and zsh, reads \' inside single quotes, so it's becomes 'it\'s' and
  // shellQuote's form is not needed.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace

std::string zshCompletion() {
  std::string s = "#compdef Kestrel-Core\n";
  s += "# zsh completion for Kestrel-Core " + std::string(programVersion()) +
       " (written by \"Kestrel-Core help --completion zsh\")\n";
  s += "_Kestrel-Core() {\n";
  s += "  local -a commands\n";
  s += "  commands=(\n";
  // _describe splits each element at the colon into the word to insert and its description.
  for (const CommandHelp& c : commandTable())
    s += "    " + shellQuote(std::string(c.name) + ":" + std::string(c.summary)) + "\n";
  s += "  )\n";
  s += "  if (( CURRENT == 2 )); then\n";
  s += "    _describe -t commands 'Kestrel-Core command' commands\n";
  s += "    compadd -- --version --help\n";
  s += "    return\n";
  s += "  fi\n";
  // Dropping the program name makes the command $words[1], and CURRENT has to move with it. The
  // help branch therefore tests for 2 again, now meaning the word after "help".
  s += "  shift words\n";
  s += "  (( CURRENT-- ))\n";
  s += "  case $words[1] in\n";
  s += "    help)\n";
  s += "      if (( CURRENT == 2 )); then\n";
  s += "        _describe -t commands 'command' commands\n";
  s += "        compadd -- --all --man --completion\n";
  s += "      elif (( CURRENT == 3 )) && [[ $words[2] == --completion ]]; then\n";
  s += "        compadd -- bash zsh fish\n";
  s += "      fi\n";
  s += "      ;;\n";
  for (const CommandHelp& c : commandTable()) {
    if (c.name == "help") continue;
    s += "    " + std::string(c.name) + ")\n";
    s += "      _arguments -S";
    for (const FlagHelp& f : c.flags) {
      // For a directory flag "data" the finished option is '--data=[data directory (default
      // "Data")]:DIR:_files -/', that is, name, description, message and action. The escapes for
      // _arguments go in first and shellQuote wraps the result last, so the shell removes its
      // quoting before _arguments reads the rest.
      std::string option = "--" + std::string(f.name);
      const std::string meaning = zshBracketText(manualText(f)) + (f.required ? " (required)" : "");
      if (f.value == FlagValue::kNone) {
        option += "[" + meaning + "]";
      } else {
        // "--name=" takes the value after "=" as well as in the next word.
        option += "=[" + meaning + "]:" + zshMessageText(f.placeholder) + ":";
        if (f.value == FlagValue::kDirectory) option += "_files -/";
        if (f.value == FlagValue::kFile) option += "_files";
        // A single space as the action shows the message but offers no matches; the flag still
        // takes a value.
        if (f.value == FlagValue::kOther) option += " ";
      }
      s += " \\\n        " + shellQuote(option);
    }
    // "(- *)" stops offering all other options and arguments once --help is on the line.
    s += " \\\n        '(- *)--help[list the flags of " + std::string(c.name) + "]'\n";
    s += "      ;;\n";
  }
  s += "  esac\n";
  s += "}\n";
  // When zsh autoloads the file, its body runs as the completion function the first time, so it
  // must call the function it has just defined.
  s += "_Kestrel-Core \"$@\"\n";
  return s;
}

std::string fishCompletion() {
  const std::string c = "complete -c Kestrel-Core";
  std::string s = "# fish completion for Kestrel-Core " + std::string(programVersion()) +
                  " (written by \"Kestrel-Core help --completion fish\")\n";
  // Turns file names off for the whole program; flags that take a file turn them back on with -F
  // below.
  s += c + " -f\n";
  // __fish_use_subcommand holds only until a command word has been typed, so commands are not
  // offered a second time.
  for (const CommandHelp& command : commandTable())
    s += c + " -n __fish_use_subcommand -a " + std::string(command.name) + " -d " + fishQuote(command.summary) + "\n";
  s += c + " -n __fish_use_subcommand -l version -d 'Print the version'\n";
  s += c + " -n __fish_use_subcommand -l help -d 'Print the command list'\n";
  std::string names;
  for (const CommandHelp& command : commandTable()) names += (names.empty() ? "" : " ") + std::string(command.name);
  s += c + " -n '__fish_seen_subcommand_from help' -a '" + names + "'\n";
  s += c + " -n '__fish_seen_subcommand_from help' -l all -d 'every command with its description'\n";
  s += c + " -n '__fish_seen_subcommand_from help' -l man -d 'the manual page'\n";
  s += c + " -n '__fish_seen_subcommand_from help' -l completion -x -a 'bash zsh fish' -d 'a completion script'\n";
  for (const CommandHelp& command : commandTable()) {
    if (command.name == "help") continue;
    // Limits a flag to its own command, so "--amount" is offered after "send" but not after
    // "status".
    const std::string when = c + " -n '__fish_seen_subcommand_from " + std::string(command.name) + "'";
    for (const FlagHelp& f : command.flags) {
      // fish itself completes the value after "--name=" as after "--name ".
      s += when + " -l " + std::string(f.name);
      // -x requires a value and keeps file names out, so the candidates come from the -a
      // substitution, which fish runs at completion time. A switch matches none of these tests and
      // gets only its name and description.
      if (f.value == FlagValue::kDirectory) s += " -x -a '(__fish_complete_directories)'";
      if (f.value == FlagValue::kFile) s += " -r -F";
      if (f.value == FlagValue::kOther) s += " -x";
      s += " -d " + fishQuote(manualText(f) + (f.required ? " (required)" : "")) + "\n";
    }
    s += when + " -l help -d 'list the flags'\n";
  }
  return s;
}

}  // namespace kestrel

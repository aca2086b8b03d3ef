// Running GnuPG's command-line tools: gpg on a given home directory, gpgconf, and file
// operands that gpg can never take for options. The tools are found on $PATH (absolute
// entries only) and run from an argument vector, never through a shell, with the
// program's environment plus LC_ALL=C, so their messages and formats do not depend on the
// user's locale.
//
// Nothing here takes a lock; every call may run concurrently with others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrel {

// The message of a missing gpg executable.
inline constexpr std::string_view kGpgNotFound =
    "GnuPG/Gpg4win executable not found on PATH (required for PGP peer authentication)";

// Runs gpg with "--homedir home --batch --yes --no-tty" + args and empty standard input;
// returns standard output and error as written.
// "GnuPG/Gpg4win executable not found on PATH (required for PGP peer authentication)",
// "gpg: <output, trimmed>: <how it failed>".
Result<std::string> gpgRun(const std::string& home, const std::vector<std::string>& args);
// Runs gpgconf with "--homedir home" + args and empty standard input.
// "gpgconf executable not found on PATH", "gpgconf: <output, trimmed>: <how it failed>".
Error gpgconfRun(const std::string& home, const std::vector<std::string>& args);

// A file path as a gpg operand that reads the same file but can never be taken for an
// option: a relative path that begins with "-" gets "./" in front; others are unchanged.
std::string gpgPathOperand(const std::string& path);

}  // namespace kestrel

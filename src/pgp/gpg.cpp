// Running gpg and gpgconf through the process runner of base.
#include "pgp/gpg.h"

#include "base/process.h"
#include "base/strings.h"

namespace kestrel {

namespace {

// Runs the tool at `exe`; a failure carries the tool's trimmed output.
Result<std::string> runTool(const std::string& exe, const char* tool, std::vector<std::string> argv) {
  ProcessOutput run = runCaptured(exe, argv, environmentWith("LC_ALL", "C"));
  if (run.err) {
    // A tool that prints "bad key\n" before failing gives "gpg: bad key: " plus the process error,
    // which stays wrapped as the cause.
    return Error::wrap(std::string(tool) + ": " + std::string(trimAsciiSpace(run.output)) + ": " + run.err.message(),
                       run.err);
  }
  // run.output is a member, so without the explicit move it would be copied into the result.
  return std::move(run.output);
}

}  // namespace

Result<std::string> gpgRun(const std::string& home, const std::vector<std::string>& args) {
  std::string exe = lookPath("gpg");
  if (exe.empty()) return Error(ErrorCode::kNotFound, std::string(kGpgNotFound));
  // gpg wants options before operands, so the fixed ones come first; they keep it from prompting
  // or touching a terminal.
  std::vector<std::string> argv = {"gpg", "--homedir", home, "--batch", "--yes", "--no-tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(exe, "gpg", std::move(argv));
}

Error gpgconfRun(const std::string& home, const std::vector<std::string>& args) {
  std::string exe = lookPath("gpgconf");
  if (exe.empty()) return Error(ErrorCode::kNotFound, "gpgconf executable not found on PATH");
  std::vector<std::string> argv = {"gpgconf", "--homedir", home};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(exe, "gpgconf", std::move(argv)).err;
}

std::string gpgPathOperand(const std::string& path) {
  // Also turns a lone "-", which gpg would read as standard input, into the file "./-".
  if (!path.empty() && path[0] == '-') return "./" + path;
  return path;
}

}  // namespace kestrel

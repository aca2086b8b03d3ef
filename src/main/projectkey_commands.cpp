// The "project-key" and "verify-release" commands.
#include "main/commands.h"
#include "projectkey/projectkey.h"

namespace kestrel {

// Only the output stream is passed down; a failure travels back as the returned Error.
Error cmdProjectKey(const Console& console) { return projectKeyInfo(console.out); }

// The outcome of the check is the returned Error, passed on unchanged, so that main() can turn a
// failure into the ERROR line and exit status 1. Dropping it would make a failed check look like
// success.
Error cmdVerifyRelease(const Console& console, const std::string& file, const std::string& signature) {
  return verifyReleaseWithProjectKey(file, signature, console.out);
}

// Takes NoOptions and lists no flags, so the handler has nothing to read but the console.
Command projectKeyCommand() {
  return makeCommand<NoOptions>({
      .name = "project-key",
      .summary = "Shows the pinned project OpenPGP key and its fingerprint.",
      .example = "Kestrel-Core project-key",
      .handler = [](const NoOptions&, const Console& c) { return cmdProjectKey(c); },
  });
}

// Both flags are marked required and have no default, because a detached signature means nothing
// without the file it signs. The handler keeps the order file, then signature: both are strings,
// so a swap would still compile.
Command verifyReleaseCommand() {
  return makeCommand<VerifyReleaseOptions>({
      .name = "verify-release",
      .summary = "Checks a release file's detached signature against the project key.",
      .example = "Kestrel-Core verify-release --file FILE --signature FILE.asc",
      .flags = {{{.name = "file",
                  .placeholder = "FILE",
                  .value = FlagValue::kFile,
                  .usage = "path to release artifact",
                  .meaning = "path to the release file",
                  .required = true},
                 &VerifyReleaseOptions::file},
                {{.name = "signature",
                  .placeholder = "FILE.asc",
                  .value = FlagValue::kFile,
                  .usage = "path to detached OpenPGP signature",
                  .meaning = "path to its detached OpenPGP signature",
                  .required = true},
                 &VerifyReleaseOptions::signature}},
      .handler = [](const VerifyReleaseOptions& o,
                    const Console& c) { return cmdVerifyRelease(c, o.file, o.signature); },
  });
}

}  // namespace kestrel

/*
 * Builds the version texts from the KESTREL_VERSION macro, without which the compilation stops
 * with an error.
 */
#include "main/version.h"

#ifndef KESTREL_VERSION
#error "KESTREL_VERSION comes from CMakeLists.txt (project VERSION)"
#endif

namespace kestrel {

std::string_view programVersion() { return KESTREL_VERSION; }

std::string versionLine() { return "Kestrel-Core " + std::string(programVersion()) + " (testnet)"; }

}  // namespace kestrel

// The "project-key" and "verify-release" commands.
#include <iostream>

#include "main/commands.h"
#include "projectkey/projectkey.h"

namespace kestrel {

Error cmdProjectKey() { return projectKeyInfo(std::cout); }

Error cmdVerifyRelease(const std::string& file, const std::string& signature) {
  return verifyReleaseWithProjectKey(file, signature, std::cout);
}

}  // namespace kestrel

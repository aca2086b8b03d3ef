// Opening a page in the user's default web browser.
#include "main/browser.h"

#include "base/process.h"

namespace kestrel {

void openBrowser(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // The opener gets a clean signal state and only the standard descriptors, so the
  // browser never inherits the node's sockets or its blocked signals.
  (void)runAttached({opener, url});
}

}  // namespace kestrel

// Opening a page in the user's default web browser.
#pragma once

#include <string>

namespace kestrel {

// Runs the desktop's URL opener ("xdg-open", found on the PATH) with url and reaps it.
// The opener gets a clean signal state and only the standard descriptors; it is expected
// to hand the page to the browser and end. Failures are ignored. Blocks until the opener
// has ended, so callers run it on a thread of its own.
void openBrowser(const std::string& url);

}  // namespace kestrel

// TCP keep-alive of the peer network's sockets. A session waits for its peer's next line
// without a deadline once authenticated, so a peer that vanished without closing (power
// loss, a cut link) is noticed only by the kernel's keep-alive probes: after `idle` with no
// traffic a probe every `interval`, and after `count` unanswered probes the connection
// fails and the waiting read with it (60 s + 4 x 15 s = 2 minutes with the defaults).
//
// Set on every peer socket: those the listener accepts and those the dialler opens.
// Thread-safe.
#pragma once

#include <chrono>

#include "base/error.h"

namespace kestrel {

struct KeepAlive {
  std::chrono::seconds idle{60};
  std::chrono::seconds interval{15};
  int count = 4;
};

// Switches keep-alive on for a TCP socket with these times; the first failing option's
// error.
Error enableKeepAlive(int fd, const KeepAlive& times = KeepAlive{});

}  // namespace kestrel

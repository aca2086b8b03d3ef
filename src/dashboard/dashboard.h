// The browser dashboard served next to the control API: the page, the logo and the recent
// blocks list. Reads the node only through the DashboardSource it is given.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/records.h"
#include "network/http/router.h"

namespace kestrel {

// Most blocks in the recent blocks list.
inline constexpr size_t kDashboardRecentBlocks = 25;

// What the dashboard shows of a node. Called on the server's threads, possibly at once.
struct DashboardSource {
  // The newest blocks of the chain (at least kDashboardRecentBlocks of them when the chain
  // has that many), oldest first.
  std::function<std::vector<BlockPtr>()> recentBlocks;
};

// The page and the logo, built into the program; valid for the whole run.
std::string_view dashboardPage();
std::string_view dashboardLogo();

// The Content-Security-Policy sent with the page.
inline constexpr const char* kDashboardCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; frame-ancestors 'none'";

// Registers "GET /", "GET /logo.png" and "GET /blocks", in that order.
void dashboardHTTP(Router& router, DashboardSource source);

// The canonical JSON list of the newest of `blocks` (a chain's blocks, oldest first): at
// most kDashboardRecentBlocks, newest first. Blocks are shared and never modified, so
// hashing them needs no lock.
std::string recentBlocksJSON(const std::vector<BlockPtr>& blocks);

}  // namespace kestrel

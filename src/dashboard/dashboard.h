// The browser dashboard served by the control API: the page, the logo and the recent
// blocks list.
#pragma once

#include <string_view>

namespace kestrel {

class Node;
class Router;

// The page and the logo, built into the program; valid for the whole run.
std::string_view dashboardPage();
std::string_view dashboardLogo();

// The Content-Security-Policy sent with the page.
inline constexpr const char* kDashboardCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "object-src 'none'; frame-ancestors 'none'";

// Registers "GET /", "GET /logo.png" and "GET /blocks", in that order. The node must
// outlive the router.
void dashboardHTTP(Node& node, Router& router);

// The canonical JSON list of the newest blocks (at most 25, newest first). Takes the
// node's read lock while it hashes the blocks.
std::string recentBlocksJSON(const Node& node);

}  // namespace kestrel

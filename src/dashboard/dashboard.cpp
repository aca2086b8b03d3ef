#include "dashboard/dashboard.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "consensus/json.h"
#include "consensus/pow.h"
#include "network/node.h"
#include "network/rpc.h"

namespace kestrel {

namespace {

constexpr int64_t kRecentBlocks = 25;

void servePage(const HTTPRequest&, HTTPResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Security-Policy", kDashboardCSP);
  res.body.assign(dashboardPage());
}

void serveLogo(const HTTPRequest&, HTTPResponse& res) {
  res.status = 200;
  res.setHeader("Content-Type", "image/png");
  res.setHeader("Cache-Control", "public,max-age=3600");
  res.body.assign(dashboardLogo());
}

}  // namespace

std::string recentBlocksJSON(const Node& node) {
  std::string out = "[";
  std::shared_lock<std::shared_mutex> lock(node.mu);
  const std::vector<BlockPtr>& blocks = node.chain.Blocks();
  const int64_t count = static_cast<int64_t>(blocks.size());
  for (int64_t i = count - 1; i >= std::max<int64_t>(0, count - kRecentBlocks); --i) {
    const Block& b = *blocks[static_cast<size_t>(i)];
    if (out.size() > 1) out.push_back(',');
    out += "{\"engine\":";
    json::appendString(out, b.Engine);
    out += ",\"hash\":";
    json::appendString(out, Hash(b));
    out += ",\"height\":";
    json::appendInt(out, b.Height);
    out += ",\"transaction_count\":";
    json::appendInt(out, b.Transactions ? static_cast<int64_t>(b.Transactions->size()) : 0);
    out.push_back('}');
  }
  lock.unlock();
  out.push_back(']');
  return out;
}

void dashboardHTTP(Node& node, Router& router) {
  router.handle("GET", "/", servePage);
  router.handle("GET", "/logo.png", serveLogo);
  router.handle("GET", "/blocks", [&node](const HTTPRequest&, HTTPResponse& res) { writeJSON(res, recentBlocksJSON(node)); });
}

}  // namespace kestrel

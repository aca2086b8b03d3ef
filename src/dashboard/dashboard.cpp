#include "dashboard/dashboard.h"

#include <algorithm>
#include <string>
#include <utility>

#include "consensus/json.h"
#include "consensus/pow.h"

namespace kestrel {

namespace {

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

std::string recentBlocksJSON(const std::vector<BlockPtr>& blocks) {
  std::string out = "[";
  const int64_t count = static_cast<int64_t>(blocks.size());
  const int64_t shown = static_cast<int64_t>(kDashboardRecentBlocks);
  for (int64_t i = count - 1; i >= std::max<int64_t>(0, count - shown); --i) {
    const Block& b = *blocks[static_cast<size_t>(i)];
    if (out.size() > 1) out.push_back(',');
    out += "{\"engine\":";
    json::appendString(out, b.Engine);
    out += ",\"hash\":";
    json::appendString(out, blockHash(b));
    out += ",\"height\":";
    json::appendInt(out, b.Height);
    out += ",\"transaction_count\":";
    json::appendInt(out, b.Transactions ? static_cast<int64_t>(b.Transactions->size()) : 0);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

void dashboardHTTP(Router& router, DashboardSource source) {
  router.handle("GET", "/", servePage);
  router.handle("GET", "/logo.png", serveLogo);
  router.handle("GET", "/blocks", [source = std::move(source)](const HTTPRequest&, HTTPResponse& res) {
    writeJSON(res, recentBlocksJSON(source.recentBlocks()));
  });
}

}  // namespace kestrel

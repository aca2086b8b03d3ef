// The dashboard page and logo, included byte for byte from assets/ when this file is
// compiled (cmake/assets.cmake passes the directory and tracks both files).
#include "dashboard/dashboard.h"

#ifndef KESTREL_ASSETS_DIR
#error "KESTREL_ASSETS_DIR must name the assets directory"
#endif

// Each .incbin sits between a begin and an end label, and the page's end label comes before the
// next .balign, so padding is not counted as page bytes. The .pushsection and .popsection pair
// returns the assembler to the section it was in before.
__asm__(
    ".pushsection .rodata.kestrel_assets,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl kestrel_asset_page_begin\n.hidden kestrel_asset_page_begin\n"
    "kestrel_asset_page_begin:\n"
    ".incbin \"" KESTREL_ASSETS_DIR
    "/dashboard.html\"\n"
    ".globl kestrel_asset_page_end\n.hidden kestrel_asset_page_end\n"
    "kestrel_asset_page_end:\n"
    ".balign 16\n"
    ".globl kestrel_asset_logo_begin\n.hidden kestrel_asset_logo_begin\n"
    "kestrel_asset_logo_begin:\n"
    ".incbin \"" KESTREL_ASSETS_DIR
    "/logo.png\"\n"
    ".globl kestrel_asset_logo_end\n.hidden kestrel_asset_logo_end\n"
    "kestrel_asset_logo_end:\n"
    ".popsection\n");

extern "C" {
// Declared as arrays, so a name stands for its label's address; extern "C" keeps the spelling the
// labels use.
extern const char kestrel_asset_page_begin[];
extern const char kestrel_asset_page_end[];
extern const char kestrel_asset_logo_begin[];
extern const char kestrel_asset_logo_end[];
}

namespace kestrel {

std::string_view dashboardPage() {
  // The length comes from the two labels because .incbin adds no terminating zero.
  return {kestrel_asset_page_begin, static_cast<size_t>(kestrel_asset_page_end - kestrel_asset_page_begin)};
}

std::string_view dashboardLogo() {
  return {kestrel_asset_logo_begin, static_cast<size_t>(kestrel_asset_logo_end - kestrel_asset_logo_begin)};
}

}  // namespace kestrel

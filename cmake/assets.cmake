# Builds the dashboard page and logo into the program: src/dashboard/assets.cpp includes
# both files byte for byte with .incbin and is recompiled whenever either changes.
set(KESTREL_ASSETS_DIR "${CMAKE_SOURCE_DIR}/assets")
set(KESTREL_ASSET_FILES "${KESTREL_ASSETS_DIR}/dashboard.html" "${KESTREL_ASSETS_DIR}/logo.png")
set_source_files_properties("${CMAKE_SOURCE_DIR}/src/dashboard/assets.cpp" PROPERTIES
  OBJECT_DEPENDS "${KESTREL_ASSET_FILES}"
  COMPILE_DEFINITIONS "KESTREL_ASSETS_DIR=\"${KESTREL_ASSETS_DIR}\"")

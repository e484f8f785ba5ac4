# Included by src/framework/CMakeLists.txt once tovi_framework exists.
# Brotli decoding of the embedded assets (the program embeds its own data: see
# src/cloud_client/CMakeLists.txt).
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(tovi_framework PRIVATE PkgConfig::BROTLIDEC)


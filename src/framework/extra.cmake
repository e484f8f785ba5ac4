# Included by src/framework/CMakeLists.txt once tovi_framework exists.
# Brotli decoding of the embedded assets, and the generated context data (frontend/ and
# config/ embedded by cmake/Embed.cmake) that the program's build_app_context reads.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(tovi_framework PUBLIC PkgConfig::BROTLIDEC)

include(${CMAKE_SOURCE_DIR}/cmake/Embed.cmake)
tovi_embed_context(tovi_embedded_context)
target_link_libraries(tovi_framework PUBLIC tovi_embedded_context)

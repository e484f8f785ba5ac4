# Every outside library comes from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
pkg_check_modules(WEBKIT_EXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
# GModule's flags export every symbol of the program (for GtkBuilder's signal lookup by name,
# which nothing here uses): thousands of dynamic symbols that the loader searches and that
# every library's symbol lookups pass through, about half a MiB more of the program's pages
# resident.
foreach(target PkgConfig::WEBKIT PkgConfig::WEBKIT_EXT)
  get_target_property(options ${target} INTERFACE_LINK_OPTIONS)
  list(REMOVE_ITEM options "-Wl,--export-dynamic")
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_OPTIONS "${options}")
endforeach()
pkg_check_modules(AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Header-only libraries.
add_library(tovi_asio INTERFACE)
target_compile_definitions(tovi_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(tovi_asio INTERFACE Threads::Threads)

add_library(tovi_expected INTERFACE)  # tl::expected from libexpected-dev

# Where generated headers (tovi/build_config.h) live.
add_library(tovi_build_config INTERFACE)
target_include_directories(tovi_build_config INTERFACE ${CMAKE_BINARY_DIR}/generated)

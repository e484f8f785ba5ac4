#pragma once

// Tiny stand-ins for the sealing helper: shell scripts written into a test's own folder.
// Each records its command ("seal" or "unseal") in the file `calls` beside itself.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace tovi::test {

inline std::filesystem::path write_sealer(const std::filesystem::path& dir, std::string_view body) {
  auto path = dir / "sealer";
  std::ofstream(path) << "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/calls\"\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

// A reversible "seal": "fake:" and the base64 of the input, then a line end (as the real
// helper prints it). A secret "refuse" is refused with a line on standard error; unseal
// fails the way base64 -d does on damaged text.
inline constexpr std::string_view reversible_sealer = R"(input=$(cat; echo .); input=${input%.}
case "$1" in
  seal)
    [ "$input" = refuse ] && { echo "sealing refused" >&2; exit 4; }
    printf 'fake:'; printf %s "$input" | base64 -w0; echo ;;
  unseal)
    printf %s "$input" | tr -d ' \n\r\t' | sed 's/^fake://' | base64 -d ;;
  *) exit 2 ;;
esac
)";

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The commands the stand-in ran, one per line.
inline std::string sealer_calls(const std::filesystem::path& sealer) { return read_text(sealer.parent_path() / "calls"); }

}  // namespace tovi::test

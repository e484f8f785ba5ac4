// A cloud job's address for any id: an id gets one exactly when the URL parser would keep
// it (not empty, no tab or line break, no space or control at its end, not "." or "..",
// well-formed UTF-8), and then the address is one segment inside the job's folder that
// decodes to the id and parses back to itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud_model/job_records.h"
#include "url/encoding.h"
#include "url/url.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool parser_keeps(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find_first_of("\t\n\r") != std::string_view::npos) return false;
  if (static_cast<unsigned char>(id.back()) <= 0x20) return false;
  return tovi::url::detail::is_valid_utf8(id);
}

void check(std::string_view kind, std::string_view id) {
  static const auto base = tovi::url::Url::parse("https://cloud.example/tovi-bot/bot/");
  auto url = tovi::cloud_model::job_url(*base, kind, id);
  require(url.has_value() == parser_keeps(id));
  if (!url) return;
  const std::string folder = base->join("api/desktop-model/" + std::string(kind) + "/")->href();
  const std::string href = url->href();
  require(href.starts_with(folder));
  const std::string_view segment = std::string_view(href).substr(folder.size());
  require(segment.find_first_of("/?#") == std::string_view::npos);
  std::string decoded;
  tovi::url::detail::append_percent_decoded(decoded, segment);
  require(decoded == id);
  auto again = tovi::url::Url::parse(href);
  require(again && again->href() == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id(reinterpret_cast<const char*>(data), size);
  check("result", id);
  check("active", id);
  return 0;
}

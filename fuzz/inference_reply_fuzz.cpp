// The worker's reply to an inference request on any bytes: the first three are its status
// header, the rest its output lines. A header gives no status only when it is "OK\n"; the
// end line, desktop text lines and lines for the cloud are told apart by their first bytes;
// a run of upload lines taken in one write is exactly the whole upload lines in front; a
// desktop text line that reads is one JSON object, and its page message carries its texts
// unchanged.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cloud_model/inference_reply.h"
#include "framework/config/outside_json.h"

namespace {

using namespace tovi::cloud_model;

void require(bool holds) {
  if (!holds) std::abort();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void check_header(std::string_view bytes) {
  std::array<char, 3> header{};  // a short read leaves zeros
  std::memcpy(header.data(), bytes.data(), std::min(bytes.size(), header.size()));
  const std::string_view seen(header.data(), header.size());
  auto status = header_status(header);
  require(!status == (seen == "OK\n"));
  if (!status) return;
  if (seen == "NO\n") return require(*status == "401");
  if (*status == "0") return require(!((seen[0] == '4' || seen[0] == '5') && is_digit(seen[1]) && is_digit(seen[2])));
  require(*status == seen && (seen[0] == '4' || seen[0] == '5') && is_digit(seen[1]) && is_digit(seen[2]));
}

void check_line(std::string_view line) {
  const OutputLine kind = output_line_kind(line);
  require((kind == OutputLine::end) == (line == "\n"));
  require((kind == OutputLine::desktop_text) == line.starts_with(desktop_text_prefix));
  if (kind != OutputLine::desktop_text) return;
  auto text = read_text(line);
  if (!text) return;
  auto value = tovi::framework::parse_outside_json(line);
  require(value && value->is_object());
  require(value->at("id") == text->id && value->at("delta") == text->delta);

  const DisplayTarget display{"actor-1", "thread-1", "run-1"};
  auto message = nlohmann::ordered_json::parse(ChannelBody::of(display, *text).json_text());
  const nlohmann::ordered_json expected = {{"actor", "actor-1"}, {"threadId", "thread-1"}, {"runId", "run-1"},
                                           {"id", text->id},      {"delta", text->delta}};
  require(message == expected);
}

// The upload lines that end inside `bytes`, taken from its front one by one.
void check_upload_run(std::string_view bytes) {
  std::size_t whole = 0;
  for (std::size_t newline; (newline = bytes.find('\n', whole)) != std::string_view::npos; whole = newline + 1) {
    if (output_line_kind(bytes.substr(whole, newline + 1 - whole)) != OutputLine::upload) break;
  }
  require(upload_run(bytes) == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_header(bytes.substr(0, std::min<std::size_t>(3, bytes.size())));
  bytes.remove_prefix(std::min<std::size_t>(3, bytes.size()));
  // Lines as the worker's reader gives them: up to and including "\n", or to the end.
  while (!bytes.empty()) {
    check_upload_run(bytes);
    std::size_t newline = bytes.find('\n');
    std::size_t length = newline == std::string_view::npos ? bytes.size() : newline + 1;
    check_line(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return 0;
}

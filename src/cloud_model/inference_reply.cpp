/*
 * Classifies worker reply bytes by plain comparison and keeps no state between calls. upload_run
 * asks output_line_kind about each complete line, so batched and single lines follow one rule. A
 * parsed desktop text line becomes a ChannelBody, then JSON for the page.
 */
#include "cloud_model/inference_reply.h"

#include <nlohmann/json.hpp>

namespace tovi::cloud_model {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> header_status(const std::array<char, 3>& header) {
  const std::string_view bytes(header.data(), header.size());
  if (bytes == "OK\n") return std::nullopt;
  if (bytes == "NO\n") return "401";
  if ((bytes[0] == '4' || bytes[0] == '5') && is_digit(bytes[1]) && is_digit(bytes[2])) return std::string(bytes);
  return "0";
}

OutputLine output_line_kind(std::string_view line) {
  if (line == "\n") return OutputLine::end;
  if (line.starts_with(desktop_text_prefix)) return OutputLine::desktop_text;
  return OutputLine::upload;
}

std::size_t upload_run(std::string_view bytes) {
  std::size_t run = 0;
  for (;;) {
    // For "a\nb\n\nc" run goes 0, 2, 4, then the bare "\n" stops it and 4 is returned.
    const std::size_t newline = bytes.find('\n', run);
    // An unfinished line is left out, since its kind may still depend on bytes not yet read.
    if (newline == std::string_view::npos) return run;
    if (output_line_kind(bytes.substr(run, newline + 1 - run)) != OutputLine::upload) return run;
    run = newline + 1;
  }
}

ChannelBody ChannelBody::of(const DisplayTarget& display, const Text& text) {
  return ChannelBody{display.actor, display.thread_id, display.run_id, text.id, text.delta};
}

std::string ChannelBody::json_text() const {
  nlohmann::ordered_json body;
  body["actor"] = actor;
  body["threadId"] = thread_id;
  body["runId"] = run_id;
  body["id"] = id;
  body["delta"] = delta;
  // With the replace handler, ill-formed UTF-8 becomes U+FFFD; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovi::cloud_model

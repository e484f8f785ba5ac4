/*
 * Turns a worker's reply into what the cloud and the page receive. header_status judges the three
 * header bytes first; after an accepted header, pump_worker_output sorts each line, uploading it
 * through the pipe or sending it to the page as ChannelBody JSON. Closing the pipe marks a
 * complete result, so error exits leave it open.
 */
#include "cloud_model/inference_output.h"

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

ChannelBody ChannelBody::of(const DisplayTarget& display, const Text& text) {
  return ChannelBody{display.actor, display.thread_id, display.run_id, text.id, text.delta};
}

// The ordered type keeps the members in the order of assignment, and ill-formed UTF-8 is replaced,
// so dumping does not throw on it.
std::string ChannelBody::json_text() const {
  nlohmann::ordered_json body;
  body["actor"] = actor;
  body["threadId"] = thread_id;
  body["runId"] = run_id;
  body["id"] = id;
  body["delta"] = delta;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<WorkerResult<void>> pump_worker_output(WorkerOutput& output, net::BytePipe& pipe,
                                                       const std::optional<DisplayTarget>& display,
                                                       const std::optional<framework::Channel>& on_body) {
  for (;;) {
    auto line = co_await output.read_line();
    if (!line) co_return tl::unexpected(line.error());
    // A line keeps its "\n", so an empty one means that the output has ended.
    if (line->empty()) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::UnexpectedEof));
    if (*line == "\n") {
      pipe.close();
      co_return WorkerResult<void>{};
    }
    if (line->size() >= desktop_text_prefix.size() && line->starts_with(desktop_text_prefix)) {
      auto text = read_text(*line);
      // Read even when there is no display, so a malformed line ends the job either way.
      if (!text) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::Other));
      if (on_body && display) (void)on_body->send_json_text(ChannelBody::of(*display, *text).json_text());
      continue;
    }
    auto written = co_await pipe.write_all(*line);
    if (!written) co_return tl::unexpected(WorkerIoError::from(written.error()));
  }
}

}  // namespace tovi::cloud_model

#include "cloud_model/inference_output.h"

#include <nlohmann/json.hpp>

namespace tovi::cloud_model {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class LineKind { upload, end, desktop_text };

LineKind kind_of(std::string_view line) {
  if (line == "\n") return LineKind::end;
  if (line.starts_with(desktop_text_prefix)) return LineKind::desktop_text;
  return LineKind::upload;
}

// The length of the whole upload lines at the front of `bytes`, up to the first line that
// is not one or does not end there.
std::size_t upload_run(std::string_view bytes) {
  std::size_t run = 0;
  for (;;) {
    const std::size_t newline = bytes.find('\n', run);
    if (newline == std::string_view::npos) return run;
    if (kind_of(bytes.substr(run, newline + 1 - run)) != LineKind::upload) return run;
    run = newline + 1;
  }
}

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
    if (output.buffered() == 0) {
      auto filled = co_await output.fill();
      if (!filled) co_return tl::unexpected(filled.error());
      if (*filled == 0) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::UnexpectedEof));
    }
    // Whole upload lines go into the pipe straight from the reader's buffer, as many in one
    // write as follow each other there.
    const std::string_view bytes = output.buffered_bytes();
    if (const std::size_t run = upload_run(bytes); run > 0) {
      auto written = co_await pipe.write_all(bytes.substr(0, run));
      if (!written) co_return tl::unexpected(WorkerIoError::from(written.error()));
      output.consume(run);
      continue;
    }
    // The line in front is the end line, a desktop text line, or one that goes on past
    // the buffer, which alone is copied.
    std::string spanning;
    std::string_view line;
    if (const std::size_t newline = bytes.find('\n'); newline != std::string_view::npos) {
      line = bytes.substr(0, newline + 1);
      output.consume(line.size());  // the bytes stay in place until the next fill
    } else {
      auto read = co_await output.read_line();
      if (!read) co_return tl::unexpected(read.error());
      spanning = std::move(*read);
      line = spanning;
    }
    switch (kind_of(line)) {
      case LineKind::end: pipe.close(); co_return WorkerResult<void>{};
      case LineKind::desktop_text: {
        auto text = read_text(line);
        if (!text) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::Other));
        if (on_body && display) (void)on_body->send_json_text(ChannelBody::of(*display, *text).json_text());
        break;
      }
      case LineKind::upload: {
        auto written = co_await pipe.write_all(line);
        if (!written) co_return tl::unexpected(WorkerIoError::from(written.error()));
        break;
      }
    }
  }
}

}  // namespace tovi::cloud_model

#pragma once

// What an inference job makes of its worker's reply: the status of the 3-byte header, and
// the output lines after "OK\n", which go to the cloud through the upload pipe, except the
// desktop text lines, which go to the page as a ChannelBody.

#include <asio/awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_model/job_records.h"
#include "cloud_model/model_worker.h"
#include "framework/channel.h"
#include "net/byte_pipe.h"

namespace tovi::cloud_model {

// A desktop text line begins with exactly these 23 bytes.
inline constexpr std::string_view desktop_text_prefix = R"({"type":"desktop-text",)";

// The status a refused job reports for the worker's header: none for "OK\n"; "401" for
// "NO\n"; the three characters for "4" or "5" and two ASCII digits; else "0". Bytes a
// failed read did not fill stay zero, which gives "0".
std::optional<std::string> header_status(const std::array<char, 3>& header);

// The page's message for one desktop text line: five string members in this order.
struct ChannelBody {
  std::string actor;
  std::string thread_id;
  std::string run_id;
  std::string id;
  std::string delta;

  static ChannelBody of(const DisplayTarget& display, const Text& text);
  // {"actor":..,"threadId":..,"runId":..,"id":..,"delta":..}, compact.
  std::string json_text() const;
};

// Reads the worker's output line by line until the end line "\n", which closes `pipe`;
// bytes after it stay in `output`. Other lines are written into `pipe` whole (waiting while
// it is full), each run of them that lies in the reader's buffer in one write; desktop text
// lines are sent on `on_body` when the job has a display, and never uploaded. A read error,
// the output ending before the end line (UnexpectedEof), an unreadable desktop text line
// (Other) or a pipe that takes no more (BrokenPipe) end it with that error; the pipe is
// left as it is, for the caller to abort.
asio::awaitable<WorkerResult<void>> pump_worker_output(WorkerOutput& output, net::BytePipe& pipe,
                                                       const std::optional<DisplayTarget>& display,
                                                       const std::optional<framework::Channel>& on_body);

}  // namespace tovi::cloud_model

#pragma once

// An inference job's worker output after the header "OK\n": its lines go to the cloud
// through the upload pipe, except the desktop text lines, which go to the page as a
// ChannelBody (inference_reply.h says which line is which).

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "cloud_model/inference_reply.h"
#include "cloud_model/job_records.h"
#include "cloud_model/model_worker.h"
#include "framework/bridge/channel.h"
#include "net/byte_pipe.h"

namespace tovi::cloud_model {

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

#include "cloud_model/inference_output.h"

namespace tovi::cloud_model {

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
    switch (output_line_kind(line)) {
      case OutputLine::end: pipe.close(); co_return WorkerResult<void>{};
      case OutputLine::desktop_text: {
        auto text = read_text(line);
        if (!text) co_return tl::unexpected(WorkerIoError::of(IoErrorKind::Other));
        if (on_body && display) (void)on_body->send_json_text(ChannelBody::of(*display, *text).json_text());
        break;
      }
      case OutputLine::upload: {
        auto written = co_await pipe.write_all(line);
        if (!written) co_return tl::unexpected(WorkerIoError::from(written.error()));
        break;
      }
    }
  }
}

}  // namespace tovi::cloud_model

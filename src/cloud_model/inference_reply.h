#pragma once

// What the worker's reply to an inference request means: the status of its 3-byte header,
// and the kind of each output line after "OK\n" (the end line, a desktop text line for the
// page, or a line for the cloud), with the page's message for a desktop text line. No I/O.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_model/job_records.h"

namespace tovi::cloud_model {

// A desktop text line begins with exactly these 23 bytes.
inline constexpr std::string_view desktop_text_prefix = R"({"type":"desktop-text",)";

// The status a refused job reports for the worker's header: none for "OK\n"; "401" for
// "NO\n"; the three characters for "4" or "5" and two ASCII digits; else "0". Bytes a
// failed read did not fill stay zero, which gives "0".
std::optional<std::string> header_status(const std::array<char, 3>& header);

enum class OutputLine {
  end,           // exactly "\n": the job's output is complete
  desktop_text,  // begins with desktop_text_prefix: read as a Text, never uploaded
  upload,        // anything else: uploaded byte for byte
};

OutputLine output_line_kind(std::string_view line);

// The length of the whole upload lines at the front of `bytes`, up to the first line that
// is not one or does not end there.
std::size_t upload_run(std::string_view bytes);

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

}  // namespace tovi::cloud_model

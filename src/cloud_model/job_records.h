#pragma once

// The records of the cloud job protocol as the cloud sends them, read strictly: exact
// member names, members the record does not define ignored, a repeated member refused, a
// required one missing refused, an optional one absent or null read as none, and the
// array form holding every member's value in the listed order. A body holds exactly one
// JSON value with nothing but white space around it (no byte order mark), nested at most
// 256 levels deep.
//
// Values the records carry through untouched (`inference`, `arguments`) are kept as
// nlohmann::json: their objects come out with members in byte order of their names, and
// a name repeated inside them keeps its last value.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "url/url.h"

namespace tovi::cloud_model {

struct Step {
  std::uint64_t completed = 0;
  std::uint64_t limit = 0;
  std::uint64_t calls = 0;
  std::uint64_t settled = 0;
};

struct Offer {
  std::string challenge;
  std::optional<Step> step;
};

struct DisplayTarget {
  std::string actor;
  std::string thread_id;
  std::string run_id;
};

struct McpJob {
  std::string endpoint;
  std::string ticket;
  bool operation_only = false;
  std::optional<std::string> name;
  std::optional<nlohmann::json> arguments;
};

struct LocalKey {
  std::string actor;
  std::string version;
};

struct Job {
  std::string id;
  std::string ticket;
  std::optional<DisplayTarget> display;
  std::optional<std::string> worker_scope;
  std::optional<nlohmann::json> inference;  // null counts as absent
  std::optional<McpJob> mcp;
  std::optional<LocalKey> local_key;
};

// A desktop text line of the worker's output.
struct Text {
  std::string id;
  std::string delta;
};

// The reasons name the record, e.g. "invalid type: string, expected struct Offer".
framework::Result<Offer> read_offer(std::string_view body);
framework::Result<Job> read_job(std::string_view body);
framework::Result<Text> read_text(std::string_view line);

// The McpJob as handed on to the worker: "arguments" (null when absent), "endpoint",
// "name" (null when absent), "operationOnly", "ticket", in byte order of the names.
nlohmann::json mcp_job_json(const McpJob& job);

// The step command a claim carries for an offer with `step`: "advance" or "finish".
std::string_view step_command(const Step& step);

// A job's own address below the cloud base: "api/desktop-model/{kind}/{id}", kind "result" or
// "active". The id is the cloud's text, kept to one path segment: "/", "\\", "?", "#" and "%"
// are percent-encoded, so the cloud decodes the segment back to the id it sent. An id that
// the URL parser would change (empty, tabs or line breaks, trailing spaces, "." or ".." in
// any spelling) has no address.
std::optional<url::Url> job_url(const url::Url& cloud_base, std::string_view kind, std::string_view id);

}  // namespace tovi::cloud_model

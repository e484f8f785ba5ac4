#include "cloud_model/job_records.h"

#include <array>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "framework/config/outside_json.h"
#include "url/encoding.h"

namespace tovi::cloud_model {

using framework::ErrorCode;
using framework::fail;

namespace {

using nlohmann::json;

// ---- Parsing with the repeated names kept -------------------------------------------

// The DOM of one body, and for the objects that can be records the member names that
// occurred more than once there. The DOM itself keeps the last value of a repeated name.
//
// Records nest at most one inside another (a Job's display, mcp and localKey, an Offer's
// step); deeper objects belong to values carried through (`inference`, `arguments`),
// where a repeated name is no error. So only the first two levels are watched, each object
// by its place: "" for the root, "/<name>" or "/<index>" for a value inside it.
constexpr std::size_t record_levels = 2;

// The DOM of one body, and for every object in it (by JSON pointer) the member names that
// occurred more than once. The DOM itself keeps the last value of a repeated name.
struct Document {
  json root;
  // Keyed by the object's pointer: "" is the root, "/mcp" the object under that member. Objects
  // without repeats have no entry.
  std::map<std::string, std::set<std::string>> repeated;
};

// Escapes a name for a JSON pointer, so "a/b" becomes "a~1b" and cannot be mistaken for member "b"
// inside "a". The "~" itself becomes "~0" to keep the result unambiguous.
std::string pointer_token(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// nlohmann's DOM builder, watched: it notes the names each object of the record levels
// has seen.
class WatchingSax {
 public:
  // The builder writes straight into doc.root, so the Document must outlive this object. The false
  // turns its exceptions off; errors come back as a false return.
  explicit WatchingSax(Document& doc) : doc_(doc), dom_(doc.root, false) {}

  bool null() { return value_done(dom_.null()); }
  bool boolean(bool v) { return value_done(dom_.boolean(v)); }
  bool number_integer(json::number_integer_t v) { return value_done(dom_.number_integer(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return value_done(dom_.number_unsigned(v)); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return value_done(dom_.number_float(v, s)); }
  bool string(json::string_t& v) { return value_done(dom_.string(v)); }
  bool binary(json::binary_t& v) { return value_done(dom_.binary(v)); }
  bool start_object(std::size_t n) {
    open(true);
    return dom_.start_object(n);
  }
  bool key(json::string_t& name) {
    if (watched()) {
      Frame& frame = frames_.back();
      if (!frame.names.insert(name).second) doc_.repeated[frame.place].insert(name);
      frame.key = name;
    }
    return dom_.key(name);
  }
  bool end_object() {
    close();
    return value_done(dom_.end_object());
  }
  bool start_array(std::size_t n) {
    open(false);
    return dom_.start_array(n);
  }
  bool end_array() {
    close();
    return value_done(dom_.end_array());
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  struct Frame {
    std::string place;
    bool object;
    std::set<std::string> names;
    std::string key;
    std::size_t index;
  };

  // The innermost open container is one of the record levels.
  bool watched() const { return depth_ <= record_levels; }
  void open(bool object) {
    if (depth_ < record_levels) frames_.push_back(Frame{place_of_next(), object, {}, {}, 0});
    ++depth_;
  }
  void close() {
    if (watched()) frames_.pop_back();
    --depth_;
  }
  std::string place_of_next() const {
    if (frames_.empty()) return "";
    const Frame& parent = frames_.back();
    return "/" + (parent.object ? pointer_token(parent.key) : std::to_string(parent.index));
  }
  bool value_done(bool ok) {
    if (depth_ > 0 && watched() && !frames_.back().object) ++frames_.back().index;
    return ok;
  }

  Document& doc_;
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<Frame> frames_;  // one per open record level
  std::size_t depth_ = 0;
};

framework::Result<Document> parse_document(std::string_view body) {
  // nlohmann skips a UTF-8 byte order mark; the protocol has none.
  if (body.starts_with("\xEF\xBB\xBF")) return fail(ErrorCode::failed, "expected value at line 1 column 1");
  Document doc;
  WatchingSax sax(doc);
  // Nothing but white space may follow the one value, and nesting is limited.
  auto parsed = framework::sax_parse_outside(body, sax);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  return doc;
}

// ---- Reading records ----------------------------------------------------------------

std::string kind_of(const json& value) {
  // Numbers and booleans show their value, but strings, arrays and objects only their kind, so no
  // text from the body, such as a ticket, gets into the message.
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For the number 5 where text is needed: "invalid type: integer `5`, expected a string".
std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(value), expected);
}

// One record's members, found by name in an object or by position in an array. A member
// is nullptr when absent.
template <std::size_t N>
struct Members {
  // These point into the Document's DOM, so a Members must not be used after its Document is gone.
  std::array<const json*, N> value{};
  std::array<std::string, N> pointer;
};

template <std::size_t N>
framework::Result<Members<N>> members_of(const Document& doc, const json& record, const std::string& pointer,
                                         std::string_view record_name, const std::array<std::string_view, N>& names) {
  Members<N> out;
  if (record.is_object()) {
    auto repeated = doc.repeated.find(pointer);
    for (std::size_t i = 0; i < N; ++i) {
      std::string name(names[i]);
      if (repeated != doc.repeated.end() && repeated->second.count(name))
        return fail(ErrorCode::failed, fmt::format("duplicate field `{}`", name));
      if (auto it = record.find(name); it != record.end()) out.value[i] = &*it;
      out.pointer[i] = pointer + "/" + pointer_token(name);
    }
    return out;
  }
  if (record.is_array()) {
    if (record.size() != N)
      return fail(ErrorCode::failed,
                  fmt::format("invalid length {}, expected {} with {} elements", record.size(), record_name, N));
    for (std::size_t i = 0; i < N; ++i) {
      out.value[i] = &record[i];
      out.pointer[i] = pointer + "/" + std::to_string(i);
    }
    return out;
  }
  return fail(ErrorCode::failed, invalid_type(record, record_name));
}

framework::Result<std::string> required_string(const json* value, std::string_view name) {
  if (!value) return fail(ErrorCode::failed, fmt::format("missing field `{}`", name));
  if (!value->is_string()) return fail(ErrorCode::failed, invalid_type(*value, "a string"));
  return value->get<std::string>();
}

framework::Result<std::optional<std::string>> optional_string(const json* value) {
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(ErrorCode::failed, invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

framework::Result<std::uint64_t> required_u64(const json* value, std::string_view name) {
  if (!value) return fail(ErrorCode::failed, fmt::format("missing field `{}`", name));
  // Non-negative integers parse as unsigned; negatives and fractions are other kinds.
  if (!value->is_number_unsigned()) return fail(ErrorCode::failed, invalid_type(*value, "u64"));
  return value->get<std::uint64_t>();
}

// Reads an optional nested record: absent or null is none.
template <typename T, typename Reader>
framework::Result<std::optional<T>> optional_record(const Document& doc, const json* value, const std::string& pointer,
                                                    Reader read) {
  if (!value || value->is_null()) return std::optional<T>();
  auto record = read(doc, *value, pointer);
  if (!record) return tl::unexpected(record.error());
  return std::optional<T>(std::move(*record));
}

// Assigns an expected member to `out`, or returns its error from the enclosing reader.
#define TOVI_TAKE(out, expr)                         \
  do {                                               \
    auto taken_ = (expr);                            \
    if (!taken_) return tl::unexpected(taken_.error()); \
    out = std::move(*taken_);                        \
  } while (false)

framework::Result<Step> read_step(const Document& doc, const json& value, const std::string& pointer) {
  static constexpr std::array<std::string_view, 4> names{"completed", "limit", "calls", "settled"};
  auto m = members_of(doc, value, pointer, "struct Step", names);
  if (!m) return tl::unexpected(m.error());
  Step step;
  TOVI_TAKE(step.completed, required_u64(m->value[0], names[0]));
  TOVI_TAKE(step.limit, required_u64(m->value[1], names[1]));
  TOVI_TAKE(step.calls, required_u64(m->value[2], names[2]));
  TOVI_TAKE(step.settled, required_u64(m->value[3], names[3]));
  return step;
}

framework::Result<Offer> read_offer_value(const Document& doc, const json& value, const std::string& pointer) {
  static constexpr std::array<std::string_view, 2> names{"challenge", "step"};
  auto m = members_of(doc, value, pointer, "struct Offer", names);
  if (!m) return tl::unexpected(m.error());
  Offer offer;
  TOVI_TAKE(offer.challenge, required_string(m->value[0], names[0]));
  TOVI_TAKE(offer.step, optional_record<Step>(doc, m->value[1], m->pointer[1], read_step));
  return offer;
}

framework::Result<DisplayTarget> read_display(const Document& doc, const json& value, const std::string& pointer) {
  static constexpr std::array<std::string_view, 3> names{"actor", "threadId", "runId"};
  auto m = members_of(doc, value, pointer, "struct DisplayTarget", names);
  if (!m) return tl::unexpected(m.error());
  DisplayTarget display;
  TOVI_TAKE(display.actor, required_string(m->value[0], names[0]));
  TOVI_TAKE(display.thread_id, required_string(m->value[1], names[1]));
  TOVI_TAKE(display.run_id, required_string(m->value[2], names[2]));
  return display;
}

framework::Result<LocalKey> read_local_key(const Document& doc, const json& value, const std::string& pointer) {
  static constexpr std::array<std::string_view, 2> names{"actor", "version"};
  auto m = members_of(doc, value, pointer, "struct LocalKey", names);
  if (!m) return tl::unexpected(m.error());
  LocalKey key;
  TOVI_TAKE(key.actor, required_string(m->value[0], names[0]));
  TOVI_TAKE(key.version, required_string(m->value[1], names[1]));
  return key;
}

framework::Result<McpJob> read_mcp(const Document& doc, const json& value, const std::string& pointer) {
  static constexpr std::array<std::string_view, 5> names{"endpoint", "ticket", "operationOnly", "name", "arguments"};
  auto m = members_of(doc, value, pointer, "struct McpJob", names);
  if (!m) return tl::unexpected(m.error());
  McpJob job;
  TOVI_TAKE(job.endpoint, required_string(m->value[0], names[0]));
  TOVI_TAKE(job.ticket, required_string(m->value[1], names[1]));
  // Absent is false; null is a type error (the member is a plain boolean with a default).
  if (const json* only = m->value[2]) {
    if (!only->is_boolean()) return fail(ErrorCode::failed, invalid_type(*only, "a boolean"));
    job.operation_only = only->get<bool>();
  }
  TOVI_TAKE(job.name, optional_string(m->value[3]));
  if (m->value[4] && !m->value[4]->is_null()) job.arguments = *m->value[4];
  return job;
}

framework::Result<Job> read_job_value(const Document& doc, const json& value, const std::string& pointer) {
  static constexpr std::array<std::string_view, 7> names{"id",        "ticket", "display", "workerScope",
                                                         "inference", "mcp",    "localKey"};
  auto m = members_of(doc, value, pointer, "struct Job", names);
  if (!m) return tl::unexpected(m.error());
  Job job;
  TOVI_TAKE(job.id, required_string(m->value[0], names[0]));
  TOVI_TAKE(job.ticket, required_string(m->value[1], names[1]));
  TOVI_TAKE(job.display, optional_record<DisplayTarget>(doc, m->value[2], m->pointer[2], read_display));
  TOVI_TAKE(job.worker_scope, optional_string(m->value[3]));
  if (m->value[4] && !m->value[4]->is_null()) job.inference = *m->value[4];
  TOVI_TAKE(job.mcp, optional_record<McpJob>(doc, m->value[5], m->pointer[5], read_mcp));
  TOVI_TAKE(job.local_key, optional_record<LocalKey>(doc, m->value[6], m->pointer[6], read_local_key));
  return job;
}

framework::Result<Text> read_text_value(const Document& doc, const json& value, const std::string& pointer) {
  static constexpr std::array<std::string_view, 2> names{"id", "delta"};
  auto m = members_of(doc, value, pointer, "struct Text", names);
  if (!m) return tl::unexpected(m.error());
  Text text;
  TOVI_TAKE(text.id, required_string(m->value[0], names[0]));
  TOVI_TAKE(text.delta, required_string(m->value[1], names[1]));
  return text;
}

#undef TOVI_TAKE

// Common path of the three public readers. The Document lives only for this call, which is enough
// because the readers copy what they keep.
template <typename Reader>
auto read_body(std::string_view body, Reader read) -> decltype(read(std::declval<const Document&>(), json(), "")) {
  auto doc = parse_document(body);
  if (!doc) return tl::unexpected(doc.error());
  return read(*doc, doc->root, "");
}

}  // namespace

framework::Result<Offer> read_offer(std::string_view body) { return read_body(body, read_offer_value); }
framework::Result<Job> read_job(std::string_view body) { return read_body(body, read_job_value); }
framework::Result<Text> read_text(std::string_view line) { return read_body(line, read_text_value); }

// Writes all five members each time, with null for an absent name or absent arguments, so the
// reader of the JSON meets one fixed shape.
nlohmann::json mcp_job_json(const McpJob& job) {
  json out = json::object();  // std::map: members in byte order of their names
  out["arguments"] = job.arguments.value_or(json(nullptr));
  out["endpoint"] = job.endpoint;
  out["name"] = job.name ? json(*job.name) : json(nullptr);
  out["operationOnly"] = job.operation_only;
  out["ticket"] = job.ticket;
  return out;
}

std::string_view step_command(const Step& step) {
  // Another step needs room below the limit and, after the first, at least one call with every
  // call settled. With limit 5: completed 0 advances whatever the calls; completed 2 with calls 3
  // and settled 3 advances; settled 2 or calls 0 finishes. A limit of 0 finishes at once.
  bool advance = step.completed < step.limit && (step.completed == 0 || (step.calls != 0 && step.calls == step.settled));
  return advance ? "advance" : "finish";
}

namespace {

// Percent signs are encoded too: the URL parser takes "%2e%2e" for "..".
std::string path_segment(std::string_view id) {
  // Encodes the characters that would end or split a segment, so an id cannot reach another path,
  // query or fragment: "a/b?c" becomes "a%2Fb%3Fc". Other bytes pass unchanged to the URL parser.
  std::string out;
  for (char c : id) {
    switch (c) {
      case '/': out += "%2F"; break;
      case '\\': out += "%5C"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<url::Url> job_url(const url::Url& cloud_base, std::string_view kind, std::string_view id) {
  const std::string folder = "api/desktop-model/" + std::string(kind) + "/";
  auto folder_url = cloud_base.join(folder);
  auto url = cloud_base.join(folder + path_segment(id));
  if (!folder_url || !url || id.empty()) return std::nullopt;
  // The parser drops tabs and line breaks anywhere and spaces and controls at the end,
  // resolves "." and ".." however they are spelt, and replaces ill-formed UTF-8: an id it
  // changed would post to an address other than the job's. What it only percent-encodes,
  // the cloud decodes back.
  const std::string href = url->href();
  const std::string prefix = folder_url->href();
  if (!href.starts_with(prefix)) return std::nullopt;
  std::string read_back;
  url::detail::append_percent_decoded(read_back, std::string_view(href).substr(prefix.size()));
  if (read_back != id) return std::nullopt;
  return url;
}

}  // namespace tovi::cloud_model

#include "cloud_client/stored_connection.h"

#include <nlohmann/json.hpp>
#include <tovi/build_config.h>

#include <cstdio>
#include <memory>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "os/fs_atomic.h"

namespace tovi::cloud_client {

std::string hex_lower(std::span<const std::uint8_t> bytes) { return crypto::hex_lower(bytes); }
void hex_lower_into(std::span<const std::uint8_t> bytes, std::string& out) { crypto::hex_lower_into(bytes, out); }

namespace {

// SAX reader for the remembered deployment. nlohmann's strict mode already refuses
// trailing data, ill-formed UTF-8 and unpaired surrogates; this adds the shape rules.
class StoredConnectionReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(json::number_integer_t) { return scalar(false); }  // any sign, "-0" too
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(false); }
  // Only an unsigned integer can be a profile byte: 255 is stored, 256 is refused, and so is a
  // seventeenth element. Returning false from a callback makes sax_parse stop and report failure.
  bool number_unsigned(json::number_unsigned_t value) {
    if (skip_depth_ == 0 && in_profile_) {
      if (value > 255 || profile_count_ >= out_.profile.size()) return false;
      out_.profile[profile_count_++] = static_cast<std::uint8_t>(value);
      return true;
    }
    return scalar(false);
  }
  bool string(json::string_t& value) {
    // Inside a skipped value nothing is checked or stored, whatever its type.
    if (skip_depth_ > 0) return true;
    if (in_profile_) return false;
    auto slot = next_slot();
    if (!slot) return false;
    switch (*slot) {
      case Slot::skip: return true;
      case Slot::origin: out_.origin = std::move(value); return true;
      case Slot::deployment_id: out_.deployment_id = std::move(value); return true;
      case Slot::profile: return false;
    }
    return false;
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Form::object); }
  bool start_array(std::size_t) { return open(Form::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // A name only sets pending_; the value that follows takes it through next_slot. Names nested in
  // a skipped value are ignored, so an "origin" in there neither counts as seen nor as a repeat.
  bool key(json::string_t& name) {
    if (skip_depth_ > 0) return true;
    Slot slot = Slot::skip;
    if (name == "origin") slot = Slot::origin;
    else if (name == "deploymentId") slot = Slot::deployment_id;
    else if (name == "profile") slot = Slot::profile;
    if (slot != Slot::skip) {
      bool& seen = seen_[static_cast<int>(slot)];
      if (seen) return false;  // a repeated member spoils the whole record
      seen = true;
    }
    pending_ = slot;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Gives the record only after the outermost value closed with all three members present, then
  // moves it out, so the reader is used once.
  std::optional<StoredConnection> result() && {
    if (!done_) return std::nullopt;
    return std::move(out_);
  }

 private:
  enum class Form { none, object, array };
  // The first three numbers serve both as indexes into seen_ and as positions in the array form.
  // skip has no place in seen_ and must not be used as an index there.
  enum class Slot { origin = 0, deployment_id = 1, profile = 2, skip = 3 };

  // Which member the value now starting at the top level belongs to.
  std::optional<Slot> next_slot() {
    // Taking the pending slot also clears it, so one key serves exactly one value.
    if (form_ == Form::object) return std::exchange(pending_, std::nullopt);
    if (form_ == Form::array) {
      // The array form is positional: origin, deployment id, profile. A fourth element has no slot
      // and is refused, whereas the object form skips unknown members.
      if (array_index_ >= 3) return std::nullopt;
      auto slot = static_cast<Slot>(array_index_++);
      seen_[static_cast<int>(slot)] = true;
      return slot;
    }
    return std::nullopt;
  }

  // Shared by the value types that no member accepts: they pass only as, or inside, the value of
  // an unknown member. {"origin":null} is refused, {"extra":null} goes on.
  bool scalar(bool) {
    if (skip_depth_ > 0) return true;
    if (in_profile_) return false;
    auto slot = next_slot();
    return slot && *slot == Slot::skip;
  }

  // Depth counting lets a skipped value nest freely. For "extra":[{}] the '[' sets skip_depth_ to
  // 1, '{' raises it to 2, and the two closings bring it back to 0, where members are read again.
  bool open(Form form) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (in_profile_ || done_) return false;
    // The first bracket fixes the form for the whole text; a bare scalar at the top finds no slot
    // in next_slot and is refused.
    if (form_ == Form::none) {
      form_ = form;
      return true;
    }
    auto slot = next_slot();
    if (!slot) return false;
    if (*slot == Slot::skip) {
      skip_depth_ = 1;
      return true;
    }
    if (*slot == Slot::profile && form == Form::array) {
      in_profile_ = true;
      return true;
    }
    return false;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (in_profile_) {
      in_profile_ = false;
      // Too many bytes were refused on arrival, so this catches a profile that is too short.
      return profile_count_ == out_.profile.size();
    }
    if (form_ == Form::array && array_index_ != 3) return false;
    // Catches an object that lacks a member. The array form marks its slots in next_slot, so it
    // passes once its three elements were read.
    if (!(seen_[0] && seen_[1] && seen_[2])) return false;
    done_ = true;
    return true;
  }

  Form form_ = Form::none;
  std::optional<Slot> pending_;
  int skip_depth_ = 0;  // > 0 inside the value of a skipped member
  bool in_profile_ = false;
  std::size_t profile_count_ = 0;
  std::size_t array_index_ = 0;
  bool seen_[3] = {false, false, false};
  bool done_ = false;
  StoredConnection out_;
};

// dump adds the quotes and escapes, and by default throws on ill-formed UTF-8, which becomes
// nullopt here.
std::optional<std::string> json_string(const std::string& text) {
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not valid UTF-8
  }
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or nothing when it is missing or cannot be read (a folder, say).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) text.append(buffer, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart. Without it a
  // partly read file would pass as whole.
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

}  // namespace

std::optional<StoredConnection> parse_stored_connection(std::string_view text) {
  // nlohmann would skip a byte-order mark; the file format has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  StoredConnectionReader reader;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                      /*strict=*/true);
  if (!ok) return std::nullopt;
  return std::move(reader).result();
}

std::optional<std::string> serialize_stored_connection(const StoredConnection& record) {
  auto origin = json_string(record.origin);
  auto deployment_id = json_string(record.deployment_id);
  if (!origin || !deployment_id) return std::nullopt;
  // Built by hand to keep the member order, since a plain nlohmann::json object would sort its
  // keys and put deploymentId first.
  std::string out = "{\"origin\":";
  out += *origin;
  out += ",\"deploymentId\":";
  out += *deployment_id;
  out += ",\"profile\":[";
  for (std::size_t i = 0; i < record.profile.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(record.profile[i]);
  }
  out += "]}";
  return out;
}

NextStoredConnection next_stored_connection(const std::optional<StoredConnection>& current,
                                            std::string_view deployment_id, const Profile& profile) {
  // With no current record nothing counts as changed, so a first handshake keeps the profile
  // passed in. If the record holds "a" and the handshake reports "b", changed is true and a random
  // profile replaces the old one.
  bool changed = current && (current->origin != build::cloud_app_url || current->deployment_id != deployment_id);
  NextStoredConnection next;
  next.record.origin = std::string(build::cloud_app_url);
  next.record.deployment_id = std::string(deployment_id);
  next.record.profile = changed ? crypto::random_array<16>() : profile;
  next.changed = changed;
  return next;
}

framework::Result<std::filesystem::path> deployment_file_path(
    const framework::Result<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return framework::fail(framework::ErrorCode::failed, std::string(connection_state_unreadable));
  return *app_data_dir / deployment_file_name;
}

framework::Result<std::optional<StoredConnection>> load_stored_connection(
    const framework::Result<std::filesystem::path>& app_data_dir) {
  auto path = deployment_file_path(app_data_dir);
  if (!path) return tl::unexpected(path.error());

  auto text = read_whole_file(*path);
  if (!text) return std::optional<StoredConnection>{};

  std::optional<StoredConnection> record;
  // No normalisation: another letter case, port or a trailing "/" is another cloud.
  if (auto parsed = parse_stored_connection(*text); parsed && parsed->origin == build::cloud_app_url) {
    record.emplace(std::move(*parsed));
  }
  return record;
}

tl::expected<void, SaveFailure> save_stored_connection(
    const framework::Result<std::filesystem::path>& app_data_dir, const StoredConnection& record) {
  auto path = deployment_file_path(app_data_dir);
  if (!path) return tl::unexpected(SaveFailure::path_unavailable);

  auto bytes = serialize_stored_connection(record);
  if (!bytes) return tl::unexpected(SaveFailure::storage);
  // Same name and bytes as an in-place write, but a failed write never leaves a torn file.
  if (!os::write_file_atomically(*path, *bytes)) return tl::unexpected(SaveFailure::storage);
  return {};
}

}  // namespace tovi::cloud_client

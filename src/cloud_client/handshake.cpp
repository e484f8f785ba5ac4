/*
 * Fetches the cloud service's description, judges it and turns the result into either a verified
 * connection or one message for the page. The checks work on untrusted JSON: absent or wrongly
 * typed members become null or empty values and fail the test that needs them. After the checks,
 * the deployment record goes to disk first, then into the shared Connection, and only then is the
 * outcome chosen: a changed identity demands a restart, an unchanged one sets the verified flag
 * and navigates. Each lock is held briefly, never two at once and never during network or file
 * work.
 */
#include "cloud_client/handshake.h"

#include <tovi/build_config.h>

#include <charconv>
#include <cstdio>

#include "cloud_client/stored_connection.h"
#include "cloud_client/url_checks.h"
#include "framework/config/outside_json.h"

namespace tovi::cloud_client {

namespace {

// An unsigned decimal of one version part: optional single "+", then digits only.
std::optional<std::uint64_t> parse_version_part(std::string_view part) {
  // Removed by hand because from_chars accepts no plus sign. "+7" gives 7; "+" alone is then
  // empty, and "++7" fails the digit test.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;  // overflow
  return value;
}

// Decodes one UTF-8 sequence at the front of `text`; nothing for ill-formed input.
std::optional<char32_t> next_code_point(std::string_view& text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // The lead byte's high bits give the length: 0xE4 shifted right by 4 is 0xE, hence three bytes.
  // A stray continuation byte such as 0x80 gives 0 and is refused. Reading byte 0 requires
  // non-empty text, which the caller's loop ensures.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || text.size() < length) return std::nullopt;
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E4 BA 91 goes 0x4, 0x13A, 0x4E91.
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Smallest code point for each length, indexed by it, to refuse overlong forms: C0 80 decodes to
  // 0, below the 0x80 that two bytes require.
  static constexpr char32_t min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_length[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  text.remove_prefix(length);
  return cp;
}

// Member of an object, or null for a missing member or a value that is no object.
const nlohmann::json& member(const nlohmann::json& value, const char* name) {
  // Static, so the returned reference stays valid and lookups can be nested without testing each
  // level.
  static const nlohmann::json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(name);
  return it == value.end() ? null_value : *it;
}

bool is_string(const nlohmann::json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool is_true(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

// Integers of the protocol range: unsigned, no sign, fraction or exponent.
std::optional<std::uint64_t> protocol_number(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

void report_request_failure(const net::Error& error) {
  // Straight to standard error, not through the logger: the only trace of a failed request.
  std::string line = "Cloud handshake request failed: " + error.render() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string failure() { return std::string(connection_failure_message); }

}  // namespace

std::optional<ShellVersion> parse_shell_version(std::string_view text) {
  ShellVersion version{};
  std::size_t index = 0;
  for (;;) {
    // On the last part find gives npos, and substr then takes all that is left. "1.2." fails
    // because its last part is empty.
    std::size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (index >= version.size()) return std::nullopt;  // a fourth part
    auto value = parse_version_part(part);
    if (!value) return std::nullopt;
    version[index++] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Too few parts: "1.2" ends with index 2.
  if (index != version.size()) return std::nullopt;
  return version;
}

std::optional<std::string_view> is_valid_deployment_id(std::optional<std::string_view> id) {
  // The limit counts bytes, not characters: at three bytes each, 66 characters fit.
  if (!id || id->empty() || id->size() > 200) return std::nullopt;
  std::string_view rest = *id;
  while (!rest.empty()) {
    auto cp = next_code_point(rest);
    if (!cp) return std::nullopt;
    if (*cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return std::nullopt;
  }
  return id;
}

framework::Result<std::string> check_cloud_info(const nlohmann::json& info) {
  if (!is_string(member(info, "mode"), "sse") || !is_string(member(info, "storage"), "postgres") ||
      !is_true(member(info, "durableHistory"))) {
    return framework::fail(framework::ErrorCode::failed, std::string(not_ready_message));
  }

  const nlohmann::json& protocol = member(info, "clientProtocol");
  auto min = protocol_number(member(protocol, "min"));
  auto max = protocol_number(member(protocol, "max"));
  const nlohmann::json& min_shell = member(info, "minShellVersion");
  std::optional<ShellVersion> required;
  if (min_shell.is_string()) required = parse_shell_version(min_shell.get_ref<const std::string&>());
  auto own = parse_shell_version(build::version);
  // The null tests stand before each dereference. Versions compare part by part as numbers, so
  // 1.10.0 satisfies a required 1.9.5. An unreadable version on either side counts as
  // incompatible.
  if (!min || *min > client_protocol_version || !max || *max < client_protocol_version || !required || !own ||
      *own < *required) {
    return framework::fail(framework::ErrorCode::failed, std::string(incompatible_message));
  }

  const nlohmann::json& id = member(info, "deploymentId");
  // The type test must come first, since get_ref throws on a value that is no string.
  if (!id.is_string() || !is_valid_deployment_id(id.get_ref<const std::string&>())) {
    return framework::fail(framework::ErrorCode::failed, std::string(missing_deployment_id_message));
  }
  return id.get<std::string>();
}

std::optional<std::string> cloud_handshake(const framework::Window& window, Connection& connection,
                                           const framework::Result<std::filesystem::path>& app_data_dir,
                                           const net::ClientOptions& http) {
  auto client = net::cloud_http_client(http);
  if (!client) return failure();
  auto base = cloud_base_url();
  if (!base) return base.error().message;
  auto info_url = base->join("api/zamrilodex/info");
  if (!info_url) return failure();

  net::Request request;
  request.url = *info_url;
  auto response = client->send(request);
  if (!response) {
    report_request_failure(response.error());
    return failure();
  }
  if (response->status() < 200 || response->status() > 299) return failure();

  auto body = response->read_body();
  if (!body) return failure();
  // A byte-order mark is no part of a JSON text.
  if (std::string_view(*body).starts_with("\xEF\xBB\xBF")) return failure();
  auto info = framework::parse_outside_json(*body);
  if (!info) return failure();

  auto deployment_id = check_cloud_info(*info);
  if (!deployment_id) return deployment_id.error().message;

  std::optional<StoredConnection> current;
  {
    auto stored = connection.stored.lock();
    if (!stored) return failure();
    // Copied out so that this lock is released before the profile's is taken.
    current = **stored;
  }
  NextStoredConnection next;
  {
    auto profile = connection.profile.lock();
    if (!profile) return failure();
    next = next_stored_connection(current, *deployment_id, **profile);
  }

  // A failed save returns before the shared record is touched, so memory keeps the previous
  // deployment.
  auto saved = save_stored_connection(app_data_dir, next.record);
  if (!saved) {
    if (saved.error() == SaveFailure::path_unavailable) return std::string(connection_state_unreadable);
    return failure();
  }
  {
    auto stored = connection.stored.lock();
    if (!stored) return failure();  // the file is written already
    **stored = next.record;
  }

  // This branch returns before the verified flag is set or the window navigates; connect_cloud
  // refuses further attempts once identity_changed is set.
  if (next.changed) {
    connection.identity_changed.exchange(true);
    (void)window.clear_browsing_data();  // not retried, not reported
    return std::string(identity_changed_message);
  }

  // Set before the navigation: the navigation policy lets the window into the cloud
  // application only while the connection is verified.
  connection.verified.exchange(true);
  auto sign = base->join("sign");
  if (!sign) return failure();
  if (!window.navigate(*sign)) return failure();
  return std::nullopt;
}

}  // namespace tovi::cloud_client

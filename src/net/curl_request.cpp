#include "net/curl_request.h"

#include <algorithm>

namespace tovi::net {

namespace {

bool has_forbidden_byte(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string without(std::string text, std::string_view needle) {
  // An empty needle matches at every position, so the loop below would never finish.
  if (needle.empty()) return text;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.replace(at, needle.size(), "<url>");
    // Skips the 5 characters of the placeholder, so a needle such as "url" is not found again
    // inside it.
    at += 5;
  }
  return text;
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return ErrorKind::unsupported_scheme;
    case CURLE_URL_MALFORMAT: return ErrorKind::invalid_request;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return ErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return ErrorKind::tls;
    // Codes not listed above, such as a failed write callback or a connection lost midway, count
    // as transfer failures.
    default: return ErrorKind::transfer;
  }
}

template <typename T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

tl::expected<void, Error> check_request(const Request& request, bool allow_http) {
  if (request.url.scheme() != "https" && !(allow_http && request.url.scheme() == "http")) {
    return tl::unexpected(Error{ErrorKind::unsupported_scheme, "only https URLs may be requested"});
  }
  for (const auto& h : request.headers) {
    if (h.name.empty() || h.name.find(':') != std::string::npos || has_forbidden_byte(h.name) ||
        has_forbidden_byte(h.value)) {
      return tl::unexpected(Error{ErrorKind::invalid_request, "header " + h.name + " holds a forbidden character"});
    }
  }
  if (request.method.empty() || has_forbidden_byte(request.method) ||
      request.method.find_first_of(" \t") != std::string::npos) {
    return tl::unexpected(Error{ErrorKind::invalid_request, "invalid method"});
  }
  return {};
}

tl::expected<Slist, Error> header_lines(const std::vector<Header>& headers, const std::vector<std::string>& extra) {
  Slist list;
  for (const auto& h : headers) {
    // libcurl reads "Name:" with nothing after it as a request to drop that header, hence the
    // semicolon form for empty values.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!slist_append(list, line.c_str())) return tl::unexpected(Error{ErrorKind::client, "out of memory"});
  }
  for (const auto& line : extra) {
    if (!slist_append(list, line.c_str())) return tl::unexpected(Error{ErrorKind::client, "out of memory"});
  }
  return list;
}

std::vector<std::string> suppressed_default_headers(const Request& request, bool streamed_body) {
  std::vector<std::string> lines;
  const bool posted = request.method == "POST";
  if (posted || streamed_body || request.body) lines.push_back("Expect:");
  const bool nothing_to_send = !streamed_body && (!request.body || request.body->empty());
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const Header& h) { return equals_ignoring_case(h.name, "content-type"); });
  if (posted && nothing_to_send && !typed) lines.push_back("Content-Type:");
  return lines;
}

bool set_common_options(CURL* easy, const std::string& url_text, char* error_buffer,
                        const std::optional<std::string>& ca_pem, const Slist& connect_to) {
  // The chain stops at the first option libcurl refuses, and the caller gets false. Numeric
  // options are passed as long because curl_easy_setopt is variadic and reads them as that type.
  // libcurl copies the URL string but not the connect-to list.
  bool ok = set(easy, CURLOPT_URL, url_text.c_str()) && set(easy, CURLOPT_PROTOCOLS_STR, "https") &&
            set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_NOSIGNAL, 1L) &&
            set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(easy, CURLOPT_ERRORBUFFER, error_buffer);
  if (ok && connect_to) ok = set(easy, CURLOPT_CONNECT_TO, connect_to.get());
  if (ok && ca_pem) {
    // CURL_BLOB_COPY makes libcurl take its own copy, so ca_pem need not outlive the call.
    curl_blob blob{const_cast<char*>(ca_pem->data()), ca_pem->size(), CURL_BLOB_COPY};
    ok = set(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  return ok;
}

Error curl_failure(CURLcode code, const char* error_buffer, std::string_view url_text) {
  // The buffer usually says more than the generic text for the code, but it can be empty when
  // libcurl had nothing to add.
  std::string detail = error_buffer && error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return Error{kind_of(code), without(std::move(detail), url_text)};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal with three iterators trusts the second range to be
  // long enough. Only ASCII letters are folded, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<Header> parse_header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.starts_with("HTTP/")) return std::nullopt;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return Header{std::string(line.substr(0, colon)), std::string(value)};
}

}  // namespace tovi::net

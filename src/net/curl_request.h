#pragma once

// What the blocking and the async client share about a libcurl request: checking the
// request before it is handed to libcurl, the header list, and naming a failure.

#include <curl/curl.h>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/blocking_client.h"
#include "net/curl_handle.h"

namespace tovi::net {

// Refuses what libcurl would send raw: a non-https URL (unless plain http is allowed), a header name or value with CR,
// LF or NUL (it would smuggle in headers of its own), a header name with ':' and a
// malformed method.
tl::expected<void, Error> check_request(const Request& request, bool allow_http = false);

// The request's headers as libcurl lines ("Name;" sends an empty value), followed by
// `extra` lines as they stand.
tl::expected<Slist, Error> header_lines(const std::vector<Header>& headers, const std::vector<std::string>& extra = {});

// The header lines that keep libcurl from adding headers of its own: "Expect:" on a request
// with a body (never wait for a 100 Continue) and "Content-Type:" on a POST with nothing to
// send (no form content type the peer never asked for). `streamed_body`: the body comes
// from a pipe instead of `request.body`.
std::vector<std::string> suppressed_default_headers(const Request& request, bool streamed_body = false);

// The settings every request of ours has: the URL, https only, redirects returned, no
// signals, the error buffer, the trusted roots and the connect-to entries. `connect_to`
// and `error_buffer` must outlive the handle.
bool set_common_options(CURL* easy, const std::string& url_text, char* error_buffer,
                        const std::optional<std::string>& ca_pem, const Slist& connect_to);

// The failure of a transfer that ended with `code`; `url_text` is scrubbed from the detail.
Error curl_failure(CURLcode code, const char* error_buffer, std::string_view url_text);

bool equals_ignoring_case(std::string_view a, std::string_view b);

// One "Name: value" header line as the header callback gets it; none for the status line,
// the blank line and folded or malformed lines.
std::optional<Header> parse_header_line(std::string_view line);

}  // namespace tovi::net

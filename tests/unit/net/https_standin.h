#pragma once

// A real HTTPS peer for unit tests: a test CA and server certificate made with openssl
// at test time, and the scripted python server of https_standin.py.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/child_process.h"
#include "net/blocking_client.h"
#include "support/temp_dir.h"

namespace tovi::test {

struct TestPki {
  TempDir dir{"tovi-test-pki"};
  std::string ca_pem;        // the CA that signed the server certificate
  std::string other_ca_pem;  // an unrelated CA: trusting only it makes the server untrusted
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Made once per process, in a fresh folder under the temp folder; the certificate names
// every host in `hosts`. Fails the current test (and gives nullptr) when openssl fails.
const TestPki* test_pki(const std::vector<std::string>& hosts);

class HttpsStandin {
 public:
  // Starts the server with the PKI's certificate; nullptr (and a test failure) when it
  // does not report its port within 10 s. `server` names the script under tests/unit/net:
  // https_standin.py, or raw_https_standin.py, which records how request bodies were framed.
  static std::unique_ptr<HttpsStandin> start(const TestPki& pki, std::string_view server = "https_standin.py");
  ~HttpsStandin();

  std::uint16_t port() const { return port_; }

  // Replaces the answers, read again by the server for every request.
  void script(const nlohmann::json& answers) const;
  // The requests received so far, oldest first.
  std::vector<nlohmann::json> requests() const;
  void clear_requests() const;

  // Client options that trust the test CA and send `host`:443 to this server, with the
  // given time-outs.
  net::ClientOptions client_options(std::string_view host, std::chrono::milliseconds reply_timeout,
                                    std::chrono::milliseconds body_timeout) const;

 private:
  HttpsStandin(const TestPki& pki, os::ChildProcess process, TempDir dir, std::uint16_t port);
  const TestPki& pki_;
  os::ChildProcess process_;
  TempDir dir_;  // removed after the server has ended
  std::uint16_t port_;
};

}  // namespace tovi::test

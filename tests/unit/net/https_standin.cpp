/*
 * Runs a Python HTTPS server as a child process for the tests and makes the certificates it needs
 * with the openssl command. start() launches the server and waits until it prints its port. From
 * then on the two sides talk through files in a temporary folder: script() replaces the answers,
 * and requests() reads back a log with one JSON object per line. client_options() gives a client
 * what it needs to trust the server and to reach it.
 */
#include "unit/net/https_standin.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovi::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The command goes through the shell, so the paths in it must not contain a single quote. Output
// is appended, so the log holds that of all the steps when one fails.
bool run(const std::string& command, const fs::path& log) {
  std::string line = command + " >>'" + log.string() + "' 2>&1";
  return std::system(line.c_str()) == 0;
}

// Writes <name>.key and <name>.pem into dir. -nodes leaves the key without a passphrase, so
// openssl does not stop to ask for one.
bool make_ca(const fs::path& dir, const std::string& name) {
  const fs::path log = dir / "openssl.log";
  return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
             " -subj '/CN=" + name + "' -keyout '" + (dir / (name + ".key")).string() + "' -out '" +
                 (dir / (name + ".pem")).string() +
                 "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
             log);
}

}  // namespace

const TestPki* test_pki(const std::vector<std::string>& hosts) {
  // Kept, with its folder, until the test program ends.
  static std::unique_ptr<TestPki> pki;
  // After the first success hosts is ignored and the same object is returned. A failure is not
  // kept, so the next call tries again. hosts must not be empty, as its first name becomes the
  // subject.
  if (pki) return pki.get();

  auto made = std::make_unique<TestPki>();
  const fs::path& dir = made->dir.path();
  const fs::path log = dir / "openssl.log";
  std::string san;
  // Two hosts a.test and b.test give "DNS:a.test,DNS:b.test".
  for (const auto& host : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + host;
  {
    // The enclosing block closes the stream, so the text is on disk before openssl reads it.
    std::ofstream ext(dir / "server.ext");
    ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
        << "subjectAltName=" << san << "\n";
  }
  made->cert = dir / "server.pem";
  made->key = dir / "server.key";
  // The order matters: signing needs the key and certificate of test-ca and the request made just
  // before. other-ca signs nothing; it serves as a CA that does not match the server.
  bool ok = make_ca(dir, "test-ca") && make_ca(dir, "other-ca") &&
            run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + hosts.front() +
                    "' -keyout '" + made->key.string() + "' -out '" + (dir / "server.csr").string() + "'",
                log) &&
            run("openssl x509 -req -days 2 -in '" + (dir / "server.csr").string() + "' -CA '" +
                    (dir / "test-ca.pem").string() + "' -CAkey '" + (dir / "test-ca.key").string() +
                    "' -CAcreateserial -extfile '" + (dir / "server.ext").string() + "' -out '" +
                    made->cert.string() + "'",
                log);
  if (!ok) {
    ADD_FAILURE() << "openssl could not make the test certificates: " << read_text(log);
    return nullptr;
  }
  made->ca_pem = read_text(dir / "test-ca.pem");
  made->other_ca_pem = read_text(dir / "other-ca.pem");
  pki = std::move(made);
  return pki.get();
}

std::unique_ptr<HttpsStandin> HttpsStandin::start(const TestPki& pki, std::string_view server) {
  TempDir dir("tovi-https-standin");
  {
    // Written before the server starts, so that a script exists from its first request on.
    std::ofstream(dir.path() / "script.json") << "{}";
  }
  os::ChildOptions options;
  options.program = TOVI_PYTHON3;
  options.args = {std::string(TOVI_SOURCE_DIR "/tests/unit/net/") + std::string(server),
                  "--cert", pki.cert.string(),
                  "--key", pki.key.string(),
                  "--script", (dir.path() / "script.json").string(),
                  "--log", (dir.path() / "requests.log").string()};
  // The second variable keeps Python from leaving compiled files in the source tree.
  options.env = {"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
  options.pipe_stdin = false;
  auto process = os::ChildProcess::spawn(options);
  if (!process) {
    ADD_FAILURE() << "python3 could not be started: " << process.error().message();
    return nullptr;
  }

  // Read "PORT <n>\n" within a bound, so a broken server fails the test instead of hanging it.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The line may come in pieces, so reads are joined until a newline. Each poll waits at most 100
  // ms, which keeps the deadline checked; an end of output stops the loop early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{process->stdout_pipe().get(), POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[64];
    auto n = process->read_stdout(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    line.append(buffer, *n);
  }
  if (!line.starts_with("PORT ")) {
    ADD_FAILURE() << "the HTTPS stand-in did not start: '" << line << "'";
    return nullptr;
  }
  // For "PORT 43121\n" the text from index 5 is "43121\n", and stoi stops at the newline.
  auto port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  return std::unique_ptr<HttpsStandin>(new HttpsStandin(pki, std::move(*process), std::move(dir), port));
}

HttpsStandin::HttpsStandin(const TestPki& pki, os::ChildProcess process, TempDir dir, std::uint16_t port)
    : pki_(pki), process_(std::move(process)), dir_(std::move(dir)), port_(port) {}

// Runs before the members are destroyed, so the server is killed and waited for, up to five
// seconds, while dir_ still exists.
HttpsStandin::~HttpsStandin() {
  (void)process_.kill();
  (void)process_.wait_for(std::chrono::seconds(5));
}

void HttpsStandin::script(const nlohmann::json& answers) const {
  // Through a rename, so the server never reads half a script.
  std::ofstream(dir_.path() / "script.json.new") << answers.dump();
  // The stream above is a temporary and closes at the end of its statement, so the file is
  // complete by now. Both names are in one folder, which lets the rename replace the old script in
  // one step.
  fs::rename(dir_.path() / "script.json.new", dir_.path() / "script.json");
}

// Entries come in the order of the log. Without a log file, as after clear_requests(), the result
// is empty; a line that is not valid JSON throws.
std::vector<nlohmann::json> HttpsStandin::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() / "requests.log");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

void HttpsStandin::clear_requests() const {
  std::error_code ec;
  // A log that does not exist yet is no error, and with ec given remove does not throw.
  fs::remove(dir_.path() / "requests.log", ec);
}

net::ClientOptions HttpsStandin::client_options(std::string_view host, std::chrono::milliseconds reply_timeout,
                                                std::chrono::milliseconds body_timeout) const {
  net::ClientOptions options;
  options.reply_timeout = reply_timeout;
  options.body_timeout = body_timeout;
  options.ca_pem = pki_.ca_pem;
  // In libcurl's form of host, port, target host and target port. Only the address changes: the
  // Host header and the certificate check keep the name from the URL.
  options.connect_to = {std::string(host) + ":443:127.0.0.1:" + std::to_string(port_)};
  return options;
}

}  // namespace tovi::test

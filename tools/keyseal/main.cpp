// tovi-keyseal seal|unseal
//
// seal:   reads a secret on standard input, prints the base64 text of its sealed box.
// unseal: reads such a text on standard input, prints the secret.
// Exit 0 on success; otherwise 1 (2 for a wrong command line) with one line on standard
// error that holds no secret bytes. Secrets never appear on a command line.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <sodium.h>
#include <unistd.h>

#include "keyseal/master_key.h"
#include "keyseal/sealed_box.h"
#include "keyseal/secret_bytes.h"

namespace {

using tovi::keyseal::SecretBytes;

int fail(std::string_view reason) {
  std::string line = "tovi-keyseal: " + std::string(reason) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

bool read_all(int fd, SecretBytes& into) {
  std::uint8_t chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    into.append({chunk, static_cast<std::size_t>(n)});
  }
  sodium_memzero(chunk, sizeof chunk);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int seal(const SecretBytes& input) {
  auto key = tovi::keyseal::master_key(tovi::keyseal::WhenMissing::create);
  if (!key) return fail(key.error());
  std::string text = tovi::keyseal::seal(input.bytes(), *key) + "\n";
  if (!write_all(STDOUT_FILENO, text)) return fail("could not write the sealed text");
  return 0;
}

int unseal(const SecretBytes& input) {
  // The box's form is checked before the keyring is asked for anything.
  auto box = tovi::keyseal::parse_box(input.text());
  if (!box) return fail(box.error());
  auto key = tovi::keyseal::master_key(tovi::keyseal::WhenMissing::fail);
  if (!key) return fail(key.error());
  auto plain = tovi::keyseal::open_box(*box, *key);
  if (!plain) return fail(plain.error());
  if (!write_all(STDOUT_FILENO, plain->text())) return fail("could not write the secret");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc == 2 ? argv[1] : "";
  if (command != "seal" && command != "unseal") {
    fail("usage: tovi-keyseal seal|unseal (the data on standard input)");
    return 2;
  }
  if (!tovi::keyseal::init_sodium()) return fail("libsodium could not start");
  SecretBytes input;
  if (!read_all(STDIN_FILENO, input)) return fail("could not read standard input");
  return command == "seal" ? seal(input) : unseal(input);
}

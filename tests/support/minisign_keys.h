#pragma once

// Keys and signatures made by the real minisign program, for the verifier's and the
// update check's tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/required_program.h"
#include "support/temp_dir.h"

namespace tovi::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One key pair without a password, in a folder of its own.
class MinisignKey {
 public:
  explicit MinisignKey(std::string_view name) : dir_("tovi-minisign") {
    require_program("minisign", TOVI_MINISIGN);
    pub_ = dir_.path() / (std::string(name) + ".pub");
    key_ = dir_.path() / (std::string(name) + ".key");
    run("-G -W -f -p " + quoted(pub_) + " -s " + quoted(key_));
  }
  std::string public_key_file() const { return read_text(pub_); }

  // The .minisig text of `data`; legacy (-l) signs the data itself instead of its hash.
  std::string sign(std::string_view data, bool legacy = false, std::string_view trusted_comment = "") const {
    auto file = dir_.path() / "data";
    auto sig = dir_.path() / "data.minisig";
    write_text(file, data);
    std::string args = std::string("-S") + (legacy ? " -l" : "") + " -s " + quoted(key_) + " -m " + quoted(file) +
                       " -x " + quoted(sig);
    if (!trusted_comment.empty()) args += " -t " + quoted(std::string(trusted_comment));
    run(args);
    return read_text(sig);
  }

  const std::filesystem::path& pub_path() const { return pub_; }
  const std::filesystem::path& key_path() const { return key_; }

 private:
  static std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static void run(const std::string& args) {
    std::string command = std::string(TOVI_MINISIGN) + " " + args + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  TempDir dir_;
  std::filesystem::path pub_;
  std::filesystem::path key_;
};

}  // namespace tovi::test

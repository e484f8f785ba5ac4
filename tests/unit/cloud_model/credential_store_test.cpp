// The credential store with stand-in sealers: the cache, the folder checks, the files
// and every failure road of the helper process.

#include "cloud_model/credential_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "logging/utf8.h"
#include "support/temp_dir.h"
#include "unit/cloud_model/sealer_standins.h"

namespace tovi::cloud_model {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::sealer_calls;
using test::TempDir;
using test::write_sealer;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Whether a child of this process has ended and was never reaped. WNOWAIT leaves it
// waitable, so asking changes nothing.
bool an_unreaped_child() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir{"tovi-credential-store"};
  fs::path sealer = write_sealer(dir.path(), test::reversible_sealer);
  fs::path key_folder = dir.path() / "app" / "model-keys" / "k1";
  fs::path file = key_folder / ".secrets" / "OPENAI_API_KEY.dpapi";
};

// Each row runs on the store and cache left by the rows before it.
TEST_F(StoreTest, TheCacheServesWhatWasReadOrWrittenAndAFailedNewValueDropsIt) {
  CredentialStore store(sealer);
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string calls_after;  // the stand-in's whole record so far
  };
  ino_t first_inode = 0;
  const std::vector<Step> steps = {
      {"a first write seals once and stores the trimmed output",
       [&] {
         ASSERT_TRUE(store.write_credential(key_folder, "OPENAI_API_KEY", "sk-one"));
         EXPECT_EQ(read_text(file), "fake:c2stb25l");
         first_inode = inode_of(file);
       },
       "seal\n"},
      {"the same value again seals nothing and leaves the file alone",
       [&] {
         ASSERT_TRUE(store.write_credential(key_folder, "OPENAI_API_KEY", "sk-one"));
         EXPECT_EQ(inode_of(file), first_inode);
       },
       "seal\n"},
      {"a read after the write runs no process, even with the file gone",
       [&] {
         fs::remove(file);
         EXPECT_EQ(store.read_credential(key_folder, "OPENAI_API_KEY").value(), "sk-one");
       },
       "seal\n"},
      {"a new value is sealed and replaces the file",
       [&] {
         ASSERT_TRUE(store.write_credential(key_folder, "OPENAI_API_KEY", "sk-two"));
         EXPECT_EQ(read_text(file), "fake:c2stdHdv");
       },
       "seal\nseal\n"},
      {"a new value whose sealing fails drops the entry and keeps the file",
       [&] {
         auto failed = store.write_credential(key_folder, "OPENAI_API_KEY", "refuse");
         ASSERT_FALSE(failed);
         EXPECT_EQ(failed.error().message, credential_save_message);
         EXPECT_EQ(failed.error().detail, "sealing refused\n");
         EXPECT_EQ(read_text(file), "fake:c2stdHdv");
       },
       "seal\nseal\nseal\n"},
      {"so the next read unseals the old file again, and caches it",
       [&] {
         EXPECT_EQ(store.read_credential(key_folder, "OPENAI_API_KEY").value(), "sk-two");
         EXPECT_EQ(store.read_credential(key_folder, "OPENAI_API_KEY").value(), "sk-two");
       },
       "seal\nseal\nseal\nunseal\n"},
      {"another name in the same folder is its own entry",
       [&] { EXPECT_EQ(store.read_credential(key_folder, "ANTHROPIC_API_KEY").value(), std::nullopt); },
       "seal\nseal\nseal\nunseal\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(sealer_calls(sealer), step.calls_after);
  }
}

TEST_F(StoreTest, WrittenFilesAndCreatedFoldersAreOwnerOnlyAndHoldNoTempFiles) {
  CredentialStore store(sealer);
  ASSERT_TRUE(store.write_credential(key_folder, "OPENAI_API_KEY", "sk-one"));
  ASSERT_TRUE(store.write_credential(key_folder, "OPENAI_API_KEY", "sk-two"));
  EXPECT_EQ(mode_of(file), 0600u);
  for (const fs::path& folder : {key_folder / ".secrets", key_folder, key_folder.parent_path()})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(key_folder / ".secrets")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"OPENAI_API_KEY.dpapi"});
}

TEST_F(StoreTest, ANeverWrittenCredentialIsNoneCreatesItsFolderAndIsLookedForAgain) {
  CredentialStore store(sealer);
  EXPECT_EQ(store.read_credential(key_folder, "OPENAI_API_KEY").value(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(key_folder / ".secrets"));
  EXPECT_EQ(mode_of(key_folder / ".secrets"), 0700u);
  // Written by another run meanwhile (with white space around it): found now.
  write_file(file, "\n\n  fake:c2stbGF0ZXI= \r\n");
  EXPECT_EQ(store.read_credential(key_folder, "OPENAI_API_KEY").value(), "sk-later");
  EXPECT_EQ(sealer_calls(sealer), "unseal\n");
}

TEST_F(StoreTest, WhiteSpaceAroundAValueIsCachedAsGivenAndTrimmedWhenReadFromTheFile) {
  const std::string padded = " \t sk-padded \n";
  CredentialStore writer(sealer);
  ASSERT_TRUE(writer.write_credential(key_folder, "OPENAI_API_KEY", padded));
  EXPECT_EQ(writer.read_credential(key_folder, "OPENAI_API_KEY").value(), padded);
  CredentialStore later_run(sealer);
  EXPECT_EQ(later_run.read_credential(key_folder, "OPENAI_API_KEY").value(), "sk-padded");
}

TEST_F(StoreTest, UnreadableOrUnsealableFilesFailAndCacheNothing) {
  struct Case {
    const char* what;
    std::string content;
    std::string message;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", "fake:\xff\xfe", std::string(credential_read_message),
       file.string() + ": stream did not contain valid UTF-8"},
      {"damaged base64", "fake:@@@", std::string(credential_save_message), "base64: invalid input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CredentialStore store(sealer);
    fs::create_directories(file.parent_path());
    write_file(file, c.content);
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing cached: the second read fails the same way
      auto read = store.read_credential(key_folder, "OPENAI_API_KEY");
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.message);
      EXPECT_EQ(read.error().detail, c.detail);
    }
  }
}

TEST_F(StoreTest, ASecretsEntryThatIsNoPlainFolderFailsReadsAndWritesAndNothingGoesThroughIt) {
  fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(elsewhere, p); }},
      {"a link to nothing", [&](const fs::path& p) { fs::create_symlink(dir.path() / "missing", p); }},
      {"a regular file", [&](const fs::path& p) { write_file(p, "x"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder = dir.path() / ("key" + std::to_string(++n));
    fs::create_directories(folder);
    c.make(folder / ".secrets");
    CredentialStore store(sealer);
    auto write = store.write_credential(folder, "OPENAI_API_KEY", "sk-x");
    auto read = store.read_credential(folder, "OPENAI_API_KEY");
    for (const auto* error : {&write.error(), &read.error()}) {
      EXPECT_EQ(error->message, credential_dir_message);
      EXPECT_EQ(error->detail, (folder / ".secrets").string() + ": " + std::string(not_plain_directory_text));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  }
}

TEST_F(StoreTest, AFailedSealCreatesNoFolderAndAKeyFolderUnderAFileCannotBeMade) {
  CredentialStore store(sealer);
  ASSERT_FALSE(store.write_credential(key_folder, "OPENAI_API_KEY", "refuse"));
  EXPECT_FALSE(fs::exists(key_folder));

  write_file(dir.path() / "plain-file", "x");
  fs::path under_file = dir.path() / "plain-file" / "k";
  auto read = store.read_credential(under_file, "OPENAI_API_KEY");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, credential_dir_message);
  EXPECT_EQ(read.error().detail, (under_file / ".secrets").string() + ": Not a directory");
}

TEST_F(StoreTest, APoisonedCacheGivesTheCacheMessageForGood) {
  CredentialStore store(sealer);
  ASSERT_TRUE(store.write_credential(key_folder, "OPENAI_API_KEY", "sk-one"));
  store.poison_for_test();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto read = store.read_credential(key_folder, "OPENAI_API_KEY");
    auto write = store.write_credential(key_folder, "OPENAI_API_KEY", "sk-one");
    for (const auto* error : {&read.error(), &write.error()}) {
      EXPECT_EQ(error->message, cache_unavailable_message);
      EXPECT_EQ(error->detail, std::nullopt);
    }
  }
  EXPECT_EQ(sealer_calls(sealer), "seal\n");
}

// A helper run holds the one lock: a read of another credential, which would need no
// process at all, waits until the running seal has ended.
TEST_F(StoreTest, AllOperationsWaitForTheRunningOne) {
  fs::path hanging = write_sealer(dir.path(), R"(while [ ! -e "$(dirname "$0")/release" ]; do sleep 0.01; done
echo sealed
)");
  CredentialStore store(hanging);
  std::atomic<bool> write_done{false}, read_done{false};
  std::thread writer([&] {
    EXPECT_TRUE(store.write_credential(key_folder, "OPENAI_API_KEY", "sk-one"));
    write_done = true;
  });
  while (sealer_calls(hanging).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread reader([&] {
    EXPECT_EQ(store.read_credential(dir.path() / "other", "OPENAI_API_KEY").value(), std::nullopt);
    read_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(read_done.load());
  EXPECT_FALSE(write_done.load());
  write_file(dir.path() / "release", "");
  writer.join();
  reader.join();
  EXPECT_TRUE(read_done.load());
  EXPECT_EQ(read_text(file), "sealed");
}

// --- run_dpapi ------------------------------------------------------------------------

class RunDpapiTest : public ::testing::Test {
 protected:
  TempDir dir{"tovi-run-dpapi"};
  fs::path with(std::string_view body) { return write_sealer(dir.path(), body); }
};

TEST_F(RunDpapiTest, OutcomesOfTheChildBecomeTheResultOrTheSaveFailure) {
  struct Case {
    const char* what;
    std::string body;
    std::string input;
    std::optional<std::string> output;  // none: the save failure with `detail`
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"the output is returned untrimmed", "cat >/dev/null; printf '  out \\n\\n'", "x", "  out \n\n", {}},
      {"the input arrives whole", "cat", std::string("a\0b\n", 4), std::string("a\0b\n", 4), {}},
      {"the command is the one argument", "printf '%s|%s' \"$1\" \"$#\"", "", "seal|1", {}},
      {"ill-formed output is replaced", "printf 'a\\377b'", "", "a\xEF\xBF\xBD" "b", {}},
      {"a failure's standard error is the whole detail", "echo ' keyring locked ' >&2; exit 3", "", {},
       " keyring locked \n"},
      {"standard error of white space alone is no detail", "printf ' \\n\\t' >&2; exit 1", "", {}, {}},
      {"a signal is a failure too", "kill -9 $$", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = run_dpapi(with(c.body), SealerCommand::seal, c.input);
    if (c.output) {
      ASSERT_TRUE(result) << result.error().detail.value_or("");
      EXPECT_EQ(*result, *c.output);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, credential_save_message);
      EXPECT_EQ(result.error().detail, c.detail);
    }
  }
}

TEST_F(RunDpapiTest, AHelperThatCannotStartGivesTheSystemsText) {
  auto missing = run_dpapi(dir.path() / "no-such-helper", SealerCommand::unseal, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, credential_save_message);
  EXPECT_EQ(missing.error().detail, "No such file or directory");
  // A relative name is never looked up in PATH.
  auto relative = run_dpapi("sh", SealerCommand::unseal, "x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().detail, "Invalid argument");
}

// A megabyte to a helper that ends without reading it: the write fails with EPIPE (the
// test process keeps SIGPIPE's default action, which would end it), and the child is
// reaped before the failure returns.
TEST_F(RunDpapiTest, AHelperThatExitsWithoutReadingFailsTheWriteAndIsReaped) {
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  const std::string megabyte(1 << 20, 's');
  for (const char* body : {"exit 0", "exec 0<&-; sleep 0.2; exit 0"}) {
    SCOPED_TRACE(body);
    auto result = run_dpapi(with(body), SealerCommand::seal, megabyte);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, credential_save_message);
    EXPECT_EQ(result.error().detail, "DPAPI stdin write failed: Broken pipe");
    EXPECT_FALSE(an_unreaped_child());
  }
  std::signal(SIGPIPE, previous);
}

// Large output on both pipes while a large input is still being written: nothing stalls.
TEST_F(RunDpapiTest, BothOutputsAreReadWhileTheInputIsWritten) {
  const std::string input(1 << 20, 'i');
  auto result = run_dpapi(with("head -c 300000 /dev/zero | tr '\\0' e >&2; cat; exit 0"), SealerCommand::seal, input);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, input);
}

// Unicode white space, as the helper's output is trimmed with it.
TEST(UnicodeSpaceTest, TrimmingRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\n\v\f\rkey\r\n", "key"},
      {"\u3000\u00a0key\u2028\u205f", "key"},
      {"\xc2\x85key\u1680", "key"},                // NEL and OGHAM SPACE MARK
      {"\u200bkey\ufeff", "\u200bkey\ufeff"},  // zero-width space and BOM are not white space
      {"k e\u2003y", "k e\u2003y"},
      {"\xffkey \xe2\x80", "\xffkey \xe2\x80"},  // ill-formed bytes are kept
      {" \u2009 ", ""},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(logging::trim_white_space(text), trimmed) << text;
  }
}

}  // namespace
}  // namespace tovi::cloud_model

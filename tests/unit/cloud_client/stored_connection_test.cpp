#include <gtest/gtest.h>
#include <sys/resource.h>
#include <tovi/build_config.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cloud_client/stored_connection.h"
#include "support/temp_dir.h"

using namespace tovi::cloud_client;
namespace fs = std::filesystem;

namespace {

const std::string app_url(tovi::build::cloud_app_url);
// Sixteen bytes that include both ends of the range, 0 and 255. The text form below must list the
// same numbers in the same order, because records parsed from it are compared with this array.
const Profile profile{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
const std::string profile_text = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,255]";

// The origin and id go in without escaping, so a case can place an escape sequence or invalid
// bytes directly in the JSON. Member order and the absence of spaces follow the writer's output
// and must change together with it.
std::string object_with(const std::string& origin, const std::string& id, const std::string& prof = profile_text) {
  return R"({"origin":")" + origin + R"(","deploymentId":")" + id + R"(","profile":)" + prof + "}";
}

// Bytes below 16 keep their leading zero (15 gives 0f), so the length is twice the byte count. The
// "into" form appends to what the string already holds, and empty input leaves it alone.
TEST(HexLower, TwoLowercaseDigitsPerByte) {
  const std::vector<std::uint8_t> bytes{0, 15, 16, 255};
  EXPECT_EQ(hex_lower(bytes), "000f10ff");
  EXPECT_EQ(hex_lower({}), "");
  std::string text = "v3.";
  hex_lower_into(bytes, text);
  EXPECT_EQ(text, "v3.000f10ff");
  hex_lower_into({}, text);
  EXPECT_EQ(text, "v3.000f10ff");
  EXPECT_EQ(hex_lower(profile).size(), 32u);
}

TEST(SerializeStoredConnection, CompactByteExactForm) {
  StoredConnection record{app_url, "dep-1", profile};
  EXPECT_EQ(serialize_stored_connection(record), object_with(app_url, "dep-1"));

  struct Case {
    std::string id;
    std::string written;
  };
  // The explicit length of 3 keeps the NUL byte in the third row; without it the string would end
  // before that byte. Control characters without a short JSON escape are written as four lowercase
  // hex digits.
  const std::vector<Case> cases = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x01\x1f\x00", 3), R"(\u0001\u001f\u0000)"},
      {"\x7f/é部署", "\x7f/é部署"},  // DEL, "/" and non-ASCII stay raw
  };
  for (const auto& c : cases) {
    record.deployment_id = c.id;
    auto written = serialize_stored_connection(record);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, object_with(app_url, c.written));
    auto back = parse_stored_connection(*written);
    ASSERT_TRUE(back) << *written;
    EXPECT_EQ(back->deployment_id, c.id);  // read back unchanged
  }
  record.deployment_id = "\xff\xfe";  // not UTF-8: nothing to write
  EXPECT_FALSE(serialize_stored_connection(record));
}

TEST(ParseStoredConnection, AcceptedForms) {
  const StoredConnection expected{app_url, "dep-1", profile};
  const std::vector<std::string> accepted = {
      object_with(app_url, "dep-1"),
      " \t\r\n" + object_with(app_url, "dep-1") + " \n\r\t\n",
      R"({ "profile" : )" + profile_text + R"( , "deploymentId" : "dep-1" , "origin" : ")" + app_url + R"(" })",
      R"([")" + app_url + R"(","dep-1",)" + profile_text + "]",
      R"({"note":{"a":[1,2,{"b":null}],"c":true},"origin":")" + app_url +
          R"(","x":-1.5e3,"deploymentId":"dep-1","y":[[[[[]]]]],"profile":)" + profile_text + "}",
      R"({"origin":"\u0068ttps://)" + std::string(tovi::build::cloud_host) + R"(/tovi-bot/bot","deploymentId":"dep-1","profil\u0065":)" +
          profile_text + "}",
  };
  for (const auto& text : accepted) {
    auto record = parse_stored_connection(text);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(*record, expected) << text;
  }
  // Extra members vanish at the next write; any string content is accepted.
  EXPECT_EQ(serialize_stored_connection(*parse_stored_connection(accepted[4])), object_with(app_url, "dep-1"));
  // Parsing judges only the form. Whether the origin is the configured one is decided when the
  // file is loaded.
  EXPECT_TRUE(parse_stored_connection(object_with("", "")));
  // Skipped values may nest far deeper than any recursive reader would survive.
  std::string deep = R"({"deep":)" + std::string(100000, '[') + std::string(100000, ']') + "," +
                     object_with(app_url, "dep-1").substr(1);
  // The substr(1) above drops the record's own opening brace, so the deep member and the real ones
  // form a single object.
  EXPECT_TRUE(parse_stored_connection(deep));
}

// An error anywhere rejects the whole text, even inside a member that would be skipped. The
// profile needs exactly 16 plain integer tokens from 0 to 255, so -0, 1.0 and 1e0 fail although
// their values would fit.
TEST(ParseStoredConnection, RejectedForms) {
  const std::string ok = object_with(app_url, "dep-1");
  // The form feed row matters because C's isspace accepts that character while JSON whitespace is
  // only space, tab, line feed and carriage return.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"empty file", ""},
      {"whitespace only", " \n"},
      {"byte-order mark", "\xEF\xBB\xBF" + ok},
      {"text after the value", ok + "x"},
      {"second value", ok + "{}"},
      {"form feed after the value", ok + "\f"},
      {"truncated", ok.substr(0, ok.size() - 1)},
      {"origin twice", R"({"origin":"a","origin":"a","deploymentId":"d","profile":)" + profile_text + "}"},
      {"profile twice", R"({"origin":"a","deploymentId":"d","profile":)" + profile_text + R"(,"profile":)" + profile_text + "}"},
      {"missing origin", R"({"deploymentId":"d","profile":)" + profile_text + "}"},
      {"name in other case", R"({"Origin":"a","deploymentId":"d","profile":)" + profile_text + "}"},
      {"origin a number", R"({"origin":1,"deploymentId":"d","profile":)" + profile_text + "}"},
      {"deploymentId null", R"({"origin":"a","deploymentId":null,"profile":)" + profile_text + "}"},
      {"15 integers", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]")},
      {"17 integers", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]")},
      {"256", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,256]")},
      {"-1", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,-1]")},
      {"-0", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,-0]")},
      {"1.0", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,1.0]")},
      {"1e0", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,1e0]")},
      {"string element", object_with("a", "d", R"([0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,"1"])")},
      {"nested array", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,[1]]")},
      {"huge integer", object_with("a", "d", "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,99999999999999999999]")},
      {"profile an object", object_with("a", "d", "{}")},
      {"array of two", R"(["a","d"])"},
      {"array of four", R"(["a","d",)" + profile_text + ",1]"},
      {"array in other order", R"([)" + profile_text + R"(,"a","d"])"},
      {"top-level string", R"("x")"},
      {"unpaired surrogate", object_with(R"(\ud800)", "d")},
      {"raw invalid UTF-8", object_with("\xc3\x28", "d")},
      {"raw control character", object_with("a\tb", "d")},
      {"skipped value invalid", R"({"x":[1,],"origin":"a","deploymentId":"d","profile":)" + profile_text + "}"},
  };
  for (const auto& [what, text] : rejected) EXPECT_FALSE(parse_stored_connection(text)) << what;
}

// With no earlier record the given profile is adopted, and this does not count as a change.
TEST(NextStoredConnection, KeepsTheProfileUnlessTheDeploymentChanged) {
  auto first = next_stored_connection(std::nullopt, "dep-1", profile);
  EXPECT_FALSE(first.changed);
  EXPECT_EQ(first.record, (StoredConnection{app_url, "dep-1", profile}));

  auto same = next_stored_connection(first.record, "dep-1", profile);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.record, first.record);

  // Ids compare exactly, so other letter case or a trailing space means another deployment. In the
  // last pair the id is the same and only the origin differs, by one slash, which is enough.
  for (const auto& [current, id] : std::vector<std::pair<StoredConnection, std::string>>{
           {{app_url, "dep-1", profile}, "dep-2"},
           {{app_url, "dep-1", profile}, "DEP-1"},
           {{app_url, "dep-1", profile}, "dep-1 "},
           {{app_url + "/", "dep-1", profile}, "dep-1"},  // recorded for another URL
       }) {
    auto next = next_stored_connection(current, id, profile);
    EXPECT_TRUE(next.changed) << current.origin << " " << id;
    EXPECT_EQ(next.record.origin, app_url);
    EXPECT_EQ(next.record.deployment_id, id);
    // The current record and the argument hold the same profile, so this one check shows that
    // neither was carried over to the new deployment.
    EXPECT_NE(next.record.profile, profile);
  }
}

// Reads and writes the file directly, without the code under test, so a test can plant damaged
// content and see the exact bytes a save left. The data folder lies two levels below the root, so
// a first save has to create both levels.
class StoredConnectionFile : public ::testing::Test {
 protected:
  void write(const std::string& bytes) {
    fs::create_directories(data_dir_);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(data_dir_ / "cloud-deployment.json", std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string.
  std::string read() const {
    std::ifstream in(data_dir_ / "cloud-deployment.json", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  tovi::framework::Result<fs::path> dir() const { return data_dir_; }

  // The order of these three members matters: they are initialised as declared, and each path is
  // built from the member before it.
  tovi::test::TempDir temp_{"tovi-stored"};
  const fs::path root_ = temp_.path();
  const fs::path data_dir_ = root_ / "data" / "app";
};

TEST_F(StoredConnectionFile, UnresolvedFolderGivesTheStateMessage) {
  const tovi::framework::Result<fs::path> unresolved =
      tovi::framework::fail(tovi::framework::ErrorCode::failed, "no HOME");
  EXPECT_EQ(deployment_file_path(unresolved).error().message, "无法读取客户端连接状态。");
  EXPECT_EQ(load_stored_connection(unresolved).error().message, "无法读取客户端连接状态。");
  EXPECT_EQ(save_stored_connection(unresolved, {app_url, "d", profile}).error(), SaveFailure::path_unavailable);
  EXPECT_EQ(*deployment_file_path(dir()), data_dir_ / "cloud-deployment.json");
}

TEST_F(StoredConnectionFile, SaveCreatesFoldersAndWritesTheExactBytes) {
  StoredConnection record{app_url, "dép\"1", profile};
  ASSERT_TRUE(save_stored_connection(dir(), record));
  EXPECT_EQ(read(), *serialize_stored_connection(record));
  // The outer result tells whether the state could be looked up, the inner optional whether a
  // usable record was there.
  EXPECT_EQ(**load_stored_connection(dir()), record);

  // Rewritten in place of the old file; no temporary file is left beside it.
  record.deployment_id = "d";
  ASSERT_TRUE(save_stored_connection(dir(), record));
  EXPECT_EQ(read(), object_with(app_url, "d"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

// The old file can survive a write that stops half-way only if the new bytes go to another file
// first and take its place once complete.
TEST_F(StoredConnectionFile, FailedWriteKeepsTheOldFileWhole) {
  ASSERT_TRUE(save_stored_connection(dir(), {app_url, "old", profile}));
  const std::string before = read();

  // A file-size limit makes the write itself fail part-way, for root as for anyone.
  rlimit saved_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
  // the write call returns an error that the save can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved_limit;
  // The profile text alone is longer than 20 bytes, so the record cannot fit. Only the soft limit
  // is lowered; with the hard limit unchanged, an unprivileged process may raise it again.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is only stored here and asserted later: a failing ASSERT leaves the test at once,
  // and the limit and handler would then stay changed for later tests in this process.
  auto saved = save_stored_connection(dir(), {app_url, "new", profile});
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), SaveFailure::storage);
  EXPECT_EQ(read(), before);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_dir_)) ++entries;
  EXPECT_EQ(entries, 1);  // the partial temporary file is gone
}

// A regular file takes the place of the last folder, so creating it fails whatever the user's
// permissions are.
TEST_F(StoredConnectionFile, SaveFailsWhenTheFolderCannotBeMade) {
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "app") << "a file where the folder belongs";
  EXPECT_EQ(save_stored_connection(dir(), {app_url, "d", profile}).error(), SaveFailure::storage);
}

// A missing file, damaged text and a record for another origin all count as success with no
// record; only an unresolved folder is an error.
TEST_F(StoredConnectionFile, LoadDropsMissingDamagedAndForeignRecords) {
  EXPECT_FALSE(*load_stored_connection(dir()));  // no file, no folder

  const std::string host(tovi::build::cloud_host);
  // The origin is compared as text, not as a parsed URL. Port 443 is the https default and names
  // the same server, yet that row is dropped, as is the one with a mere trailing slash.
  const std::vector<std::string> dropped = {
      "",
      "{",
      object_with(app_url + "/", "d"),
      object_with("https://" + host + ":443/tovi-bot/bot", "d"),
      object_with("https://" + host + "/Tovi-Bot/bot", "d"),
      object_with("https://other.example/tovi-bot/bot", "d"),
  };
  for (const auto& text : dropped) {
    write(text);
    auto loaded = load_stored_connection(dir());
    ASSERT_TRUE(loaded) << text;
    EXPECT_FALSE(*loaded) << text;
    EXPECT_EQ(read(), text);  // left as it was
  }

  // A good record planted the same way does load, so the rows above were dropped for their content
  // and not for how they were written.
  write(object_with(app_url, "d"));
  auto loaded = load_stored_connection(dir());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->profile, profile);
}

TEST_F(StoredConnectionFile, UnreadableFileIsNoRecord) {
  fs::create_directories(data_dir_ / "cloud-deployment.json");  // a folder: cannot be read as a file
  auto loaded = load_stored_connection(dir());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

}  // namespace

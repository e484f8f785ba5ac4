/*
 * Stores window sizes by label in a JSON file and checks what comes back, using a fresh temporary
 * folder for each test. A size goes in through remember(), reaches the disk with save() and is
 * read by load() in another store, so the file is the sole link between the two. Further tests
 * hand load() damaged files, give remember() impossible sizes and point save() at a folder that
 * cannot be made. Since load() discards what the store held, it has to come before any remember()
 * whose size should last.
 */
#include "framework/window/window_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace tovi::framework {
namespace {

namespace fs = std::filesystem;

class WindowState : public ::testing::Test {
 protected:
  // The folder is made first because ofstream does not create one and would fail without a word.
  // The stream is a temporary, so the text is flushed and closed by the end of the statement, and
  // each call replaces the previous content.
  void write(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }

  // Members are initialised in the order they are declared, and each path here is built from the
  // one above it. The "data" folder is not created, so in the first test save() has to make it.
  test::TempDir temp_{"window-state"};
  const fs::path dir_ = temp_.path();
  const fs::path file_ = dir_ / "data" / std::string(WindowStateStore::default_file_name);
};

TEST_F(WindowState, SizesSurviveSaveAndLoadInANewStore) {
  {
    WindowStateStore store(file_);
    store.load();  // no file yet: nothing remembered
    EXPECT_FALSE(store.size_for("main"));
    store.remember("main", {1300, 800});
    store.remember("business-login", {640, 700});
    store.remember("main", {1400, 900});  // the last size counts
    ASSERT_TRUE(store.save());
  }
  WindowStateStore again(file_);
  again.load();
  EXPECT_EQ(again.size_for("main"), (WindowSize{1400, 900}));
  EXPECT_EQ(again.size_for("business-login"), (WindowSize{640, 700}));
  EXPECT_FALSE(again.size_for("Main"));  // labels are used as they are
  EXPECT_FALSE(again.size_for("mai"));
}

TEST_F(WindowState, CorruptContentIsIgnoredEntryByEntry) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<WindowSize> main;
  };
  // A side must be a whole, positive number of plausible size: "800" as text and 800.5 are not
  // converted, and 99999999999 is beyond a 32-bit int. The binary row passes its length 3, since a
  // plain C string would end at the leading NUL and repeat the empty-file row.
  const Case cases[] = {
      {"not JSON", "{\"windows\": {\"main\": {\"width\": 10", std::nullopt},
      {"empty file", "", std::nullopt},
      {"binary", std::string("\0\xff\xfe", 3), std::nullopt},
      {"an array", "[1,2]", std::nullopt},
      {"windows not an object", R"({"windows": 5})", std::nullopt},
      {"entry not an object", R"({"windows": {"main": [800, 600]}})", std::nullopt},
      {"text sizes", R"({"windows": {"main": {"width": "800", "height": 600}}})", std::nullopt},
      {"fractional", R"({"windows": {"main": {"width": 800.5, "height": 600}}})", std::nullopt},
      {"zero", R"({"windows": {"main": {"width": 0, "height": 600}}})", std::nullopt},
      {"negative", R"({"windows": {"main": {"width": -800, "height": 600}}})", std::nullopt},
      {"absurd", R"({"windows": {"main": {"width": 99999999999, "height": 600}}})", std::nullopt},
      {"missing height", R"({"windows": {"main": {"width": 800}}})", std::nullopt},
      {"good next to bad", R"({"windows": {"x": {"width": -1, "height": 1}, "main": {"width": 800, "height": 600}}})",
       WindowSize{800, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    WindowStateStore store(file_);
    store.remember("main", {1, 1});  // load replaces what was remembered
    store.load();
    // For the rows that expect nullopt this also shows that the 1x1 size is gone, even when the
    // file was not JSON at all.
    EXPECT_EQ(store.size_for("main"), c.main);
  }
}

TEST_F(WindowState, IgnoresImplausibleSizesAndKeepsOnlySizes) {
  WindowStateStore store(file_);
  // One bad side is enough to drop the whole size.
  store.remember("main", {0, 600});
  store.remember("main", {800, -1});
  EXPECT_FALSE(store.size_for("main"));
  store.remember("主窗口", {720, 560});
  ASSERT_TRUE(store.save());
  // Comparing whole documents makes any extra key in the file a failure, and shows that a
  // non-ASCII label is kept unchanged.
  auto doc = nlohmann::json::parse(std::ifstream(file_));
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"windows": {"主窗口": {"width": 720, "height": 560}}})"));
}

TEST_F(WindowState, SaveFailsCleanlyWhenTheFolderCannotBeMade) {
  fs::create_directories(dir_);
  // A plain file now has the name of the folder that save() needs, so creating that folder must
  // fail. The failure comes back as a value with a message.
  std::ofstream(dir_ / "data") << "a file where the folder should be";
  WindowStateStore store(file_);
  store.remember("main", {800, 600});
  auto saved = store.save();
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message.empty());
}

}  // namespace
}  // namespace tovi::framework

#include "framework/config/outside_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/nested_json.h"

namespace tovi::framework {
namespace {

using test::nested_json;

TEST(OutsideJson, NestingIsCountedPerOpenContainer) {
  struct Case {
    std::string what;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"256 arrays", nested_json(256), true},
      {"257 arrays", nested_json(257), false},
      {"256 objects", nested_json(256, true), true},
      {"257 objects", nested_json(257, true), false},
      {"an object in 255 arrays", nested_json(255).insert(255, R"({"k":1})"), true},
      // Closed containers no longer count: two siblings of 255 levels inside one more.
      {"siblings", "[" + nested_json(255) + "," + nested_json(255, true) + "]", true},
      {"a hundred thousand", nested_json(100000), false},
      {"scalars", R"("text")", true},
  };
  for (const Case& c : cases) {
    auto value = parse_outside_json(c.text);
    ASSERT_EQ(static_cast<bool>(value), c.reads) << c.what;
    if (value) {
      EXPECT_EQ(value->dump(), c.text) << c.what;
    } else {
      EXPECT_EQ(value.error().message, "nested more than 256 levels deep") << c.what;
    }
  }
}

TEST(OutsideJson, OneValueWithWhiteSpaceAroundItAndTheParsersOwnMessage) {
  EXPECT_TRUE(parse_outside_json(" \n{\"a\":[1,2]}\t"));
  for (const char* text : {"", "{} {}", "{\"a\":1}x", "[1,", "nul"}) {
    auto value = parse_outside_json(text);
    ASSERT_FALSE(value) << text;
    EXPECT_NE(value.error().message.find("parse error"), std::string::npos) << text << ": " << value.error().message;
  }
}

}  // namespace
}  // namespace tovi::framework

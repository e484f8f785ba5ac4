// Decoding a command's arguments by key and type, and answering exactly once.

#include <gtest/gtest.h>

#include "framework/bridge/page_call.h"

namespace tovi::test {
namespace {

namespace fw = tovi::framework;

// Decodes arguments from a PageCall and checks how it answers, without an app, a window or a
// bridge. The helper make joins a command and its arguments to a source that has no window and a
// responder that writes into an Answer owned by the test. Tests then read arguments by key and
// compare the value or the exact error text, or let the call go out of scope and look at what was
// recorded. The responder keeps a reference, so an Answer must be declared before its call and
// outlive it.
class NoWindowSource final : public fw::PageCallSource {
 public:
  fw::Result<fw::Window> window() const override { return fw::fail(fw::ErrorCode::window_gone, "gone"); }
  // Builds a channel with the decoded id and a null second argument, which is enough for tests
  // that only read the id back.
  fw::Channel channel(std::uint32_t id) const override { return fw::Channel(id, nullptr); }
};

// What the responder was told. The count shows a second answer, which ok and text alone would hide
// by being overwritten.
struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;
};

class RecordingResponder final : public fw::PageCallResponder {
 public:
  explicit RecordingResponder(Answer& answer) : answer_(answer) {}
  void respond(bool ok, std::string text) override {
    ++answer_.count;
    answer_.ok = ok;
    answer_.text = std::move(text);
  }

 private:
  // A reference, because the call owns the responder and destroys it; the record has to remain
  // readable after that.
  Answer& answer_;
};

// The command name matters only where an error text quotes it. The missing and invalid helpers
// below assume the default "cmd".
fw::PageCall make(nlohmann::json args, Answer& answer, std::string command = "cmd") {
  return fw::PageCall(std::move(command), std::move(args), std::make_shared<NoWindowSource>(),
                      std::make_unique<RecordingResponder>(answer));
}

// One entry for each kind of value the decoders tell apart. "list" holds two objects, one of them
// empty, "mixed" an object and a number, and "s" and "S" differ only in case. It is const and
// shared by the tests, so a test that needs more entries works on a copy.
const nlohmann::json args = {
    {"s", "text"}, {"empty", ""}, {"n", nullptr}, {"b", true}, {"num", 3}, {"obj", nlohmann::json::object()},
    {"ch", "__CHANNEL__:17"}, {"list", {{{"a", 1}}, nlohmann::json::object()}}, {"mixed", {{{"a", 1}}, 2}},
    {"S", "upper"},
};

std::string missing(std::string_view key) { return fw::bridge_error::missing_key("cmd", key); }
std::string invalid(std::string_view key, std::string_view type) {
  return fw::bridge_error::invalid_argument("cmd", key, type);
}

// An empty string is a value, not a missing one. A null counts as present with the wrong type, so
// it gives the invalid error and not the missing one.
TEST(PageCallTest, TextIsAStringAndNothingElse) {
  Answer a;
  auto call = make(args, a);
  EXPECT_EQ(call.text("s").value(), "text");
  EXPECT_EQ(call.text("empty").value(), "");
  EXPECT_EQ(call.text("absent").error(), missing("absent"));
  EXPECT_EQ(call.text("n").error(), invalid("n", "a string"));
  EXPECT_EQ(call.text("num").error(), invalid("num", "a string"));
  EXPECT_EQ(call.text("obj").error(), invalid("obj", "a string"));
  // keys are exact
  EXPECT_EQ(call.text("S").value(), "upper");
  // The key has a trailing space, and the error quotes it unchanged: keys are not trimmed before
  // the lookup.
  EXPECT_EQ(call.text("s ").error(), missing("s "));
}

TEST(PageCallTest, OptionalTextIsNoneWhenMissingOrNull) {
  Answer a;
  auto call = make(args, a);
  EXPECT_EQ(call.optional_text("s").value(), std::optional<std::string>("text"));
  EXPECT_EQ(call.optional_text("absent").value(), std::nullopt);
  EXPECT_EQ(call.optional_text("n").value(), std::nullopt);
  // Being optional excuses only a missing or null value. Another type is still an error, and the
  // type text now says "or null".
  EXPECT_EQ(call.optional_text("b").error(), invalid("b", "a string or null"));
}

TEST(PageCallTest, BooleanIsRequired) {
  Answer a;
  auto call = make(args, a);
  EXPECT_EQ(call.boolean("b").value(), true);
  EXPECT_EQ(call.boolean("absent").error(), missing("absent"));
  EXPECT_EQ(call.boolean("n").error(), invalid("n", "true or false"));
  EXPECT_EQ(call.boolean("s").error(), invalid("s", "true or false"));
}

// A valid reference is the exact prefix followed by a whole decimal number from 1 to 4294967295,
// the range of a 32-bit id without zero. So 4294967296 is refused rather than wrapped round to 0.
TEST(PageCallTest, AChannelIsTheBridgesReferenceText) {
  Answer a;
  nlohmann::json more = args;
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x1", "__CHANNEL__:1x", "__CHANNEL__:-1", "__CHANNEL__:0",
                          "__CHANNEL__:4294967296", "__channel__:1", "17"})
    more[bad] = bad;
  auto call = make(more, a);
  auto channel = call.optional_channel("ch");
  // Tests the result and then the optional inside it; an absent channel would pass the first test
  // and fail the second.
  ASSERT_TRUE(channel && *channel);
  EXPECT_EQ((*channel)->id(), 17u);
  EXPECT_EQ(call.optional_channel("absent").value(), std::nullopt);
  EXPECT_EQ(call.optional_channel("n").value(), std::nullopt);
  EXPECT_EQ(call.optional_channel("num").error(), invalid("num", "a channel"));
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x1", "__CHANNEL__:1x", "__CHANNEL__:-1", "__CHANNEL__:0",
                          "__CHANNEL__:4294967296", "__channel__:1", "17"})
    EXPECT_EQ(call.optional_channel(bad).error(), invalid(bad, "a channel")) << bad;
}

TEST(PageCallTest, AListOfObjects) {
  Answer a;
  auto call = make(args, a);
  auto list = call.object_list("list");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (nlohmann::json{{"a", 1}}));
  EXPECT_EQ(call.object_list("absent").error(), missing("absent"));
  EXPECT_EQ(call.object_list("n").error(), invalid("n", "a list of objects"));
  EXPECT_EQ(call.object_list("obj").error(), invalid("obj", "a list of objects"));
  // A single element that is no object fails the whole list; the good one before it is not
  // returned.
  EXPECT_EQ(call.object_list("mixed").error(), invalid("mixed", "a list of objects"));
}

TEST(PageCallTest, AnswersExactlyOnceAndADroppedCallRejects) {
  Answer first;
  {
    // The block ends the call's life before the checks, so an extra rejection from its destructor
    // would show up in the count.
    auto call = make(args, first);
    call.resolve(nlohmann::json{{"z", 1}, {"a", 2}});
    call.reject("ignored");
    call.resolve_null();
    EXPECT_TRUE(call.answered());
  }
  EXPECT_EQ(first.count, 1);
  EXPECT_TRUE(first.ok);
  // The members come out sorted because this reply is a plain nlohmann::json, which orders its
  // keys: z, a becomes a, z.
  EXPECT_EQ(first.text, R"({"a":2,"z":1})");

  Answer dropped;
  { auto call = make(args, dropped, "model_auth_finish"); }
  EXPECT_EQ(dropped.count, 1);
  EXPECT_FALSE(dropped.ok);
  // The quotes are part of the expected text: a rejection message is sent as a JSON string.
  EXPECT_EQ(dropped.text, R"("Command model_auth_finish ended without an answer")");

  Answer moved;
  {
    auto call = make(args, moved);
    // Two PageCall objects are destroyed at the end of this block. The moved-from one must stay
    // silent, or the count would be 2.
    fw::PageCall other = std::move(call);
    other.reject("no");
  }
  EXPECT_EQ(moved.count, 1);
  EXPECT_EQ(moved.text, R"("no")");
}

TEST(PageCallTest, TheCallingWindowOfAGoneWebViewIsTheWrongWebViewError) {
  Answer a;
  auto call = make(args, a, "connect_cloud");
  // The source failed with the text "gone", yet the caller sees a message naming the command: the
  // call replaces the source's text with its own.
  EXPECT_EQ(call.window().error(),
            (fw::Error{fw::ErrorCode::window_gone, "Command connect_cloud was not called from its window's web view"}));
}

}  // namespace
}  // namespace tovi::test

// The page bridge: who may call which command, and what the page gets back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "framework/bridge/bridge.h"
#include "framework/bridge/page_call.h"
#include "framework/config/acl.h"
#include "support/test_app.h"

namespace tovi::test {
namespace {

using fw::headless::Reply;

// Sends calls from a test window through the bridge to a handler set on the builder and checks the
// reply the page gets, then tests the message parser and the encoders directly. In the bridge
// tests the handler is set first, because the builder is moved into the app; then a window is
// opened, a command called and its future waited on for a Reply. Channel messages are read back
// from the window's snapshot. The parser tests build their message text by hand and need no app. A
// handler that returns false says it does not know the command, which gives the not-found reply
// tested first.
TEST(BridgeTest, AGrantedCommandNoHandlerKnowsIsNotFound) {
  UserFolders folders;
  fw::Builder builder;
  builder.invoke_handler([](fw::App&, fw::PageCall&) { return false; });
  auto h = make_test_app(std::move(builder));
  auto main = open_window(h, "main");
  auto future = main->call("local_call", nlohmann::json::object());
  Reply reply = wait_reply(*h.backend, future);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value(), "Command local_call not found");
}

TEST(BridgeTest, ArgumentsThatAreNotAnObjectAreRefusedBeforeTheHandler) {
  UserFolders folders;
  // Counts handler runs over all three calls below, so one final check shows that none of the
  // refused arguments got through.
  int ran = 0;
  fw::Builder builder;
  builder.invoke_handler([&](fw::App&, fw::PageCall& call) {
    ++ran;
    call.resolve_null();
    return true;
  });
  auto h = make_test_app(std::move(builder));
  auto main = open_window(h, "main");
  // A string, an array and a number are all valid JSON, so it is only their type that gets them
  // refused. The empty array matters because it must not pass for an empty object.
  for (nlohmann::json args : {nlohmann::json("text"), nlohmann::json::array(), nlohmann::json(3)}) {
    auto future = main->call("local_call", args);
    Reply reply = wait_reply(*h.backend, future);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value(), "invalid args for command local_call: the arguments must be an object");
  }
  EXPECT_EQ(ran, 0);
}

// The test keeps its own handle to the window, so it can still send a call after the app has
// forgotten the window. The refusal comes from the bridge: the recording handler would have
// answered with success.
TEST(BridgeTest, ACallFromAWindowThatIsGoneIsRefused) {
  UserFolders folders;
  auto h = make_test_app(recording_builder());
  auto main = open_window(h, "main");
  main->request_close();  // nothing vetoes it here
  // Without this check the call below could go to a live window and the test would prove nothing.
  ASSERT_FALSE(h.app->get_window("main"));
  auto future = main->call("local_call", nlohmann::json::object(), "tovi://localhost/");
  Reply reply = wait_reply(*h.backend, future);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value(), "Command local_call was not called from its window's web view");
}

TEST(BridgeTest, AHandlerMayAnswerLaterFromAnotherThreadKeepingMemberOrder) {
  UserFolders folders;
  fw::Builder builder;
  builder.invoke_handler([](fw::App&, fw::PageCall& call) {
    // The call is moved into the thread because the handler returns at once and its reference must
    // not be used afterwards. Moving also passes on the duty to answer, so the handler's return
    // does not count as dropping the call.
    std::thread([call = std::move(call)]() mutable {
      // An ordered_json keeps members as inserted. A plain nlohmann::json would sort them and the
      // page would get "a" first, then "error", then "profile".
      nlohmann::ordered_json reply;
      reply["profile"] = "cloud-client";
      reply["error"] = nullptr;
      reply["a"] = 1;
      call.resolve(reply);
      call.reject("a second answer is ignored");
    }).detach();
    return true;
  });
  auto h = make_test_app(std::move(builder));
  auto main = open_window(h, "main");
  auto future = main->call("local_call", nlohmann::json::object());
  Reply reply = wait_reply(*h.backend, future);
  EXPECT_TRUE(reply.ok);
  // Compares the raw text, since comparing parsed values would not show a change of member order.
  EXPECT_EQ(reply.json_text, R"({"profile":"cloud-client","error":null,"a":1})");
}

TEST(BridgeTest, ACallTheHandlerDropsIsRejectedRatherThanLeftWaiting) {
  UserFolders folders;
  fw::Builder builder;
  builder.invoke_handler([](fw::App&, fw::PageCall& call) {
    // The local takes over the call and is destroyed when the handler returns, still unanswered.
    // That destruction sends the rejection; returning true only says that the command was known.
    fw::PageCall dropped = std::move(call);
    return true;
  });
  auto h = make_test_app(std::move(builder));
  auto main = open_window(h, "main");
  auto future = main->call("local_call", nlohmann::json::object());
  Reply reply = wait_reply(*h.backend, future);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value(), "Command local_call ended without an answer");
}

TEST(BridgeTest, ChannelMessagesReachTheCallingDocumentInOrderAndOnlyIt) {
  UserFolders folders;
  // Outlives the handler so that the test can go on sending after the call itself has been
  // answered.
  std::optional<fw::Channel> channel;
  fw::Builder builder;
  builder.invoke_handler([&](fw::App&, fw::PageCall& call) {
    auto decoded = call.optional_channel("onBody");
    // Two layers are checked: the outer result fails when the argument has the wrong type, the
    // inner optional is empty when it is missing or null. Both must hold before the double
    // dereference below.
    if (!decoded || !*decoded) {
      call.reject("no channel");
      return true;
    }
    channel = **decoded;
    call.resolve_null();
    return true;
  });
  auto h = make_test_app(std::move(builder));
  auto main = open_window(h, "main");
  const std::string page = "https://remote.example/chat";
  // The window loads the page before the call, so the channel belongs to this document. The later
  // load_page then replaces exactly that document.
  main->load_page(*url::Url::parse(page));
  auto future = main->call("remote_call", {{"onBody", "__CHANNEL__:4242"}}, page);
  ASSERT_TRUE(wait_reply(*h.backend, future).ok);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->id(), 4242u);

  std::thread sender([&] {
    // One thread sends everything, so the expected order is simply 0 to 99. Sending from outside
    // the test's main thread shows that a channel is not tied to it.
    for (int i = 0; i < 100; ++i) {
      nlohmann::ordered_json message;
      message["id"] = i;
      message["delta"] = "x";
      ASSERT_TRUE(channel->send(message));
    }
  });
  sender.join();
  // Taken after the join, when every send has returned, so all 100 messages must be there without
  // further waiting.
  auto messages = main->snapshot().channel_messages;
  ASSERT_EQ(messages.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(messages[i].first, 4242u);
    // Doubled braces are fmt's escape for literal ones: for i = 7 this gives {"id":7,"delta":"x"}.
    // The id comes first only because the message was built as an ordered_json.
    EXPECT_EQ(messages[i].second, fmt::format(R"({{"id":{},"delta":"x"}})", i));
  }
  // After a navigation the channel's document is gone: nothing more arrives, and the
  // sender is told so.
  EXPECT_FALSE(channel->page_gone());
  main->load_page(*url::Url::parse("https://remote.example/other"));
  EXPECT_TRUE(channel->page_gone());
  auto late = channel->send(nlohmann::json("late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (fw::Error{fw::ErrorCode::page_gone, "the page is gone"}));
  // The count is still 100, so the late message was not delivered to the new document either.
  EXPECT_EQ(main->snapshot().channel_messages.size(), 100u);
}

TEST(BridgeMessageTest, ReadsWhatTheScriptWorldSendsAndRefusesAnythingElse) {
  auto good = fw::parse_bridge_message(
      R"({"cmd":"connect_cloud","args":"{\"a\":[1,2]}","url":"tovi://localhost/","top":true,"token":"t1"})");
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->command, "connect_cloud");
  // The args member travels as JSON text inside the JSON message and is parsed a second time, so
  // the result is an object and not a string.
  EXPECT_EQ(good->args, (nlohmann::json{{"a", {1, 2}}}));
  EXPECT_EQ(good->frame_url, "tovi://localhost/");
  EXPECT_TRUE(good->top_frame);
  EXPECT_EQ(good->token, "t1");

  // The first three are no JSON object at all. Each of the others spoils a single member of an
  // otherwise good message, so a refusal points to the check for that member.
  for (const char* bad : {
           "", "[]", "not json", R"({"cmd":1,"args":"{}","url":"u","top":true,"token":"t"})",
           R"({"cmd":"c","args":{},"url":"u","top":true,"token":"t"})",     // args must be JSON text
           R"({"cmd":"c","args":"{","url":"u","top":true,"token":"t"})",    // and valid JSON
           R"({"cmd":"c","args":"{}","url":"u","top":"yes","token":"t"})",  // top must be a boolean
           R"({"cmd":"c","args":"{}","url":"u","top":true})",               // token missing
       }) {
    EXPECT_FALSE(fw::parse_bridge_message(bad)) << bad;
  }
}

// A page can send an argument nested far deeper than any real one (100,000 levels is
// about 200 KB); copying such a value recursed until the stack overflowed.
TEST(BridgeMessageTest, ArgumentsNestedTooDeeplyAreRefusedWithoutCrashing) {
  // Gives depth opening brackets and as many closing ones: nested(2) is [[]].
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  auto message = [](const std::string& args) {
    // Dumping through nlohmann::json escapes args into a string, so its brackets add no depth to
    // the outer message, which stays one level deep.
    return nlohmann::json{{"cmd", "store_model_keys"}, {"args", args}, {"url", "u"}, {"top", true}, {"token", "t"}}
        .dump();
  };
  const std::string deep_args = R"({"actor":"a","keys":)" + nested(100000) + "}";
  auto deep = fw::parse_bridge_message(message(deep_args));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "malformed bridge message: nested more than 256 levels deep");
  // The message itself is held to the same limit.
  const std::string deep_outer = R"({"cmd":"c","args":"{}","url":"u","top":true,"token":"t","x":)" + nested(100000) + "}";
  // The depth sits in the extra member "x", while args is a plain {}. A member the parser has no
  // use for must still count towards the limit.
  EXPECT_FALSE(fw::parse_bridge_message(deep_outer));

  // Within the limit the value arrives whole and can be copied.
  auto fine = fw::parse_bridge_message(message(R"({"keys":)" + nested(200) + "}"));
  ASSERT_TRUE(fine) << fine.error().message;
  nlohmann::json copy = fine->args;
  // 200 arrays plus the enclosing object make 201 levels. Dumping the copy shows that nothing was
  // cut off on the way.
  EXPECT_EQ(copy.dump(), R"({"keys":)" + nested(200) + "}");
}

// 256 levels are the most a message or its arguments may have; the object itself is the
// first level, and a value inside the deepest container adds none.
TEST(BridgeMessageTest, TwoHundredFiftySixLevelsAreTheLimit) {
  auto nested = [](int depth, const char* inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  auto message = [](const std::string& args) {
    return nlohmann::json{{"cmd", "c"}, {"args", args}, {"url", "u"}, {"top", true}, {"token", "t"}}.dump();
  };
  // The innermost array is once empty and once holds a number, so a parser that counted the number
  // as a level would fail in the second round.
  for (const char* inner : {"", "1"}) {
    // The {"keys":...} object takes one level, hence levels - 1 arrays: 256 becomes 255 arrays
    // inside one object.
    const auto args_levels = [&](int levels) {
      return fw::parse_bridge_message(message(R"({"keys":)" + nested(levels - 1, inner) + "}"));
    };
    const auto outer_levels = [&](int levels) {
      return fw::parse_bridge_message(R"({"cmd":"c","args":"{}","url":"u","top":true,"token":"t","x":)" +
                                      nested(levels - 1, inner) + "}");
    };
    auto at_limit = args_levels(256);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->args.dump(), R"({"keys":)" + nested(255, inner) + "}");
    EXPECT_TRUE(outer_levels(256)) << inner;

    // One array more than the passing case, so the two together fix the limit exactly at 256.
    auto over = args_levels(257);
    ASSERT_FALSE(over) << inner;
    EXPECT_EQ(over.error().message, "malformed bridge message: nested more than 256 levels deep");
    auto outer_over = outer_levels(257);
    ASSERT_FALSE(outer_over) << inner;
    EXPECT_EQ(outer_over.error().message, "malformed bridge message: nested more than 256 levels deep");
  }
}

TEST(BridgeMessageTest, RepliesAndChannelDeliveriesAreSafeToEvaluate) {
  // A reply is one digit, 1 for success or 0 for failure, followed directly by the JSON text
  // unchanged.
  EXPECT_EQ(fw::encode_bridge_reply(true, R"({"a":1})"), R"(1{"a":1})");
  EXPECT_EQ(fw::encode_bridge_reply(false, R"("no")"), R"(0"no")");
  // The message text travels as one JS string literal, whatever it holds.
  const std::string script = fw::channel_delivery_script("tok", 7, "\"</script>\\u2028\n'\"");
  // The && guard makes the script do nothing in a page without the deliver function. Quotes, the
  // backslash and the newline are escaped; the single quote and the script tag pass through as
  // they are, being harmless inside a double-quoted literal.
  EXPECT_EQ(script,
            R"(window.__toviBridgeDeliver&&window.__toviBridgeDeliver("tok",7,"\"</script>\\u2028\n'\"");)");
}

}  // namespace
}  // namespace tovi::test

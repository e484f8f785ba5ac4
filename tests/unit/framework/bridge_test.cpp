// The page bridge: who may call which command, and what the page gets back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "framework/acl.h"
#include "framework/bridge.h"
#include "framework/invoke.h"
#include "support/headless_app.h"
#include "tovi/build_config.h"

namespace tovi::test {
namespace {

using fw::headless::Reply;

// Checks the bridge from the grants down to the wire text. The first test crosses a table of pages
// with every command listed here, plus the window commands and some made-up ones, and derives the
// expected reply from the page's granted set. The following tests set their own handler or share
// recording_builder, make a call from a window and wait on its future for the reply. The last ones
// feed the message parser and the encoders directly. A call has to pass the grants before a
// handler sees it, so the handler tests use commands their page is granted.
const std::vector<std::string> program_commands = {
    "cloud_connection_info", "connect_cloud",     "start_model_channel", "store_model_keys",
    "model_auth_begin",      "model_auth_finish", "model_auth_cancel",   "authorize_business",
    "mcp_login",             "cloud_shell_update_status", "cloud_request_shell_update"};
// Together with cloud_commands this splits the eleven program commands into two and nine with no
// overlap, so neither kind of page may call a command of the other.
const std::set<std::string> local_commands = {"cloud_connection_info", "connect_cloud"};
const std::set<std::string> cloud_commands = {"start_model_channel", "store_model_keys",  "model_auth_begin",
                                              "model_auth_finish",   "model_auth_cancel", "authorize_business",
                                              "mcp_login",           "cloud_shell_update_status",
                                              "cloud_request_shell_update"};
// Handled by the framework and not by the program's handler, which is why they are kept out of
// program_commands.
const std::set<std::string> window_commands = {std::string(fw::window_start_dragging_command),
                                               std::string(fw::window_toggle_maximize_command)};

// A command handler that takes every program command and answers which one ran.
fw::Builder recording_builder() {
  fw::Builder builder;
  builder.invoke_handler([](fw::App&, fw::Invoke& invoke) {
    // Echoes the command name, so a test can tell that the handler ran and that it was given the
    // right command.
    invoke.resolve(nlohmann::json{{"ran", invoke.command()}});
    return true;
  });
  return builder;
}

// The path must start with a slash, since it is put straight after the host: "/" gives the root
// page of the host.
std::string cloud(std::string_view path) { return fmt::format("https://{}{}", build::cloud_host, path); }

// One row of the grant table: where a call claims to come from, and the full set of commands that
// may succeed there.
struct Page {
  std::string window;
  std::string url;
  bool top = true;
  // Any command not in this set is expected to be refused, so an empty set means that the page may
  // call nothing.
  std::set<std::string> granted;
};

TEST(BridgeTest, EachPageMayCallExactlyWhatItsCapabilitiesGrant) {
  auto all_cloud = cloud_commands;
  auto cloud_and_window = cloud_commands;
  cloud_and_window.insert(window_commands.begin(), window_commands.end());
  // Rows differ from a granted one in a single respect where possible: http for https, an explicit
  // port 8443, another host, a frame, another window. An empty set there shows that this one
  // difference is enough to lose the grant. The query and fragment of the chat address, by
  // contrast, change nothing.
  const std::vector<Page> pages = {
      {"main", "tovi://localhost/", true, local_commands},
      {"main", "tovi://localhost/index.html", true, local_commands},
      {"main", cloud("/tovi-bot/bot/chat?x=1#y"), true, cloud_and_window},
      {"main", cloud("/tovi-bot/bot/"), true, cloud_and_window},
      {"main", cloud("/tovi-bot/bot"), true, all_cloud},  // no trailing "/": no window commands
      {"main", cloud("/"), true, all_cloud},
      {"main", fmt::format("http://{}/tovi-bot/bot/chat", build::cloud_host), true, {}},
      {"main", fmt::format("https://{}:8443/tovi-bot/bot/chat", build::cloud_host), true, {}},
      {"main", "https://other.example/tovi-bot/bot/chat", true, {}},
      {"main", "http://127.0.0.1:8000/", true, {}},
      // frames never pass, whatever their page
      {"main", "tovi://localhost/", false, {}},
      {"main", cloud("/tovi-bot/bot/chat"), false, {}},
      // other windows get nothing
      {"business-login", "tovi://localhost/", true, {}},
      {"business-login", cloud("/tovi-bot/bot/chat"), true, {}},
      {"mcp-login-1", cloud("/tovi-bot/bot/chat"), true, {}},
  };
  std::vector<std::string> commands = program_commands;
  commands.insert(commands.end(), window_commands.begin(), window_commands.end());
  // Names no page is granted, among them near misses: a capital letter and a trailing space show
  // that names are compared exactly.
  for (const char* extra : {"plugin:opener|open_url", "plugin:window|close", "plugin:__channel__|fetch", "Connect_cloud",
                            "connect_cloud ", "unknown"})
    commands.emplace_back(extra);

  UserFolders folders;
  // One app serves the whole table, so the calls recorded by the main window add up over its rows.
  // The counts at the end rely on that.
  auto h = make_app(recording_builder());
  for (const Page& page : pages) {
    // Several rows share a window label, so a window is opened at its first row and reused
    // afterwards.
    auto window = h.backend->window(page.window);
    if (!window) window = open_window(h, page.window);
    ASSERT_TRUE(window);
    for (const std::string& command : commands) {
      // Adds the page and the command to any failure message, since the same assertions run for
      // every pair in the table.
      SCOPED_TRACE(fmt::format("{} in {} ({}) calls {}", page.url, page.window, page.top ? "top" : "frame", command));
      // The address and the top flag are passed with the call; the window is not navigated to the
      // page.
      auto future = window->call(command, nlohmann::json::object(), page.url, page.top);
      Reply reply = wait_reply(*h.backend, future);
      // This holds for top-level pages in every row, even those with no grants. In a frame the
      // same command falls through to the ACL refusal below.
      if (command == fw::channel_fetch_command && page.top) {
        // Exempt from the grants; this framework pushes channel messages and has no fetch.
        ASSERT_FALSE(reply.ok);
        // The recording handler accepts whatever it is given, so a not-found reply means that the
        // command never reached it.
        EXPECT_EQ(reply.value(), fmt::format("Command {} not found", command));
      } else if (page.granted.contains(command)) {
        ASSERT_TRUE(reply.ok) << reply.json_text;
        // Null instead of {"ran":...} shows that the framework answered the window command itself
        // and did not pass it to the handler.
        if (window_commands.contains(command)) EXPECT_EQ(reply.json_text, "null");
        else EXPECT_EQ(reply.value(), (nlohmann::json{{"ran", command}}));
      } else {
        ASSERT_FALSE(reply.ok);
        // The refusal names the command exactly as called, including a trailing space or wrong
        // case.
        EXPECT_EQ(reply.value(), fmt::format("Command {} not allowed by ACL", command));
      }
    }
  }
  // The granted window commands reached the window itself.
  auto calls = h.backend->window("main")->snapshot().calls;
  // Two rows grant the window commands, the chat page and the address ending in "/bot/", and each
  // calls every command once. Any more than 2 would mean that a refused call had still moved the
  // window.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "drag"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "toggle-maximize"), 2);
}

TEST(BridgeTest, AGrantedCommandNoHandlerKnowsIsNotFound) {
  UserFolders folders;
  fw::Builder builder;
  // Returning false leaves the call unanswered on purpose, and the bridge then replies in the
  // handler's place.
  builder.invoke_handler([](fw::App&, fw::Invoke&) { return false; });
  auto h = make_app(std::move(builder));
  auto main = open_window(h, "main");
  // No address is given, and the command is one granted to local pages, so the call gets past the
  // ACL and the reply can only be about the handler.
  auto future = main->call("connect_cloud", nlohmann::json::object());
  Reply reply = wait_reply(*h.backend, future);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value(), "Command connect_cloud not found");
}

TEST(BridgeTest, ArgumentsThatAreNotAnObjectAreRefusedBeforeTheHandler) {
  UserFolders folders;
  // Captured by reference in the handler; it must still be zero after all three calls.
  int ran = 0;
  fw::Builder builder;
  builder.invoke_handler([&](fw::App&, fw::Invoke& invoke) {
    ++ran;
    invoke.resolve_null();
    return true;
  });
  auto h = make_app(std::move(builder));
  auto main = open_window(h, "main");
  // The command itself is granted, so the refusal is down to the arguments alone.
  for (nlohmann::json args : {nlohmann::json("text"), nlohmann::json::array(), nlohmann::json(3)}) {
    auto future = main->call("connect_cloud", args);
    Reply reply = wait_reply(*h.backend, future);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value(), "invalid args for command connect_cloud: the arguments must be an object");
  }
  EXPECT_EQ(ran, 0);
}

TEST(BridgeTest, ACallFromAWindowThatIsGoneIsRefused) {
  UserFolders folders;
  auto h = make_app(recording_builder());
  auto main = open_window(h, "main");
  main->request_close();  // nothing vetoes it here
  // Confirms that the close took effect before the call is made. The local handle stays usable and
  // plays the part of a web view whose window the app no longer has.
  ASSERT_FALSE(h.app->get_window("main"));
  auto future = main->call("connect_cloud", nlohmann::json::object(), "tovi://localhost/");
  Reply reply = wait_reply(*h.backend, future);
  EXPECT_FALSE(reply.ok);
  // The window lookup fails before grants or handler have a say: the address is a local one that
  // would otherwise be granted this command.
  EXPECT_EQ(reply.value(), "Command connect_cloud was not called from its window's web view");
}

TEST(BridgeTest, AHandlerMayAnswerLaterFromAnotherThreadKeepingMemberOrder) {
  UserFolders folders;
  fw::Builder builder;
  builder.invoke_handler([](fw::App&, fw::Invoke& invoke) {
    // The thread owns the call from here on. The handler returns true straight away, which means
    // "taken" and not "answered", and the page keeps waiting until resolve runs.
    std::thread([call = std::move(invoke)]() mutable {
      nlohmann::ordered_json reply;
      reply["profile"] = "cloud-client";
      reply["error"] = nullptr;
      reply["a"] = 1;
      call.resolve(reply);
      // The first answer wins. If this one replaced it, the reply below would not be ok.
      call.reject("a second answer is ignored");
    }).detach();
    return true;
  });
  auto h = make_app(std::move(builder));
  auto main = open_window(h, "main");
  auto future = main->call("cloud_connection_info", nlohmann::json::object());
  Reply reply = wait_reply(*h.backend, future);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.json_text, R"({"profile":"cloud-client","error":null,"a":1})");
}

TEST(BridgeTest, ACallTheHandlerDropsIsRejectedRatherThanLeftWaiting) {
  UserFolders folders;
  fw::Builder builder;
  builder.invoke_handler([](fw::App&, fw::Invoke& invoke) {
    // Moving the call into a local ties its life to the handler's scope. Leaving that scope
    // unanswered triggers the rejection, so the page's future completes instead of hanging.
    fw::Invoke dropped = std::move(invoke);
    return true;
  });
  auto h = make_app(std::move(builder));
  auto main = open_window(h, "main");
  auto future = main->call("connect_cloud", nlohmann::json::object());
  Reply reply = wait_reply(*h.backend, future);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value(), "Command connect_cloud ended without an answer");
}

TEST(BridgeTest, ChannelMessagesReachTheCallingDocumentInOrderAndOnlyIt) {
  UserFolders folders;
  // Filled by the handler and used by the test afterwards: a channel remains usable once its call
  // has been answered.
  std::optional<fw::Channel> channel;
  fw::Builder builder;
  builder.invoke_handler([&](fw::App&, fw::Invoke& invoke) {
    auto decoded = invoke.optional_channel("onBody");
    // A decoding error and an absent channel are both turned into a rejection, which the ok check
    // after the call would report.
    if (!decoded || !*decoded) {
      invoke.reject("no channel");
      return true;
    }
    channel = **decoded;
    invoke.resolve_null();
    return true;
  });
  auto h = make_app(std::move(builder));
  auto main = open_window(h, "main");
  // Has to be a cloud address, because start_model_channel is granted to cloud pages and not to
  // local ones.
  const std::string page = cloud("/tovi-bot/bot/chat");
  main->load_page(*url::Url::parse(page));
  // The channel argument is a text reference with the id after the colon, and the handler's
  // channel must come back with that same id, 4242.
  auto future = main->call("start_model_channel", {{"onBody", "__CHANNEL__:4242"}}, page);
  ASSERT_TRUE(wait_reply(*h.backend, future).ok);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->id(), 4242u);

  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) {
      nlohmann::ordered_json message;
      message["id"] = i;
      message["delta"] = "x";
      ASSERT_TRUE(channel->send(message));
    }
  });
  // Joining first means that all sends have returned, and the thread no longer uses the channel
  // when the navigation below happens.
  sender.join();
  auto messages = main->snapshot().channel_messages;
  ASSERT_EQ(messages.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(messages[i].first, 4242u);
    // Checking each position against its own id proves order as well as completeness: a swap of
    // messages 3 and 4 would fail at i = 3.
    EXPECT_EQ(messages[i].second, fmt::format(R"({{"id":{},"delta":"x"}})", i));
  }
  // After a navigation the channel's document is gone: nothing more arrives, and the
  // sender is told so.
  EXPECT_FALSE(channel->page_gone());
  // The new address is on the same host and differs only in its last part. That is still a new
  // document, so the old channel ends.
  main->load_page(*url::Url::parse(cloud("/tovi-bot/bot/other")));
  EXPECT_TRUE(channel->page_gone());
  auto late = channel->send(nlohmann::json("late"));
  // The send reports the loss as an error result, so a sender that runs on can see that it should
  // stop.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), (fw::Error{fw::ErrorCode::page_gone, "the page is gone"}));
  EXPECT_EQ(main->snapshot().channel_messages.size(), 100u);
}

TEST(BridgeMessageTest, ReadsWhatTheScriptWorldSendsAndRefusesAnythingElse) {
  auto good = fw::parse_bridge_message(
      R"({"cmd":"connect_cloud","args":"{\"a\":[1,2]}","url":"tovi://localhost/","top":true,"token":"t1"})");
  ASSERT_TRUE(good) << good.error();
  // The names change on the way in: cmd, url and top become command, frame_url and top_frame.
  EXPECT_EQ(good->command, "connect_cloud");
  EXPECT_EQ(good->args, (nlohmann::json{{"a", {1, 2}}}));
  EXPECT_EQ(good->frame_url, "tovi://localhost/");
  EXPECT_TRUE(good->top_frame);
  EXPECT_EQ(good->token, "t1");

  // Covers text that is no JSON, JSON that is no object, members of the wrong type, args text that
  // does not parse, and a missing member. None of them may be filled in with a default.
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
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
  };
  auto message = [](const std::string& args) {
    // The dump turns args into an escaped string, so the depth is hidden from a check of the outer
    // message and must be caught when args is parsed.
    return nlohmann::json{{"cmd", "store_model_keys"}, {"args", args}, {"url", "u"}, {"top", true}, {"token", "t"}}
        .dump();
  };
  // The deep part sits under a member beside an ordinary one: 100000 arrays plus the object make
  // 100001 levels.
  const std::string deep_args = R"({"actor":"a","keys":)" + nested(100000) + "}";
  auto deep = fw::parse_bridge_message(message(deep_args));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "malformed bridge message: nested more than 256 levels deep");
  // The message itself is held to the same limit.
  const std::string deep_outer = R"({"cmd":"c","args":"{}","url":"u","top":true,"token":"t","x":)" + nested(100000) + "}";
  // Here args is harmless and the depth is in the message's own member "x", so the first of the
  // two parses has to refuse it.
  EXPECT_FALSE(fw::parse_bridge_message(deep_outer));

  // Within the limit the value arrives whole and can be copied.
  auto fine = fw::parse_bridge_message(message(R"({"keys":)" + nested(200) + "}"));
  ASSERT_TRUE(fine) << fine.error();
  // Copying visits every level, so this is the step that the depth limit has to keep within the
  // stack.
  nlohmann::json copy = fine->args;
  EXPECT_EQ(copy.dump(), R"({"keys":)" + nested(200) + "}");
}

// 256 levels are the most a message or its arguments may have; the object itself is the
// first level, and a value inside the deepest container adds none.
TEST(BridgeMessageTest, TwoHundredFiftySixLevelsAreTheLimit) {
  // Puts inner inside the deepest array: nested(2, "1") is [[1]], and with an empty inner it is
  // [[]].
  auto nested = [](int depth, const char* inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  auto message = [](const std::string& args) {
    return nlohmann::json{{"cmd", "c"}, {"args", args}, {"url", "u"}, {"top", true}, {"token", "t"}}.dump();
  };
  // Both kinds of innermost array must meet the same limit, since a number inside an array opens
  // no new level.
  for (const char* inner : {"", "1"}) {
    // Counts the enclosing object as the first level, so 256 asks for 255 arrays and 257 for 256.
    const auto args_levels = [&](int levels) {
      return fw::parse_bridge_message(message(R"({"keys":)" + nested(levels - 1, inner) + "}"));
    };
    // The same count for the message itself: its own braces are level one and the arrays hang
    // below "x".
    const auto outer_levels = [&](int levels) {
      return fw::parse_bridge_message(R"({"cmd":"c","args":"{}","url":"u","top":true,"token":"t","x":)" +
                                      nested(levels - 1, inner) + "}");
    };
    auto at_limit = args_levels(256);
    ASSERT_TRUE(at_limit) << at_limit.error();
    // The dump matches the text that was sent, so a value exactly at the limit is kept whole.
    EXPECT_EQ(at_limit->args.dump(), R"({"keys":)" + nested(255, inner) + "}");
    EXPECT_TRUE(outer_levels(256)) << inner;

    auto over = args_levels(257);
    ASSERT_FALSE(over) << inner;
    // Both over-limit cases give the same text, so the error does not tell whether args or the
    // message was too deep.
    EXPECT_EQ(over.error(), "malformed bridge message: nested more than 256 levels deep");
    auto outer_over = outer_levels(257);
    ASSERT_FALSE(outer_over) << inner;
    EXPECT_EQ(outer_over.error(), "malformed bridge message: nested more than 256 levels deep");
  }
}

TEST(BridgeMessageTest, RepliesAndChannelDeliveriesAreSafeToEvaluate) {
  // The leading digit carries the outcome and the rest is the JSON text as given, so a reader can
  // split the two without parsing.
  EXPECT_EQ(fw::encode_bridge_reply(true, R"({"a":1})"), R"(1{"a":1})");
  EXPECT_EQ(fw::encode_bridge_reply(false, R"("no")"), R"(0"no")");
  // The message text travels as one JS string literal, whatever it holds.
  const std::string script = fw::channel_delivery_script("tok", 7, "\"</script>\\u2028\n'\"");
  // The id goes in as a bare number, while token and message are quoted strings. The message's own
  // backslash is doubled, so what looks like an escape in it arrives as plain characters.
  EXPECT_EQ(script,
            R"(window.__toviBridgeDeliver&&window.__toviBridgeDeliver("tok",7,"\"</script>\\u2028\n'\"");)");
}

}  // namespace
}  // namespace tovi::test

#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include "support/test_urls.h"

#include <functional>

#include "business_login/login_watcher.h"
#include "business_login/merchant_token.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using namespace tovi::business_login;
using tovi::framework::Cookie;
using tovi::framework::PageLoadKind;
using tovi::url::Url;

namespace {

// Taken from the build configuration, so the pages in the tests follow the hosts this build uses.
const std::string login_host(tovi::build::merchant_login_host);
const std::string admin_host(tovi::build::merchant_admin_host);

Url u(const std::string& text) { return tovi::test::parse_url(text); }

// The domain may start with a dot, as for a cookie that covers a parent domain. The path can be
// set because a token for another path has to be passed over.
Cookie token(std::string value, std::string domain, std::string path = "/") {
  return Cookie{std::string(merchant_token_cookie), std::move(value), std::move(domain), std::move(path), true, {}, {}};
}
Cookie site(std::string value, std::string domain) {
  return Cookie{std::string(merchant_site_cookie), std::move(value), std::move(domain), "/", true, {}, {}};
}

// The window and the clock as a test scripts them. Time moves only in sleep(); `on_sleep`
// lets a test change the world at a given moment.
class ScriptedProbe final : public WatchProbe {
 public:
  // The state has to be the object the watch gets; with another one, the pages shown here would
  // not reach it.
  explicit ScriptedProbe(SharedPageState state) : state_(std::move(state)) {}

  std::chrono::steady_clock::time_point now() override { return now_; }
  // The clock moves before the hook runs, so the hook sees the time at which the pause ends.
  // Elapsed time counts from the probe's creation, not from the start of the current run.
  void sleep(std::chrono::milliseconds pause) override {
    sleeps.push_back(pause);
    now_ += pause;
    if (on_sleep) on_sleep(now_ - start_);
  }
  bool login_window_exists() override { return window_exists; }
  std::optional<std::string> session_cookie() override { return cookie; }
  // The hook runs before the URL is returned, so it can change the very value this read gives.
  std::optional<Url> login_window_url() override {
    ++url_reads;
    if (on_url_read) on_url_read(url_reads);
    return url;
  }
  // Calls are logged before the failure check, so failed reads count too. The log keeps
  // string_views, which don't own their text: the names passed in must outlive the probe.
  std::optional<std::vector<Cookie>> login_cookies(std::span<const std::string_view> names, const Url& root) override {
    cookie_reads.emplace_back(names.begin(), names.end());
    roots.push_back(root.href());
    // No value stands for a failed read, which differs from an empty list, where the read worked
    // and found nothing.
    if (!cookies) return std::nullopt;
    std::vector<Cookie> out;
    // Filters by name only. Domain and path are left as they are, so the code under test has to
    // judge them.
    for (const auto& c : *cookies)
      if (std::find(names.begin(), names.end(), c.name) != names.end()) out.push_back(c);
    return out;
  }

  // Shows a page as loaded (a finished page-load event), with the visits of the page state.
  void show(const std::string& page) {
    url = u(page);
    auto locked = state_->lock();
    record_page_load(**locked, *url, PageLoadKind::finished);
  }
  // Sets the URL as show() does but records only the start of the load, so the watch keeps
  // treating the page as loading.
  void loading(const std::string& page) {
    url = u(page);
    auto locked = state_->lock();
    record_page_load(**locked, *url, PageLoadKind::started);
  }

  bool window_exists = true;
  // Equal to the session cookie in make_watch(), so by default the account counts as unchanged.
  std::optional<std::string> cookie = "better-auth.session_token=s1";
  std::optional<Url> url;
  std::optional<std::vector<Cookie>> cookies = std::vector<Cookie>{};
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::vector<std::string_view>> cookie_reads;
  std::vector<std::string> roots;
  int url_reads = 0;
  std::function<void(std::chrono::steady_clock::duration)> on_sleep;
  std::function<void(int)> on_url_read;

 private:
  SharedPageState state_;
  // Must stay above now_, which is initialised from it: members are built in declaration order.
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::time_point{} + 1000h;
  std::chrono::steady_clock::time_point now_ = start_;
};

struct Sent {
  std::string token;
  std::string site;
  std::string page;
};

class WatcherTest : public ::testing::Test {
 protected:
  // Both window handles are null, since the watch reaches the window through the probe. The site
  // id is the argument that a default-page login falls back to when no valid site cookie exists.
  MerchantLoginWatch make_watch(LoginTarget target, std::optional<std::string> site_id = "42") {
    MerchantLoginWatch watch{
        tovi::framework::App(nullptr),
        tovi::framework::Window(nullptr),
        tovi::framework::Window(nullptr),
        "business-login-local-x",
        u("https://cloud.example/api/plugins/servers/s/business-session"),
        "3",
        "acct",
        u("https://cloud.example/"),
        "better-auth.session_token=s1",
        std::move(site_id),
        std::nullopt,
        std::nullopt,
        token_,
        state_,
        std::make_shared<const LoginTarget>(std::move(target)),
        {},
        {},
    };
    return watch;
  }
  WatchResult run(const MerchantLoginWatch& watch) {
    // Stands in for sending the session. An empty answer queue means success; otherwise answers
    // are used front to back, and one without a value tells the watch that the page moved and it
    // should poll again.
    SendSession send = [this](const std::string& t, const std::string& s, const Url& page) -> std::optional<WatchResult> {
      sent.push_back({t, s, page.href()});
      if (send_answers.empty()) return WatchResult(true);
      auto next = send_answers.front();
      send_answers.erase(send_answers.begin());
      return next;
    };
    return run_merchant_watch(watch, probe, send);
  }

  std::shared_ptr<CancelToken> token_ = std::make_shared<CancelToken>();
  SharedPageState state_ = std::make_shared<tovi::os::Poisonable<LoginPageState>>();
  ScriptedProbe probe{state_};
  std::vector<Sent> sent;
  std::vector<std::optional<WatchResult>> send_answers;
  const LoginTarget default_page{u("https://" + login_host + "/sup/login.jsp?siteId=42"), true};
  const LoginTarget service_page{u("https://login.shop.example/start"), false};
};

std::string text(const WatchResult& r) { return r ? (*r ? "true" : "false") : r.error().message; }

// 300 s in steps of 250 ms make 1200 pauses. The page never finishes and only one domain is
// visited, so there is no reason to read cookies, not even for a baseline.
TEST_F(WatcherTest, AWindowThatNeverFinishesLoadingTimesOutAfter300SecondsWithoutReadingCookies) {
  tovi::test::LogCapture logs;
  probe.loading("https://" + login_host + "/sup/login.jsp?siteId=42");
  auto result = run(make_watch(default_page));
  EXPECT_EQ(text(result), login_timed_out_message);
  EXPECT_EQ(probe.sleeps.size(), 1200u);
  EXPECT_TRUE(std::all_of(probe.sleeps.begin(), probe.sleeps.end(), [](auto d) { return d == 250ms; }));
  EXPECT_TRUE(probe.cookie_reads.empty());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"WARN  [merchant-login] native window login deadline exceeded"});
}

// The page is complete at once, so all the waiting is done in 1 s steps: 300 of them reach the
// same deadline.
TEST_F(WatcherTest, WaitingForCookiesAfterCompletionAlsoEndsAt300Seconds) {
  probe.show("https://" + login_host + "/main_menu");
  probe.cookies = std::vector<Cookie>{token("", login_host)};  // an empty token is never chosen
  auto result = run(make_watch(default_page));
  EXPECT_EQ(text(result), login_timed_out_message);
  EXPECT_EQ(probe.sleeps.size(), 300u);
  EXPECT_EQ(probe.sleeps.front(), 1000ms);
  EXPECT_TRUE(sent.empty());
}

TEST_F(WatcherTest, APageOutsideTheAllowedSetIsTreatedAsLoading) {
  probe.show("https://elsewhere.example/main_menu");
  probe.on_sleep = [&](auto elapsed) {
    // The fourth pause of 250 ms ends at exactly 1 s. The page is then complete with both cookies
    // present, so no fifth pause follows.
    if (elapsed == 1s) probe.show("https://" + login_host + "/home");
  };
  probe.cookies = std::vector<Cookie>{token("t1", login_host), site("7", login_host)};
  EXPECT_EQ(text(run(make_watch(default_page))), "true");
  EXPECT_EQ(probe.sleeps, std::vector<std::chrono::milliseconds>(4, 250ms));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, "t1");
  EXPECT_EQ(sent[0].site, "7");  // the cookie wins over the argument 42
  EXPECT_EQ(sent[0].page, "https://" + login_host + "/home");
  EXPECT_EQ(probe.roots.back(), "https://" + login_host + "/");
}

TEST_F(WatcherTest, DefaultPageSiteIdFallsBackToTheArgumentServicePageNeedsTheCookie) {
  probe.show("https://" + login_host + "/x");
  // A site cookie with a leading zero is not a valid site id, so the default page uses the
  // argument 42 instead.
  probe.cookies = std::vector<Cookie>{token("t1", login_host), site("0123", login_host)};
  EXPECT_EQ(text(run(make_watch(default_page))), "true");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].site, "42");

  sent.clear();
  probe.show("https://login.shop.example/main_menu/");
  probe.cookies = std::vector<Cookie>{token("t2", "login.shop.example")};
  // The first run never paused, so the clock still stands at zero and 3 s is the end of the third
  // pause here. Until then the watch waits and doesn't fall back to 42.
  probe.on_sleep = [&](auto elapsed) {
    if (elapsed == 3s) probe.cookies->push_back(site("9", "login.shop.example"));
  };
  EXPECT_EQ(text(run(make_watch(service_page))), "true");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].site, "9");
  EXPECT_EQ(probe.sleeps, std::vector<std::chrono::milliseconds>(3, 1000ms));  // 1 s steps while the site cookie was missing
}

// For a service login the path must be /main_menu, with at most one final slash and in this letter
// case; query and fragment don't matter, and a sibling host under the same domain will do. On the
// default page any path completes the login, but only on the login host itself.
TEST_F(WatcherTest, ServicePageCompletesOnlyOnMainMenu) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://login.shop.example/main_menu", true},
      {"https://login.shop.example/main_menu/", true},
      {"https://login.shop.example/main_menu?x=1#y", true},
      {"https://other.shop.example/main_menu", true},
      {"https://login.shop.example/main_menu/more", false},
      {"https://login.shop.example/Main_Menu", false},
      {"https://" + login_host + "/main_menu", false},  // not allowed for a service login
  };
  for (const auto& [page, expected] : cases) EXPECT_EQ(is_login_complete(service_page, u(page)), expected) << page;
  EXPECT_TRUE(is_login_complete(default_page, u("https://" + login_host + "/anything")));
  EXPECT_FALSE(is_login_complete(default_page, u("https://" + login_host + "./anything")));  // host text differs
  EXPECT_FALSE(is_login_complete(default_page, u("https://" + admin_host + "/main_menu")));
}

TEST(FindMerchantToken, ChoiceAmongCandidates) {
  const Url root = u("https://a.shop.example/");
  // With only the root's own host visited, freshness refuses nothing, so the table tests the
  // choice alone.
  const std::unordered_set<std::string> one{"a.shop.example"};
  struct Case {
    const char* what;
    std::vector<Cookie> cookies;
    std::optional<std::string> expected;
  };
  // A cookie for the exact host beats one for a parent domain wherever it stands, and among equals
  // the last wins: of e1, p and e2 the answer is e2. A leading dot doesn't make a domain a parent,
  // so ".a.shop.example" still counts as exact. Empty values, other hosts, other paths and cookies
  // without a domain are never candidates.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"empty value", {token("", "a.shop.example")}, std::nullopt},
      {"exact host first, parent later", {token("exact", "a.shop.example"), token("parent", ".shop.example")}, "exact"},
      {"last exact wins", {token("e1", ".a.shop.example"), token("p", "shop.example"), token("e2", "a.shop.example")},
       "e2"},
      {"only parents: the last", {token("p1", ".shop.example"), token("p2", "shop.example")}, "p2"},
      {"other host", {token("x", "b.shop.example")}, std::nullopt},
      {"other path", {token("x", "a.shop.example", "/admin")}, std::nullopt},
      {"other name", {site("12", "a.shop.example")}, std::nullopt},
      {"no domain", {Cookie{"fx_admin_token", "x", std::nullopt, "/", false, {}, {}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_merchant_token(c.cookies, root, one, nullptr), c.expected) << c.what;
}

// A token that would also be sent to another visited host may be left over from there. It counts
// as fresh only if a baseline exists and doesn't contain the digest of its value.
TEST(IsFreshMerchantToken, BaselineRuleOnceAnotherVisitedDomainIsCovered) {
  const Url root = u("https://a.shop.example/");
  const std::unordered_set<std::string> two{"a.shop.example", "b.shop.example"};
  // The baseline holds digests, not token values, so a cookie is hashed before it is looked up.
  const std::vector<Digest> baseline{tovi::crypto::sha256("stale")};
  // Not the same as null. Empty means the baseline was read and found no token, so "new" is fresh;
  // null means nothing was recorded, so a shared token is refused.
  const std::vector<Digest> empty_baseline;
  struct Case {
    const char* what;
    Cookie cookie;
    std::unordered_set<std::string> visited;
    const std::vector<Digest>* baseline;
    bool expected;
  };
  // Suffixes match only at a dot: "xshop.example" ends in "shop.example" but is another domain, so
  // a cookie for shop.example doesn't apply there and stays fresh.
  const std::vector<Case> cases = {
      {"nothing visited", token("v", "shop.example"), {}, nullptr, true},
      {"only the root visited", token("v", "shop.example"), {"a.shop.example"}, nullptr, true},
      {"host-only cookie, second domain visited", token("v", "a.shop.example"), two, nullptr, true},
      {"parent cookie without baseline", token("v", ".shop.example"), two, nullptr, false},
      {"parent cookie in the baseline", token("stale", ".shop.example"), two, &baseline, false},
      {"parent cookie not in the baseline", token("new", ".shop.example"), two, &baseline, true},
      {"parent cookie, empty baseline", token("new", "shop.example"), two, &empty_baseline, true},
      {"covers an unrelated visit exactly", token("v", "b.shop.example"), two, nullptr, false},
      {"visited suffix without a dot", token("v", "shop.example"), {"a.shop.example", "xshop.example"}, nullptr, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_fresh_merchant_token(c.cookie, root, c.visited, c.baseline), c.expected) << c.what;
}

TEST_F(WatcherTest, AStaleParentDomainTokenRecordedBeforeCompletionIsRefused) {
  // The service page under shop.example; the window also visits b.shop.example, where the
  // stale parent-domain token already exists.
  const LoginTarget target{u("https://a.shop.example/login"), false};
  // The visit to b comes first so that the window ends on the login page with two domains
  // recorded. That is the situation in which the watch takes a baseline before completion.
  probe.show("https://b.shop.example/sso");
  probe.show("https://a.shop.example/login");
  probe.cookies = std::vector<Cookie>{token("stale", ".shop.example")};
  probe.on_sleep = [&](auto elapsed) {
    // Two pauses of 250 ms lead here. From now on the page is complete and the watch polls at 1500
    // and 2500 ms; "stale" is in the baseline and is refused each time.
    if (elapsed == 500ms) {
      probe.show("https://a.shop.example/main_menu");
      probe.cookies->push_back(site("5", "a.shop.example"));
    }
    // The hook compares for equality, so the moment must be one at which a pause really ends; 2000
    // ms would never match.
    if (elapsed == 2500ms) probe.cookies->push_back(token("fresh", ".shop.example"));
  };
  EXPECT_EQ(text(run(make_watch(target))), "true");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, "fresh");
  // The baseline was read once, with the token name alone, for the page's root.
  EXPECT_EQ(probe.cookie_reads.front(), std::vector<std::string_view>{merchant_token_cookie});
  EXPECT_EQ(std::count(probe.cookie_reads.begin(), probe.cookie_reads.end(),
                       std::vector<std::string_view>{merchant_token_cookie}),
            1);
}

TEST_F(WatcherTest, WithoutABaselineEveryTokenThatAlsoAppliesElsewhereIsRefused) {
  const LoginTarget target{u("https://a.shop.example/login"), false};
  probe.show("https://b.shop.example/sso");
  probe.show("https://a.shop.example/login");
  // The URL changes between the baseline's cookie read and its URL check, every time.
  probe.on_url_read = [&](int reads) {
    // Every second read returns a different URL from the one before it, so the baseline can't be
    // tied to one page and is dropped. Numbering the query makes each URL new.
    if (probe.url->path() == "/login" && reads % 2 == 0) probe.show("https://a.shop.example/login?n=" + std::to_string(reads));
  };
  probe.cookies = std::vector<Cookie>{token("parent", ".shop.example"), site("5", "a.shop.example")};
  probe.on_sleep = [&](auto elapsed) {
    if (elapsed == 1s) probe.show("https://a.shop.example/main_menu");
    // Completion comes at 1 s, and the parent token is then refused at each poll. At 5 s a token
    // for the exact host arrives, which doesn't apply to b.shop.example and so needs no baseline.
    if (elapsed == 5s) probe.cookies->push_back(token("host-only", "a.shop.example"));
  };
  EXPECT_EQ(text(run(make_watch(target))), "true");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, "host-only");
}

TEST_F(WatcherTest, DefaultPageAfterVisitingTheSecondMerchantHost) {
  // No baseline is ever taken for the login page's host (it is complete at once), so a
  // token for a parent of both merchant hosts would be refused; the host's own is taken.
  probe.show("https://" + admin_host + "/sso");
  probe.show("https://" + login_host + "/sup/login.jsp");
  // Keeps the dot, so a host x.y.z gives ".y.z". The host must contain a dot, or substr would
  // throw.
  const std::string parent = login_host.substr(login_host.find('.'));
  probe.cookies = std::vector<Cookie>{token("parent", parent), token("own", login_host)};
  EXPECT_EQ(text(run(make_watch(default_page))), "true");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].token, "own");
}

// Several endings in a row on one probe, each run undoing the condition that ended the one before.
// A closed window and a cancel end quietly with false, while a changed session cookie gives a
// message.
TEST_F(WatcherTest, EndingsBeforeTheCallback) {
  probe.show("https://" + login_host + "/main_menu");
  probe.cookies = std::nullopt;  // cookie reads fail: waited for in 1 s steps
  probe.on_sleep = [&](auto elapsed) {
    if (elapsed == 3s) probe.window_exists = false;
  };
  EXPECT_EQ(text(run(make_watch(default_page))), "false");
  EXPECT_EQ(probe.sleeps, std::vector<std::chrono::milliseconds>(3, 1000ms));

  probe.window_exists = true;
  // The first poll still sees the right account; the change comes during the pause and is noticed
  // at the next poll.
  probe.on_sleep = [&](auto) { probe.cookie = "better-auth.session_token=other"; };
  EXPECT_EQ(text(run(make_watch(default_page))), account_switched_message);

  probe.cookie = std::nullopt;  // a cookie that vanished counts as changed too
  probe.on_sleep = {};
  EXPECT_EQ(text(run(make_watch(default_page))), account_switched_message);

  probe.cookie = "better-auth.session_token=s1";
  // Placed last because all runs here share token_, and a run after this one would start out
  // cancelled.
  token_->cancel();
  EXPECT_EQ(text(run(make_watch(default_page))), "false");
  EXPECT_TRUE(sent.empty());
}

TEST_F(WatcherTest, AnIpHostRootAndAPoisonedStateEndTheWatch) {
  const LoginTarget target{u("https://login.shop.example/start"), false};
  probe.show("https://203.0.113.9/main_menu");
  // The path completes the login, but an IP address is not accepted as the root of a shop, so the
  // watch ends with an error and doesn't wait.
  EXPECT_EQ(text(run(make_watch(target))), invalid_shop_url_message);

  probe.show("https://other.shop.example/main_menu");
  probe.show("https://login.shop.example/step");  // two domains: the baseline step runs
  try {
    // Throwing while the lock is held poisons the state for the rest of the test.
    auto held = state_->lock();
    throw std::runtime_error("hook fails");
  } catch (const std::runtime_error&) {
  }
  // A poisoned state hides the page (read_login_window_url gives none), so the watch waits
  // until the deadline without reading cookies.
  EXPECT_EQ(text(run(make_watch(target))), login_timed_out_message);
  // Covers both runs: the IP host was refused before its cookies were read.
  EXPECT_TRUE(probe.cookie_reads.empty());
}

TEST_F(WatcherTest, ACallbackThatFindsThePageMovedPollsAgainAtOnce) {
  probe.show("https://" + login_host + "/main_menu");
  probe.cookies = std::vector<Cookie>{token("t", login_host)};
  send_answers = {std::nullopt, WatchResult(tovi::framework::fail(tovi::framework::ErrorCode::failed, "refused"))};
  EXPECT_EQ(text(run(make_watch(default_page))), "refused");
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(probe.sleeps.empty());
}

}  // namespace

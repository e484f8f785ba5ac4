#include <gtest/gtest.h>
#include <tovi/build_config.h>

#include "support/test_urls.h"

#include "business_login/login_navigation.h"
#include "business_login/page_state.h"

using namespace tovi::business_login;
using tovi::url::Url;

namespace {

const std::string login_host(tovi::build::merchant_login_host);
const std::string admin_host(tovi::build::merchant_admin_host);

Url u(const std::string& text) { return tovi::test::parse_url(text); }

// The flag tells the two kinds of login apart: true for the built-in merchant page, false for a
// page given by a service. It turns the host rule around, as the table below shows.
LoginTarget default_target() { return {u("https://" + login_host + "/sup/login.jsp?siteId=42"), true}; }
LoginTarget service_target() { return {u("https://login.service.example/start"), false}; }

// Starts a new counter for each link, so the limit on upgrades cannot affect the table. An upgrade
// is itself a refusal of the link, which is why allow is looked at first.
std::string decide(const LoginTarget& target, const std::string& link) {
  std::atomic<unsigned> upgrades{0};
  auto decision = decide_login_navigation(target, u(link), upgrades);
  if (decision.allow) return "allow";
  return decision.renavigate ? "upgrade " + decision.renavigate->href() : "deny";
}

TEST(LoginNavigation, DecisionTable) {
  const auto merchant = default_target();
  const auto service = service_target();
  struct Case {
    const LoginTarget& target;
    std::string link;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {merchant, "https://" + login_host + "/main_menu", "allow"},
      {merchant, "https://" + admin_host + "/x?y#z", "allow"},
      {merchant, "https://" + login_host + "./a", "allow"},
      {merchant, "https://" + admin_host + "../a", "allow"},
      {merchant, "https://" + login_host + ":443/a", "allow"},
      {merchant, "http://" + login_host + "/a?b", "upgrade https://" + login_host + "/a?b"},
      {merchant, "http://" + admin_host + ":80/a", "upgrade https://" + admin_host + "/a"},
      {merchant, "http://" + login_host + ":8080/a", "deny"},
      {merchant, "https://" + login_host + ":8443/a", "deny"},
      {merchant, "https://sub." + login_host + "/a", "deny"},
      {merchant, "https://elsewhere.example/", "deny"},
      {merchant, "http://elsewhere.example/", "deny"},
      {merchant, "https://user@" + login_host + "/", "deny"},
      {merchant, "http://user@" + login_host + "/", "deny"},
      {merchant, "https://127.0.0.1/", "deny"},
      {merchant, "ftp://" + login_host + "/", "deny"},
      {merchant, "javascript:alert(1)", "deny"},
      {service, "https://other.example/a", "allow"},
      {service, "https://203.0.113.7/a", "allow"},  // an IP host is not on a merchant host
      {service, "https://" + login_host + "/sup/login.jsp", "deny"},
      {service, "https://" + admin_host + "./", "deny"},
      {service, "http://other.example/a", "upgrade https://other.example/a"},
      {service, "http://" + login_host + "/", "deny"},
      {service, "https://intranet/", "deny"},
      {service, "https://printer.local/", "deny"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.target, c.link), c.expected) << c.link;
    // The window's web process refuses early exactly what the hook does not allow.
    EXPECT_EQ(login_navigation_rule(c.target).allows(u(c.link)), c.expected == "allow") << c.link;
  }
}

TEST(LoginNavigation, TheFirstEightUpgradesGoOnTheNinthIsRefused) {
  const auto target = default_target();
  // One counter for all the calls, as a window would keep it; the limit is on the total, not on
  // one address.
  std::atomic<unsigned> upgrades{0};
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(decide_login_navigation(target, u("http://" + login_host + "/p" + std::to_string(i)), upgrades)
                    .renavigate)
        << i;
  // Allowed https links do not count.
  EXPECT_TRUE(decide_login_navigation(target, u("https://" + login_host + "/ok"), upgrades).allow);
  // Links p0 to p7 used up the eight upgrades, so p8 gets neither permission nor a new address.
  auto ninth = decide_login_navigation(target, u("http://" + login_host + "/p8"), upgrades);
  EXPECT_FALSE(ninth.allow);
  EXPECT_FALSE(ninth.renavigate);
}

TEST(IsMerchantHost, TrailingDotsOnlyNoSubdomains) {
  EXPECT_TRUE(is_merchant_host(login_host));
  EXPECT_TRUE(is_merchant_host(admin_host + "..."));
  // Without its dots nothing is left, and an empty host must not match.
  EXPECT_FALSE(is_merchant_host("..."));
  EXPECT_FALSE(is_merchant_host(""));
  EXPECT_FALSE(is_merchant_host("www." + login_host));
  // The host without its first letter: the comparison is on the whole name, not on a part of it.
  EXPECT_FALSE(is_merchant_host(login_host.substr(1)));
}

TEST(LoginWindowOpen, MerchantAndMcpLabelsCount) {
  EXPECT_TRUE(login_window_open({"main", "business-login"}));
  EXPECT_TRUE(login_window_open({"business-login-local-x"}));
  EXPECT_TRUE(login_window_open({"mcp-login-anything"}));
  // "mcp-login" lacks the dash and id that follow in a real label, so it does not count, whereas
  // "business-login" counts on its own.
  EXPECT_FALSE(login_window_open({"main", "mcp-login", "business-logi"}));
  EXPECT_FALSE(login_window_open({}));
}

TEST(LoginPageState, VisitedDomainsAndTheLastFinishedPage) {
  LoginPageState state;
  using tovi::framework::PageLoadKind;
  // A load that has only started counts as a visit, but the page is not finished yet.
  record_page_load(state, u("https://" + login_host + "/sup/login.jsp"), PageLoadKind::started);
  EXPECT_FALSE(state.last_finished);
  record_page_load(state, u("https://" + login_host + "/sup/login.jsp?a=1"), PageLoadKind::finished);
  ASSERT_TRUE(state.last_finished);
  // Query and fragment are not compared; path and origin are.
  EXPECT_TRUE(is_last_finished_page(state.last_finished, u("https://" + login_host + "/sup/login.jsp?b=2#f")));
  // A slash at the end makes a different path; scheme and port are compared as well.
  EXPECT_FALSE(is_last_finished_page(state.last_finished, u("https://" + login_host + "/sup/login.jsp/")));
  EXPECT_FALSE(is_last_finished_page(state.last_finished, u("http://" + login_host + "/sup/login.jsp")));
  EXPECT_FALSE(is_last_finished_page(state.last_finished, u("https://" + login_host + ":8443/sup/login.jsp")));

  // An IP address adds nothing to the visited domains, yet the page still becomes the last
  // finished one.
  record_page_load(state, u("https://203.0.113.5/x"), PageLoadKind::finished);  // no domain recorded
  EXPECT_TRUE(is_last_finished_page(state.last_finished, u("https://203.0.113.5/x")));
  record_page_load(state, u("https://" + admin_host + "/y"), PageLoadKind::started);
  EXPECT_FALSE(is_last_finished_page(state.last_finished, u("https://" + admin_host + "/y")));
  // The login host was recorded twice and appears once, the IP address is absent, and the admin
  // host is there although its load only started.
  EXPECT_EQ(state.visited, (std::unordered_set<std::string>{login_host, admin_host}));
  // Before any page has finished, no address matches.
  EXPECT_FALSE(is_last_finished_page(std::nullopt, u("https://" + login_host + "/")));
}

}  // namespace

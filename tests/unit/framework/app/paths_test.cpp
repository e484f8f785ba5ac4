/*
 * Checks which per-user folders a PathResolver derives from environment variables and an
 * application identifier. The variables come from a getter function over a map, so the process's
 * own environment plays no part. Tables pair an environment with the expected paths, where an
 * empty optional stands for an error. The remaining tests cover identifiers that cannot be a
 * folder name and a change of environment between two calls.
 */
#include "framework/app/paths.h"

#include <gtest/gtest.h>

#include <map>

namespace tovi::framework {
namespace {

constexpr const char* id = "com.example.tovi.desktop.client.app";

// The returned getter owns the map. A missing name gives no value while an empty variable gives an
// empty string, so the resolver itself must treat the empty one as unset.
EnvGetter env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  std::optional<std::string> data, logs, runtime;  // none: an error
};

TEST(PathResolver, ResolvesEachFolderFromItsOwnBase) {
  const std::string i = id;
  // With XDG_DATA_HOME=/d the data folder is /d/ plus the identifier, and XDG_STATE_HOME=/s gives
  // /s/, the identifier and then /logs. XDG_RUNTIME_DIR is used as it stands, without the
  // identifier; only the fallback to the data folder brings it in.
  const Case cases[] = {
      {"XDG variables win over HOME",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
       "/d/" + i, "/s/" + i + "/logs", "/run/user/7"},
      {"HOME gives the defaults; the runtime folder falls back to the data folder",
       {{"HOME", "/home/u"}},
       "/home/u/.local/share/" + i, "/home/u/.local/state/" + i + "/logs", "/home/u/.local/share/" + i},
      {"empty and relative variables count as unset",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "rel/state"}, {"XDG_RUNTIME_DIR", "run"}},
       "/home/u/.local/share/" + i, "/home/u/.local/state/" + i + "/logs", "/home/u/.local/share/" + i},
      {"the bases fail independently: only the data base", {{"XDG_DATA_HOME", "/d"}}, "/d/" + i, std::nullopt,
       "/d/" + i},
      {"the bases fail independently: only the state base", {{"XDG_STATE_HOME", "/s"}}, std::nullopt,
       "/s/" + i + "/logs", std::nullopt},
      {"nothing at all", {}, std::nullopt, std::nullopt, std::nullopt},
      {"a relative HOME is no HOME", {{"HOME", "home/u"}}, std::nullopt, std::nullopt, std::nullopt},
      {"runtime folder without any data base", {{"XDG_RUNTIME_DIR", "/run/user/7"}}, std::nullopt, std::nullopt,
       "/run/user/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PathResolver paths(id, env_of(c.env));
    auto data = paths.app_data_dir();
    auto logs = paths.app_log_dir();
    auto runtime = paths.runtime_dir();
    auto login = paths.login_webview_dir();
    // Asserted before the paths are read, since an error holds no path to dereference.
    ASSERT_EQ(data.has_value(), c.data.has_value());
    ASSERT_EQ(logs.has_value(), c.logs.has_value());
    ASSERT_EQ(runtime.has_value(), c.runtime.has_value());
    // The login folder lies inside the data folder, so it exists or fails with it and needs no
    // column of its own.
    ASSERT_EQ(login.has_value(), c.data.has_value());
    if (c.data) {
      EXPECT_EQ(data->string(), *c.data);
      EXPECT_EQ(login->string(), *c.data + "/login-webview");
    } else {
      // The message must name the variable that would have helped.
      EXPECT_NE(data.error().message.find("XDG_DATA_HOME"), std::string::npos) << data.error().message;
    }
    if (c.logs) {
      EXPECT_EQ(logs->string(), *c.logs);
    } else {
      EXPECT_NE(logs.error().message.find("XDG_STATE_HOME"), std::string::npos) << logs.error().message;
    }
    if (c.runtime) {
      EXPECT_EQ(runtime->string(), *c.runtime);
    }
  }
}

TEST(PathResolver, TheCacheFolderIsXdgCacheHomeElseDotCacheInHome) {
  const std::string i = id;
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> cache;
  };
  // In the last row the relative "c" counts as unset and there is no HOME to fall back on, so the
  // result is an error.
  const Case cases[] = {
      {{{"XDG_CACHE_HOME", "/c"}, {"HOME", "/home/u"}}, "/c/" + i},
      {{{"HOME", "/home/u"}}, "/home/u/.cache/" + i},
      {{{"XDG_CACHE_HOME", "c"}, {"HOME", "/home/u"}}, "/home/u/.cache/" + i},  // relative: unset
      {{{"XDG_CACHE_HOME", "c"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cache = PathResolver(id, env_of(c.env)).app_cache_dir();
    // An error is folded into an empty optional, so one comparison covers both outcomes.
    EXPECT_EQ(cache ? std::optional(cache->string()) : std::nullopt, c.cache);
  }
}

TEST(PathResolver, RefusesAnIdentifierThatIsNotOneFolderName) {
  // The identifier becomes one part of a path: a slash would add levels, ".." would climb out of
  // the base, and an empty name or "." would mean the base itself.
  for (const char* bad : {"", ".", "..", "a/b", "../escape"}) {
    SCOPED_TRACE(bad);
    PathResolver paths(bad, env_of({{"HOME", "/home/u"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}));
    EXPECT_FALSE(paths.app_data_dir());
    EXPECT_FALSE(paths.app_log_dir());
    // Refused even though XDG_RUNTIME_DIR is set and its path would not contain the identifier.
    EXPECT_FALSE(paths.runtime_dir());
  }
}

TEST(PathResolver, ReadsTheEnvironmentAtEachCall) {
  std::map<std::string, std::string> vars{{"HOME", "/home/a"}};
  // Captures the map by reference, unlike env_of, so the change below is visible to the same
  // resolver. A path remembered from the first call would still say /home/a.
  PathResolver paths(id, [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  });
  EXPECT_EQ(paths.app_data_dir()->string(), std::string("/home/a/.local/share/") + id);
  vars["HOME"] = "/home/b";
  EXPECT_EQ(paths.app_data_dir()->string(), std::string("/home/b/.local/share/") + id);
}

}  // namespace
}  // namespace tovi::framework

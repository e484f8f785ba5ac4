/*
 * Turns permission manifests and capabilities into per-command grant lists, then decides calls
 * against those lists. resolve_acl expands each capability's references through collect and stops
 * at the first error, so a caller gets a complete result or none. check_command later matches a
 * Caller's labels and page against the grants. Nothing is allowed by default, and a matching deny
 * grant outweighs any number of allow grants.
 */
#include "framework/config/acl.h"

#include <fmt/format.h>

#include <algorithm>

namespace tovi::framework {
namespace {

// Identifiers: lowercase ASCII letters, digits, '-' and '_'; not starting or ending with
// '-'. Manifest names may hold ':' between such parts ("core:window").
bool valid_part(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Checks one part per round. "core:window" yields "core", then "window" from index 5, and passes;
// "core::window" and "core:" fail because they contain an empty part.
bool valid_manifest_name(std::string_view s) {
  if (s == app_manifest_name) return true;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = s.find(':', start);
    if (!valid_part(s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start))) {
      return false;
    }
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

const PermissionManifest* find_manifest(const std::vector<PermissionManifest>& manifests, std::string_view name) {
  for (const auto& m : manifests) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Collects the permissions a reference names: a permission, a named set, or "default".
// Sets name permissions (or other sets) of the same manifest; depth bounds cycles.
Result<void> collect(const PermissionManifest& manifest, std::string_view identifier, int depth,
                     std::vector<const Permission*>& out) {
  // The reference itself is depth 0, so a permission can sit below at most eight nested sets. Sets
  // that name each other would otherwise recurse without end.
  if (depth > 8) return fail(ErrorCode::failed, fmt::format("permission sets of \"{}\" nest too deep", manifest.name));
  if (auto it = manifest.permissions.find(std::string(identifier)); it != manifest.permissions.end()) {
    // Compared by address, so a permission reached through several sets is listed once, at its
    // first place. The pointers refer into the manifest, which must outlive out.
    if (std::find(out.begin(), out.end(), &it->second) == out.end()) out.push_back(&it->second);
    return {};
  }
  const PermissionSet* set = nullptr;
  // A permission hides a set of the same name, and a set literally named "default" hides
  // default_set.
  if (auto it = manifest.sets.find(std::string(identifier)); it != manifest.sets.end()) {
    set = &it->second;
  } else if (identifier == "default" && manifest.default_set) {
    set = &*manifest.default_set;
  }
  if (!set) {
    return fail(ErrorCode::failed, fmt::format("permission \"{}\" not found in \"{}\"", identifier, manifest.name));
  }
  for (const auto& member : set->permissions) {
    if (auto r = collect(manifest, member, depth + 1, out); !r) return r;
  }
  return {};
}

// Either label list may supply the match, so a grant whose window patterns miss can still apply
// through its web-view patterns. Two empty lists match nobody.
bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  bool window_ok = std::any_of(grant.windows.begin(), grant.windows.end(),
                               [&](const std::string& p) { return label_matches(p, caller.window_label); }) ||
                   std::any_of(grant.webviews.begin(), grant.webviews.end(),
                               [&](const std::string& p) { return label_matches(p, caller.webview_label); });
  if (!window_ok) return false;
  if (grant.is_local()) return caller.local;
  // A local page never matches a remote grant, even if the URL pattern would fit it, and a caller
  // without a known URL matches none.
  return !caller.local && caller.page_url && grant.remote->matches(*caller.page_url);
}

bool any_matches(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& map, std::string_view command,
                 const Caller& caller) {
  auto it = map.find(command);
  if (it == map.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const CommandGrant& g) { return grant_matches(g, caller); });
}

}  // namespace

Result<PermissionRef> PermissionRef::parse(std::string_view text) {
  PermissionRef ref;
  // The last colon splits the text because manifest names may contain colons themselves, while
  // identifiers may not.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    ref.manifest = std::string(app_manifest_name);
    ref.identifier = std::string(text);
  } else {
    ref.manifest = std::string(text.substr(0, colon));
    ref.identifier = std::string(text.substr(colon + 1));
    if (!valid_manifest_name(ref.manifest)) {
      return fail(ErrorCode::failed, fmt::format("invalid permission reference \"{}\"", text));
    }
  }
  // Also catches an empty identifier, as in "core:window:".
  if (!valid_part(ref.identifier))
    return fail(ErrorCode::failed, fmt::format("invalid permission reference \"{}\"", text));
  return ref;
}

std::string PermissionRef::text() const {
  // The program's own manifest is left out, so "__app-acl__:x" is written back as "x", which
  // parses to the same reference.
  if (manifest == app_manifest_name) return identifier;
  return manifest + ":" + identifier;
}

Result<ResolvedAcl> resolve_acl(const std::vector<PermissionManifest>& manifests,
                                const std::vector<Capability>& capabilities, std::string_view platform) {
  ResolvedAcl acl;
  acl.has_app_acl = find_manifest(manifests, app_manifest_name) != nullptr;

  for (const auto& cap : capabilities) {
    // A platform list that is present but empty skips the capability everywhere; only an absent
    // list means every platform. Skipped capabilities are not validated, so a bad pattern in one
    // raises no error on this platform.
    if (cap.platforms &&
        std::find(cap.platforms->begin(), cap.platforms->end(), platform) == cap.platforms->end()) {
      continue;
    }
    // Character classes are not understood by label_matches; refuse them rather than
    // match them literally.
    for (const auto* labels : {&cap.windows, &cap.webviews}) {
      for (const auto& w : *labels) {
        if (w.find_first_of("[]") != std::string::npos) {
          return fail(ErrorCode::failed,
              fmt::format("capability \"{}\": unsupported label pattern \"{}\"", cap.identifier, w));
        }
      }
    }
    // Parsed once per capability and before its permissions, so a bad URL pattern fails even when
    // no command would use it.
    std::vector<UrlPattern> patterns;
    if (cap.remote) {
      for (const auto& text : *cap.remote) {
        auto pattern = UrlPattern::parse(text);
        if (!pattern)
          return fail(ErrorCode::failed, fmt::format("capability \"{}\": {}", cap.identifier, pattern.error().message));
        patterns.push_back(std::move(*pattern));
      }
    }

    auto add = [&](auto& map, const std::string& command) {
      // Creates the command's entry even if no grant follows. A capability that is neither local
      // nor has URL patterns leaves an empty list, which matches no caller. With local set and two
      // patterns, each command gets three grants.
      auto& grants = map[command];
      if (cap.local) grants.push_back(CommandGrant{cap.windows, cap.webviews, std::nullopt});
      for (const auto& pattern : patterns) grants.push_back(CommandGrant{cap.windows, cap.webviews, pattern});
    };

    for (const auto& ref : cap.permissions) {
      const PermissionManifest* manifest = find_manifest(manifests, ref.manifest);
      if (!manifest) {
        return fail(ErrorCode::failed,
            fmt::format("capability \"{}\": unknown permission manifest \"{}\"", cap.identifier, ref.manifest));
      }
      // Starts afresh for each reference, so two references to the same permission add its grants
      // twice; matching asks only whether one fits, so the outcome is the same.
      std::vector<const Permission*> permissions;
      if (auto r = collect(*manifest, ref.identifier, 0, permissions); !r) {
        return fail(ErrorCode::failed, fmt::format("capability \"{}\": {}", cap.identifier, r.error().message));
      }
      for (const Permission* permission : permissions) {
        for (const auto& command : permission->allow) add(acl.allowed, command);
        // Denials carry the same labels and contexts as the capability that brings them in, so
        // they apply only to callers that capability covers.
        for (const auto& command : permission->deny) add(acl.denied, command);
      }
    }
  }
  return acl;
}

bool is_local_asset_origin(const url::Url& page) {
  // Only scheme and host are compared, and both must be equal; the path plays no part.
  return page.scheme() == local_asset_scheme && page.host() == local_asset_host;
}

Caller Caller::for_page(std::string window_label, std::string webview_label, const url::Url& page) {
  Caller caller;
  caller.window_label = std::move(window_label);
  caller.webview_label = std::move(webview_label);
  caller.local = is_local_asset_origin(page);
  caller.page_url = page;
  return caller;
}

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    // A "*" in the pattern is always the wildcard, even where the label holds a "*"
    // too: taken as a literal it would leave no point to backtrack to.
    if (p < pattern.size() && pattern[p] == '*') {
      // Lets the "*" match nothing at first and remembers where to resume. Only the latest "*" is
      // kept, since an earlier one never needs to take more once a later one has been reached.
      star = p++;
      mark = l;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" take one more character and retries. For "*ab" on "aab", the first "a"
      // matches but "b" fails at index 1, so mark becomes 1 and "ab" then matches from there.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // With the label used up, whatever pattern remains after trailing stars is unmatched: "main?"
  // fails on "main", while "main*" matches it.
  return p == pattern.size();
}

std::string acl_refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

Result<void> check_command(const ResolvedAcl& acl, const Caller& caller, std::string_view command) {
  if (command == channel_fetch_command) return {};
  // A command without an entry in allowed is refused. Denied and unlisted commands give the same
  // text, so the page cannot tell them apart.
  if (any_matches(acl.denied, command, caller) || !any_matches(acl.allowed, command, caller)) {
    return fail(ErrorCode::failed, acl_refusal(command));
  }
  return {};
}

}  // namespace tovi::framework

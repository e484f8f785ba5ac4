#pragma once

// The updater component: reads a release manifest, downloads a release package with
// progress into an UpdatePackage, checks its minisign signature against the configured
// public key (a prehashed signature against the hash taken while the package arrived), and
// hands it to the installer.
//
// The manifest is read by update_manifest.h; HTTP 204 means nothing is offered. The
// component's "pubkey" setting is the base64 of a minisign.pub file.
//
// No redirect is followed (a redirect is an unsuccessful status), every request is bounded
// by the time-out from connecting to the last byte, manifests hold at most 4 MiB and
// packages at most 512 MiB.
//
// Installing verifies the bytes again, checks that they are an ELF executable or a #!
// script and writes them into a fresh install folder (update_install.h), all before it runs
// the exit hook; then it starts the file and ends the process with exit code 0. A start that
// fails after the exit hook is one line on standard error and exit code 1.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app/component.h"
#include "framework/error.h"
#include "framework/update/minisign.h"
#include "framework/update/semver.h"
#include "framework/update/update_manifest.h"
#include "framework/update/update_package.h"
#include "net/blocking_client.h"
#include "url/url.h"

namespace tovi::framework {

class App;

inline constexpr std::size_t manifest_size_limit = 4u << 20;
inline constexpr std::size_t package_size_limit = 512u << 20;

// Gets the running version and the release's; an update is offered only on true.
using VersionComparator = std::function<bool(const SemVer& current, const SemVer& release)>;
// Once per piece of the package: its length, and the response's Content-Length when that
// is a decimal number.
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;

// What an updater was built with; an update keeps it for its download and installation.
struct UpdaterSettings {
  std::vector<url::Url> endpoints;
  net::ClientOptions client;
  std::function<void()> on_before_exit;
  VersionComparator comparator;
  SemVer current_version;
  MinisignPublicKey key;
  // Where installers go when the temp folder is mounted noexec.
  std::optional<std::filesystem::path> fallback_install_root;
};

// An offered release, with what its download and installation need.
class Update {
 public:
  Update(std::string version, url::Url download_url, std::string signature,
         std::shared_ptr<const UpdaterSettings> settings);

  std::string version;  // the manifest's text
  url::Url download_url;
  std::string signature;  // base64 of the .minisig file
  std::string target;

  // The package, after the signature verified.
  Result<UpdatePackage> download(const ChunkCallback& on_chunk, const std::function<void()>& on_download_finish) const;
  // Verifies again, checks and writes the installer, runs the exit hook, starts the
  // installer and ends the process; returns only what failed before the exit hook.
  Error install(const UpdatePackage& package) const;

 private:
  Result<MinisignSignature> read_signature() const;
  Result<void> verify(const UpdatePackage& package, const MinisignSignature& minisig) const;
  std::shared_ptr<const UpdaterSettings> settings_;
};

class Updater {
 public:
  // None for HTTP 204 or a release the comparator does not take; otherwise the update, or
  // what failed.
  Result<std::optional<Update>> check() const;

 private:
  friend class UpdaterBuilder;
  explicit Updater(std::shared_ptr<const UpdaterSettings> settings) : settings_(std::move(settings)) {}
  Result<std::optional<Update>> check_endpoint(const net::BlockingClient& client, const url::Url& endpoint) const;
  std::shared_ptr<const UpdaterSettings> settings_;
};

class UpdaterBuilder {
 public:
  // Every endpoint must be https.
  Result<void> set_endpoints(std::vector<url::Url> endpoints);
  UpdaterBuilder& timeout(std::chrono::milliseconds timeout);
  UpdaterBuilder& on_before_exit(std::function<void()> hook);
  UpdaterBuilder& version_comparator(VersionComparator comparator);
  // Fails without endpoints, or when the public key or the running version is unreadable.
  Result<Updater> build() const;

 private:
  friend Result<UpdaterBuilder> updater_builder(const App& app);
  UpdaterBuilder() = default;
  std::vector<url::Url> endpoints_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
  std::function<void()> on_before_exit_;
  VersionComparator comparator_;
  std::string pubkey_;
  std::string current_version_;
  std::optional<std::filesystem::path> fallback_install_root_;
  net::ClientOptions client_;
};

struct UpdaterOptions {
  // Certificates and connect-to routes of the requests (unit tests); the time-outs come
  // from the builder.
  net::ClientOptions client;
};

// Registered under "updater"; its initialisation fails when the configuration's "updater"
// entry is missing, is not an object, or has no text "pubkey".
std::unique_ptr<Component> updater_component(UpdaterOptions options = {});

// A builder with the public key read afresh from the configuration's "updater" entry, the
// configuration's version as the running version and the application's cache folder's
// "updates" as the fallback install root; fails when the component is not registered.
Result<UpdaterBuilder> updater_builder(const App& app);

}  // namespace tovi::framework

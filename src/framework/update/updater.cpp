/*
 * Takes a release from its manifest to a running installer. A builder filled from the
 * application's configuration produces one settings object, which the updater and the updates it
 * offers share read-only. check() asks the endpoints in turn, download() streams the package
 * through a size cap into a memory file and verifies it, and install() verifies it again before
 * writing and starting it. Failures travel back as errors until the exit hook has run; after that
 * the process ends.
 */
#include "framework/update/updater.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <span>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "framework/app/app.h"
#include "framework/app/app_core.h"
#include "framework/config/context.h"
#include "framework/update/update_install.h"

namespace tovi::framework {

namespace {

using nlohmann::json;

// A view of the same memory, not a copy: it is valid only as long as the text behind it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::string> decode_base64_text(std::string_view text) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// A Content-Length of decimal digits only.
std::optional<std::uint64_t> content_length(const net::Response& response) {
  auto header = response.header("Content-Length");
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars accepts no sign or leading space for an unsigned value and reports overflow as an
  // error. It stops at the first other character, so "12a" gives 12 with the end short of the
  // text, which the next check refuses.
  auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), value);
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return value;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

using PieceSink = std::function<Result<void>(std::string_view piece)>;

// Hands the body to `take` piece by piece, refusing more than `limit` bytes; each piece
// also goes to `on_chunk`.
Result<void> read_capped(net::Response& response, std::size_t limit, const PieceSink& take,
                         const ChunkCallback& on_chunk) {
  const auto length = content_length(response);
  // An announced length over the limit is refused before any of the body is read. A missing or
  // unreadable length is no error, because the callback below counts what really arrives.
  if (length && *length > limit) return fail(ErrorCode::failed, "the body is larger than allowed");
  std::size_t received = 0;
  std::optional<Error> failure;
  auto read = response.read_body_chunks([&](std::string_view chunk) {
    // Written as a subtraction so that the sum cannot overflow; received never exceeds limit, so
    // the difference cannot wrap. With a limit of 10 and 8 received, a chunk of 2 passes and one
    // of 3 is refused before take sees any of it.
    if (chunk.size() > limit - received) {
      failure = Error{ErrorCode::failed, "the body is larger than allowed"};
      return false;
    }
    if (auto taken = take(chunk); !taken) {
      failure = taken.error();
      return false;
    }
    received += chunk.size();
    // Progress is reported only for a piece that take accepted.
    if (on_chunk) on_chunk(chunk.size(), length);
    return true;
  });
  // Looked at before the read's own result, so that the reason noted in the callback is the one
  // reported when the callback stopped the transfer.
  if (failure) return tl::unexpected(*failure);
  if (!read) return fail(ErrorCode::failed, read.error().render());
  return {};
}

Result<std::string> read_text(net::Response& response, std::size_t limit) {
  std::string body;
  // Reserves only for a length within the limit, so a huge announced length cannot cause a huge
  // allocation.
  if (auto length = content_length(response); length && *length <= limit) body.reserve(*length);
  auto append = [&body](std::string_view piece) -> Result<void> {
    body.append(piece);
    return {};
  };
  if (auto read = read_capped(response, limit, append, {}); !read) return tl::unexpected(read.error());
  return body;
}

// An error here means that no response came. Any HTTP status counts as a response, so callers must
// check it themselves.
Result<net::Response> get(const net::BlockingClient& client, const url::Url& target, std::string_view accept) {
  net::Request request;
  request.url = target;
  request.headers.push_back(net::Header{"Accept", std::string(accept)});
  auto response = client.send(request);
  if (!response) return fail(ErrorCode::failed, response.error().render());
  return std::move(*response);
}

}  // namespace

// --- Updater -------------------------------------------------------------------------------

Result<std::optional<Update>> Updater::check() const {
  auto client = net::BlockingClient::create(settings_->client);
  if (!client) return fail(ErrorCode::failed, client.error().render());
  // Returned as it stands only when the endpoint list is empty; otherwise it is overwritten by
  // each endpoint that fails.
  Error failure{ErrorCode::failed, "no endpoint"};
  for (const auto& endpoint : settings_->endpoints) {
    auto result = check_endpoint(*client, endpoint);
    // Any answer ends the search, including "nothing offered": later endpoints are fallbacks for
    // errors, not further places to look for a release. If all fail, the last one's error is
    // returned.
    if (result) return result;
    failure = result.error();
  }
  return tl::unexpected(failure);
}

Result<std::optional<Update>> Updater::check_endpoint(const net::BlockingClient& client,
                                                      const url::Url& endpoint) const {
  auto response = get(client, endpoint, "application/json");
  if (!response) return tl::unexpected(response.error());
  // Must come before the success check, since 204 lies within 200 to 299 and would otherwise go on
  // to have its body parsed as a manifest.
  if (response->status() == 204) return std::nullopt;
  if (!is_success(response->status())) {
    return fail(ErrorCode::failed, "the manifest request answered " + std::to_string(response->status()));
  }
  auto body = read_text(*response, manifest_size_limit);
  if (!body) return fail(ErrorCode::failed, "the manifest: " + body.error().message);

  auto manifest = read_update_manifest(*body);
  if (!manifest) return tl::unexpected(manifest.error());

  // Without a comparator no release is offered, whatever its version.
  if (!settings_->comparator || !settings_->comparator(settings_->current_version, manifest->parsed_version)) {
    return std::nullopt;
  }
  // The update shares the settings, so it stays usable after the Updater that made it is gone.
  return Update(std::move(manifest->version), std::move(manifest->download_url), std::move(manifest->signature),
                settings_);
}

// --- Update --------------------------------------------------------------------------------

Update::Update(std::string version, url::Url download_url, std::string signature,
               std::shared_ptr<const UpdaterSettings> settings)
    : version(std::move(version)),
      download_url(std::move(download_url)),
      signature(std::move(signature)),
      target(updater_target),
      settings_(std::move(settings)) {}

Result<MinisignSignature> Update::read_signature() const {
  auto signature_file = decode_base64_text(signature);
  if (!signature_file) return fail(ErrorCode::failed, "the signature is not base64");
  return parse_minisign_signature(*signature_file);
}

// A prehashed signature needs only the hash, so the package is read in pieces; the other kind
// needs all its bytes in one buffer, which costs memory of the package's size.
Result<void> Update::verify(const UpdatePackage& package, const MinisignSignature& minisig) const {
  if (minisig.prehashed) {
    MinisignHasher hasher;
    auto read = package.read([&hasher](std::string_view piece) { hasher.update(as_bytes(piece)); });
    if (!read) return tl::unexpected(read.error());
    return minisign_verify_hash(settings_->key, minisig, hasher.finish());
  }
  auto whole = package.bytes();
  if (!whole) return tl::unexpected(whole.error());
  return minisign_verify(settings_->key, minisig, as_bytes(*whole));
}

Result<UpdatePackage> Update::download(const ChunkCallback& on_chunk,
                                       const std::function<void()>& on_download_finish) const {
  // Decoded before anything is requested, so an unreadable signature fails without a download.
  auto minisig = read_signature();
  if (!minisig) return tl::unexpected(minisig.error());
  auto package = UpdatePackage::create();
  if (!package) return tl::unexpected(package.error());
  auto client = net::BlockingClient::create(settings_->client);
  if (!client) return fail(ErrorCode::failed, client.error().render());
  auto response = get(*client, download_url, "application/octet-stream");
  if (!response) return tl::unexpected(response.error());
  if (!is_success(response->status())) {
    return fail(ErrorCode::failed, "the package request answered " + std::to_string(response->status()));
  }
  // A prehashed signature is checked against the hash of what arrived, so the check
  // overlaps the transfer; a legacy one signs the bytes themselves and waits for all of them.
  MinisignHasher hasher;
  auto take = [&](std::string_view piece) -> Result<void> {
    // Stored first, then hashed, so the hash covers exactly the pieces the package holds, in the
    // same order.
    if (auto appended = package->append(piece); !appended) return tl::unexpected(appended.error());
    if (minisig->prehashed) hasher.update(as_bytes(piece));
    return {};
  };
  if (auto read = read_capped(*response, package_size_limit, take, on_chunk); !read) {
    return fail(ErrorCode::failed, "the package: " + read.error().message);
  }
  // Runs when the transfer is complete but before the signature is checked, so it does not mean
  // that the package was accepted.
  if (on_download_finish) on_download_finish();
  // The running hash is finished only for a prehashed signature; otherwise nothing was fed to it,
  // and verify() reads the stored package back.
  auto verified =
      minisig->prehashed ? minisign_verify_hash(settings_->key, *minisig, hasher.finish()) : verify(*package, *minisig);
  if (!verified) return tl::unexpected(verified.error());
  return std::move(*package);
}

Error Update::install(const UpdatePackage& package) const {
  auto minisig = read_signature();
  if (!minisig) return minisig.error();
  // The caller passes the package in, so nothing ties it to this update's download() except this
  // check.
  if (auto verified = verify(package, *minisig); !verified) return verified.error();
  // Four bytes cover the ELF magic number, and "#!" needs only two.
  auto head = package.head(4);
  if (!head) return head.error();
  if (!is_installer_format(*head))
    return Error{ErrorCode::failed, "the package is neither an ELF executable nor a #! script"};
  auto folder = write_installer(installer_file_name(download_url), package, settings_->fallback_install_root);
  if (!folder) return folder.error();
  // The last step after which a failure could still be returned is behind us: from here on every
  // path ends the process.
  if (settings_->on_before_exit) settings_->on_before_exit();
  // The exit clean-up has run: nothing answers the page any more, so the process ends either
  // way, at once, without static destructors racing the threads that are still alive.
  if (auto started = start_installer(folder->program()); !started) {
    // _Exit runs no destructors, so the folder has to be removed explicitly here.
    folder->remove();
    std::fprintf(stderr, "Could not start the desktop update: %s\n", started.error().message.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  folder->release();
  // _Exit need not flush stdio buffers, so pending output is written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// --- UpdaterBuilder ------------------------------------------------------------------------

Result<void> UpdaterBuilder::set_endpoints(std::vector<url::Url> endpoints) {
  // The whole list is checked before it replaces the old one, so one refused endpoint leaves the
  // earlier list untouched. An empty list passes here and is refused by build().
  for (const auto& endpoint : endpoints) {
    if (endpoint.scheme() != "https") return fail(ErrorCode::failed, "an update endpoint must be https");
  }
  endpoints_ = std::move(endpoints);
  return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}

UpdaterBuilder& UpdaterBuilder::on_before_exit(std::function<void()> hook) {
  on_before_exit_ = std::move(hook);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
  comparator_ = std::move(comparator);
  return *this;
}

// Copies the builder's values instead of moving them, so the builder can build again and later
// changes to it do not reach an updater already built.
Result<Updater> UpdaterBuilder::build() const {
  if (endpoints_.empty()) return fail(ErrorCode::failed, "no update endpoint");
  auto key_file = decode_base64_text(pubkey_);
  if (!key_file) return fail(ErrorCode::failed, "the updater's public key is not base64");
  auto key = parse_minisign_public_key(*key_file);
  if (!key) return tl::unexpected(key.error());
  auto current = SemVer::parse(current_version_);
  if (!current) return fail(ErrorCode::failed, "the running version: " + current.error().message);
  auto settings = std::make_shared<UpdaterSettings>();
  settings->endpoints = endpoints_;
  settings->client = client_;
  // One time-out fills all three limits and replaces whatever the component's client options held.
  settings->client.reply_timeout = timeout_;
  settings->client.body_timeout = timeout_;
  settings->client.total_timeout = timeout_;
  settings->on_before_exit = on_before_exit_;
  settings->comparator = comparator_;
  settings->current_version = std::move(*current);
  settings->key = *key;
  settings->fallback_install_root = fallback_install_root_;
  return Updater(std::move(settings));
}

// --- the component -------------------------------------------------------------------------

namespace {

class UpdaterComponent final : public Component {
 public:
  explicit UpdaterComponent(UpdaterOptions options) : options_(std::move(options)) {}
  std::string_view name() const override { return "updater"; }
  Result<void> initialize(App& app) override {
    // Only checks at start-up that the setting is present as text; the value is dropped. Whether
    // it decodes to a key shows first in build().
    auto pubkey = read_pubkey(app);
    if (!pubkey) return tl::unexpected(pubkey.error());
    return {};
  }
  const UpdaterOptions& options() const { return options_; }

  static Result<std::string> read_pubkey(const App& app) {
    const json* entry = app.config().plugin("updater");
    // The entry must be known to be an object before a member is looked up in it.
    if (entry == nullptr || !entry->is_object()) {
      return fail(ErrorCode::failed, "the \"updater\" settings are missing or not an object");
    }
    auto pubkey = entry->find("pubkey");
    if (pubkey == entry->end() || !pubkey->is_string()) {
      return fail(ErrorCode::failed, "the \"updater\" settings have no text \"pubkey\"");
    }
    return pubkey->get<std::string>();
  }

 private:
  UpdaterOptions options_;
};

}  // namespace

std::unique_ptr<Component> updater_component(UpdaterOptions options) {
  return std::make_unique<UpdaterComponent>(std::move(options));
}

Result<UpdaterBuilder> updater_builder(const App& app) {
  auto* component = app.component<UpdaterComponent>();
  if (component == nullptr) return fail(ErrorCode::failed, "the updater component is not registered");
  auto pubkey = UpdaterComponent::read_pubkey(app);
  if (!pubkey) return tl::unexpected(pubkey.error());
  UpdaterBuilder builder;
  builder.pubkey_ = std::move(*pubkey);
  builder.current_version_ = app.config().version;
  // Without a cache folder the fallback root stays empty, and the builder is still returned.
  if (auto cache = app.core().paths().app_cache_dir()) builder.fallback_install_root_ = *cache / "updates";
  builder.client_ = component->options().client;
  return builder;
}

}  // namespace tovi::framework

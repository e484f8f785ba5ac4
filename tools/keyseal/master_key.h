#pragma once

// The per-user master key, kept in the desktop's Secret Service (libsecret) under a
// schema named after the application identifier. There is no other place for it: with
// no Secret Service, or a keyring that stays locked, the key cannot be had and sealing
// fails.

#include <string>

#include <tl/expected.hpp>

#include "keyseal/secret_bytes.h"

namespace tovi::keyseal {

enum class WhenMissing { create, fail };

// The stored key; with WhenMissing::create a new one is made and stored when there is
// none. Errors are one-line reasons without secret bytes.
tl::expected<SecretBytes, std::string> master_key(WhenMissing when_missing);

}  // namespace tovi::keyseal

#pragma once

// The program's own values handed to the framework: its configuration, capabilities,
// permissions and embedded local connection page.

#include "framework/config/context.h"

namespace tovi::cloud_client {

// The embedded asset table and the two script-hash lists, from the build's generated data.
struct ContextInputs {
  framework::EmbeddedAssets assets;
  framework::ScriptHashes global_script_hashes;
  framework::DocumentScriptHashes document_script_hashes;
};

ContextInputs prepare_context_inputs();

// Assembles the application context. Every input is a built-in constant, so a failure
// is a defect of the build: it throws std::logic_error (the start-up thread turns that
// into the "generated context panicked" line and exit code 101).
framework::AppContext build_app_context(framework::EmbeddedAssets assets,
                                        framework::ScriptHashes global_script_hashes,
                                        framework::DocumentScriptHashes document_script_hashes);

// prepare_context_inputs and build_app_context in one, on the calling thread, for callers
// that need no 8 MiB thread of their own (tests and probes); throws as build_app_context does.
framework::AppContext built_in_app_context();

}  // namespace tovi::cloud_client

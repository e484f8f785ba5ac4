#pragma once

// What the UI process and the web-process extension say to each other. Every page call
// and every channel message crosses as a WebKitUserMessage whose parameter is one
// string: the UI process never evaluates script nor holds a script value, so it never
// starts a JavaScript engine of its own (about 6 MB of resident memory).

namespace tovi::framework::gtk::extension {

// Web process -> UI: a call from the bridge's world, the bridge message text (JSON).
// The UI's reply is a message of the same name whose text is the encoded bridge reply.
inline constexpr const char* call_message = "tovi-bridge-call";
// UI -> web process: a script to run in the bridge's world of the top frame.
inline constexpr const char* deliver_message = "tovi-bridge-deliver";
// The function the extension defines in the bridge's world: (text, callback(reply)).
inline constexpr const char* native_function = "__toviBridgeNative";


// The world of the navigation guard's script in windows without the page bridge (with
// the bridge, the script runs in the bridge's world).
inline constexpr const char* guard_world = "tovi-guard";
// The function the extension defines in the guard's world of a guarded page's top frame:
// (url) -> true when the window's rule refuses the URL, which then goes to the UI.
inline constexpr const char* guard_function = "__toviNavigationRefuses";
// Web process -> UI: a top-level navigation the guard stopped, its URL (a string).
inline constexpr const char* refused_message = "tovi-navigation-refused";

}  // namespace tovi::framework::gtk::extension

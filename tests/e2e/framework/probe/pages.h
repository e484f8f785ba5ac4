#pragma once

// The probe's pages, served from the local asset origin (and, by the tests, over http).

#include <string_view>

namespace tovi::probe {

struct Page {
  std::string_view path;
  std::string_view content_type;
  std::string_view body;
};

// Calls every command through the bridge and logs "REPORT <json>"; with ?frame=<url> it
// then embeds that page in a frame.
inline constexpr std::string_view acl_html = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>acl</title><script src="acl.js"></script></head>
<body><p>bridge calls</p></body></html>
)page";

inline constexpr std::string_view acl_js = R"page(
(async () => {
  const commands = [
    'cloud_connection_info', 'connect_cloud', 'start_model_channel', 'store_model_keys', 'model_auth_begin',
    'model_auth_finish', 'model_auth_cancel', 'authorize_business', 'mcp_login', 'cloud_shell_update_status',
    'cloud_request_shell_update', 'plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize',
    'plugin:opener|open_url', 'plugin:window|close', 'Connect_cloud',
  ];
  const params = new URLSearchParams(location.search);
  const results = {};
  const bridge = window.__TOVI_BRIDGE__;
  for (const command of commands) {
    try {
      results[command] = { ok: true, value: await bridge.invoke(command, {}) };
    } catch (error) {
      results[command] = { ok: false, error };
    }
  }
  console.log('REPORT ' + JSON.stringify({ name: params.get('name'), href: location.href, top: window.top === window, results }));
  if (params.has('frame')) {
    const frame = document.createElement('iframe');
    frame.src = params.get('frame');
    document.body.appendChild(frame);
  }
})();
)page";

// An inline script (must not run), an inline style and a data: image (both allowed), an
// image of the page's own origin (allowed) and one of another origin (refused).
inline constexpr std::string_view csp_html = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>csp</title>
<script>window.__inline = 'ran';</script>
<script src="csp.js"></script>
</head><body>
<p id="styled" style="color: rgb(255, 0, 0)">styled</p>
<img id="data" src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs=">
<img id="self" src="pixel.gif">
</body></html>
)page";

inline constexpr std::string_view csp_js = R"page(
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
const loaded = (img) => new Promise((resolve) => {
  if (img.complete) return resolve(img.naturalWidth > 0);
  img.addEventListener('load', () => resolve(true));
  img.addEventListener('error', () => resolve(false));
});
window.addEventListener('load', async () => {
  const other = new URLSearchParams(location.search).get('other');
  const img = document.createElement('img');
  img.src = other;
  document.body.appendChild(img);
  let evalRan = false;
  try { evalRan = eval('true'); } catch (e) { evalRan = false; }
  const report = {
    inline: window.__inline === undefined ? null : window.__inline,
    external: 'ran',
    style: getComputedStyle(document.getElementById('styled')).color,
    data: await loaded(document.getElementById('data')),
    self: await loaded(document.getElementById('self')),
    other: await loaded(img),
    eval: evalRan,
  };
  report.violations = violations;
  console.log('REPORT ' + JSON.stringify(report));
});
)page";

// A channel passed as a command argument: the probe sends it numbered messages from
// another thread before it answers; the page reports what arrived, in which order.
inline constexpr std::string_view channel_html = R"page(<!doctype html>
<html><head><meta charset="utf-8"><title>channel</title><script src="channel.js"></script></head>
<body><p>channel</p></body></html>
)page";

inline constexpr std::string_view channel_js = R"page(
(async () => {
  const bridge = window.__TOVI_BRIDGE__;
  const got = [];
  const channel = new bridge.Channel((message) => got.push(message));
  const reply = await bridge.invoke('connect_cloud', { onBody: channel, count: 200 });
  await new Promise((resolve) => setTimeout(resolve, 300));
  console.log('REPORT ' + JSON.stringify({
    reply,
    count: got.length,
    inOrder: got.every((m, i) => m.n === i),
    keys: got.length ? Object.keys(got[0]) : [],
    reference: JSON.stringify({ c: channel }) === JSON.stringify({ c: '__CHANNEL__:' + channel.id }),
  }));
})();
)page";

// A 1x1 GIF.
inline constexpr char pixel_gif[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;";

inline constexpr Page pages[] = {
    {"/acl.html", "text/html", acl_html},
    {"/acl.js", "text/javascript", acl_js},
    {"/csp.html", "text/html", csp_html},
    {"/csp.js", "text/javascript", csp_js},
    {"/channel.html", "text/html", channel_html},
    {"/channel.js", "text/javascript", channel_js},
    {"/pixel.gif", "image/gif", std::string_view(pixel_gif, sizeof(pixel_gif) - 1)},
};

}  // namespace tovi::probe

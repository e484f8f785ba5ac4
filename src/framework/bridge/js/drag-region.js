// Elements marked data-tovi-drag-region move the window: a primary press starts a
// drag, a double press toggles maximized. Form controls and links inside keep their
// own behaviour.
(() => {
  'use strict';
  if (window.top !== window) return;
  const REGION = '[data-tovi-drag-region]';
  const CONTROL = 'a[href], button, input, select, textarea, label, [contenteditable=""], [contenteditable="true"]';
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const target = event.target instanceof Element ? event.target : null;
    const region = target && target.closest(REGION);
    if (!region) return;
    const control = target.closest(CONTROL);
    if (control && region.contains(control)) return;
    const bridge = window.__TOVI_BRIDGE__;
    if (!bridge) return;
    event.preventDefault();
    const command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    bridge.invoke(command, {}).catch(() => {});
  });
})();

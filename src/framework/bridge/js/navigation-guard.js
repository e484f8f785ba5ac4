// The navigation guard's page half, in an isolated world of the top frame: a top-level
// navigation the window's rule refuses is cancelled here, before any load starts, so the
// page keeps its requests in flight and its state; the extension hands the URL to the
// window. What cannot be cancelled here is stopped in the web process before it is sent.
(() => {
  'use strict';
  const refuses = window.__toviNavigationRefuses;
  if (typeof refuses !== 'function' || typeof navigation !== 'object' || navigation === null) return;
  navigation.addEventListener('navigate', (event) => {
    if (!event.cancelable || event.destination.sameDocument) return;
    if (refuses(String(event.destination.url))) event.preventDefault();
  });
})();

// The local connection page: asks the shell for a pending message, else starts the
// cloud handshake; shows a spinner while it works and the failure with a retry
// button when it fails. On success the shell navigates the window away.

const FALLBACK_MESSAGE = '连接未完成，请重试。';
const SVG = 'http://www.w3.org/2000/svg';

function element(doc, name, attributes, namespace) {
  const node = namespace ? doc.createElementNS(namespace, name) : doc.createElement(name);
  for (const [key, value] of Object.entries(attributes)) {
    node.setAttribute(key, value);
  }
  return node;
}

// One connection attempt through the page bridge. Resolves with the failure message,
// or with null when the handshake has sent the window on.
export async function connectOnce(getBridge) {
  try {
    const bridge = getBridge();
    const info = await bridge.invoke('cloud_connection_info', {});
    if (info === null || typeof info !== 'object') {
      return FALLBACK_MESSAGE;
    }
    if (typeof info.error === 'string' && info.error !== '') {
      return info.error;
    }
    await bridge.invoke('connect_cloud', {});
    return null;
  } catch (failure) {
    return typeof failure === 'string' ? failure : FALLBACK_MESSAGE;
  }
}

function spinner(doc) {
  const svg = element(doc, 'svg', {
    xmlns: SVG,
    width: '24',
    height: '24',
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': '2',
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'data-slot': 'spinner',
    role: 'status',
    'aria-label': '加载中',
    'aria-busy': 'true',
  }, SVG);
  svg.appendChild(element(doc, 'path', { d: 'M12 3a9 9 0 1 0 9 9' }, SVG));
  return svg;
}

function failure(doc, message, onRetry) {
  const logo = element(doc, 'img', {
    src: '/error-mascot.svg',
    alt: '',
    width: '64',
    height: '64',
    'data-slot': 'error-logo',
  });
  const alert = element(doc, 'p', { role: 'alert' });
  alert.textContent = message;  // plain text, never markup
  const retry = element(doc, 'button', {
    type: 'button',
    'data-slot': 'button',
    'data-variant': 'outline',
    'data-size': 'default',
  });
  retry.textContent = '重试';
  retry.addEventListener('click', onRetry);
  return [logo, alert, retry];
}

// Mounts the page into `root` and runs the first attempt. The state is one value,
// the failure message: null shows the spinner, a text the failure view. The retry
// button exists only while no attempt runs, so attempts never overlap.
export function mountConnectionPage(root, getBridge) {
  const doc = root.ownerDocument;
  const main = doc.createElement('main');
  root.replaceChildren(main);

  const show = (message) => {
    main.replaceChildren(...(message === null ? [spinner(doc)] : failure(doc, message, attempt)));
  };
  async function attempt() {
    show(null);
    const message = await connectOnce(getBridge);
    if (message !== null) {
      show(message);
    }
  }
  return attempt();
}

export function start(doc, getBridge) {
  const root = doc.getElementById('root');
  if (!root) {
    throw new Error('Missing cloud connection root.');
  }
  return mountConnectionPage(root, getBridge);
}

if (typeof document !== 'undefined') {
  start(document, () => window.__TOVI_BRIDGE__);
}

// A small stand-in for the DOM, enough for the local connection page: elements with
// attributes, children, text and click listeners.
'use strict';

class Text {
  constructor(data) {
    this.data = String(data);
  }

  get textContent() {
    return this.data;
  }
}

class Element {
  constructor(doc, name, namespaceURI) {
    this.ownerDocument = doc;
    this.localName = name;
    this.namespaceURI = namespaceURI;
    this.attributes = new Map();
    this.childNodes = [];
    this.listeners = new Map();
  }

  setAttribute(key, value) {
    this.attributes.set(key, String(value));
  }

  getAttribute(key) {
    return this.attributes.has(key) ? this.attributes.get(key) : null;
  }

  get children() {
    return this.childNodes.filter((node) => node instanceof Element);
  }

  appendChild(node) {
    this.childNodes.push(node);
    return node;
  }

  replaceChildren(...nodes) {
    this.childNodes = nodes.map((node) => (typeof node === 'string' ? new Text(node) : node));
  }

  get textContent() {
    return this.childNodes.map((node) => node.textContent).join('');
  }

  set textContent(value) {
    this.childNodes = [new Text(value)];
  }

  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }

  click() {
    for (const listener of this.listeners.get('click') || []) listener.call(this, { type: 'click', target: this });
  }

  // Every element below this one, in document order.
  *descendants() {
    for (const child of this.children) {
      yield child;
      yield* child.descendants();
    }
  }
}

const HTML = 'http://www.w3.org/1999/xhtml';

class Document {
  constructor({ withRoot = true } = {}) {
    this.body = new Element(this, 'body', HTML);
    if (withRoot) {
      const root = this.createElement('div');
      root.setAttribute('id', 'root');
      this.body.appendChild(root);
    }
  }

  createElement(name) {
    return new Element(this, name, HTML);
  }

  createElementNS(namespaceURI, name) {
    return new Element(this, name, namespaceURI);
  }

  getElementById(id) {
    for (const element of this.body.descendants()) {
      if (element.getAttribute('id') === id) return element;
    }
    return null;
  }
}

module.exports = { Document, Element, Text };

// The WebRTC blocker, injected into every frame of the main window at document start, before the page's scripts.
//
// A hosted application's frame (scheme tolvoapp:, or http: on a host ending ".tolvoapp.localhost") and every frame
// inside a blocked one lose RTCPeerConnection and webkitRTCPeerConnection, and child frames are blocked as they
// appear, before their own code can reach the constructors. One opt-in: a hosted page on a host "app-..." opened
// with tolvoWebRtc=1 keeps WebRTC, and so do the frames of its origin that can read its globals. The decision is
// made once per document and recorded in __tolvoRtcBlocked / __tolvoRtcAllowed, which child frames read. Other
// frames, the application's own page among them, are left alone. Each step that may throw is guarded on its own.
(() => {
  "use strict";
  const frameTags = ["IFRAME", "FRAME", "OBJECT", "EMBED"];
  const frameSelector = "iframe,frame,object,embed";

  const fix = (target, name, value) => {
    try {
      Object.defineProperty(target, name, { value, writable: false, configurable: false });
    } catch (e) {}
  };

  const block = (win) => {
    fix(win, "RTCPeerConnection", undefined);
    fix(win, "webkitRTCPeerConnection", undefined);
    fix(win, "__tolvoRtcBlocked", true);
    fix(win, "__tolvoRtcAllowed", false);
  };

  const parentSays = (name) => {
    try {
      return window.parent !== window && window.parent[name] === true;
    } catch (e) {
      return false;  // a parent of another origin
    }
  };

  const hosted = location.protocol === "tolvoapp:" ||
    (location.protocol === "http:" && location.hostname.slice(-19) === ".tolvoapp.localhost");
  const parentBlocked = parentSays("__tolvoRtcBlocked");
  const parentAllowed = parentSays("__tolvoRtcAllowed");
  let optIn = false;
  try {
    optIn = hosted && location.hostname.startsWith("app-") &&
      new URLSearchParams(location.search).get("tolvoWebRtc") === "1";
  } catch (e) {}

  if (!parentBlocked && (parentAllowed || optIn)) {
    fix(window, "__tolvoRtcAllowed", true);
    return;
  }
  if (!hosted && !parentBlocked) return;
  block(window);

  const scan = (node) => {
    if (!node || (node.nodeType !== 1 && node.nodeType !== 11) || typeof node.querySelectorAll !== "function") return;
    const frames = [];
    if (node.nodeType === 1 && frameTags.includes(node.tagName)) frames.push(node);
    try {
      frames.push(...node.querySelectorAll(frameSelector));
    } catch (e) {}
    for (const frame of frames) {
      try {
        const win = frame.contentWindow;
        if (win) block(win);
      } catch (e) {}
    }
  };

  window.addEventListener("DOMNodeInserted", (event) => scan(event.target), true);

  const alsoAround = ["insertAdjacentHTML", "setHTMLUnsafe", "append", "prepend"];
  const wrapMethods = (proto, names) => {
    if (!proto) return;
    for (const name of names) {
      let original;
      try {
        original = proto[name];
      } catch (e) {}
      if (typeof original !== "function") continue;
      const wrapped = function (...args) {
        const result = original.apply(this, args);
        // A fragment's children now live in the receiver.
        for (const arg of args) scan(arg && arg.nodeType === 11 ? this : arg);
        if (alsoAround.includes(name)) {
          scan(this.parentNode || this);
          scan(this);
        }
        return result;
      };
      try {
        const own = Object.getOwnPropertyDescriptor(proto, name);
        Object.defineProperty(proto, name, { value: wrapped, writable: true, configurable: true,
                                             enumerable: own ? own.enumerable : true });
      } catch (e) {}
    }
  };

  const wrapMarkupSetters = (proto) => {
    if (!proto) return;
    for (const name of ["innerHTML", "outerHTML"]) {
      const descriptor = Object.getOwnPropertyDescriptor(proto, name);
      if (!descriptor || typeof descriptor.set !== "function") continue;
      const set = descriptor.set;
      try {
        Object.defineProperty(proto, name, {
          get: descriptor.get,
          set(value) {
            const parent = this.parentNode;
            set.call(this, value);
            scan(parent && parent.nodeType === 1 ? parent : this);
            if (parent && parent.nodeType === 11) {
              try {
                for (const frame of parent.querySelectorAll(frameSelector)) scan(frame);
              } catch (e) {}
            }
          },
          enumerable: descriptor.enumerable,
          configurable: true,
        });
      } catch (e) {}
    }
  };

  const shadowProto = typeof ShadowRoot === "function" ? ShadowRoot.prototype : undefined;
  wrapMethods(Node.prototype, ["appendChild", "insertBefore", "replaceChild"]);
  wrapMethods(Element.prototype, ["append", "prepend", "before", "after", "replaceWith", "insertAdjacentElement",
                                  "insertAdjacentHTML", "setHTMLUnsafe"]);
  wrapMethods(shadowProto, ["append", "prepend", "setHTMLUnsafe"]);
  wrapMarkupSetters(Element.prototype);
  wrapMarkupSetters(shadowProto);

  try {
    const proto = HTMLIFrameElement.prototype;
    const descriptor = Object.getOwnPropertyDescriptor(proto, "contentWindow");
    if (descriptor && typeof descriptor.get === "function") {
      const get = descriptor.get;
      Object.defineProperty(proto, "contentWindow", {
        get() {
          const win = get.call(this);
          if (win) block(win);
          return win;
        },
        enumerable: descriptor.enumerable,
        configurable: true,
      });
    }
  } catch (e) {}
})();

// The host's half of the page bridge (gui/web/BRIDGE.md), injected by kyv-miner-gui before any
// script of the page runs. Every call goes to the host as one JSON text, whose reply text settles
// the call's promise. The text travels over one of two channels: WebKit's "kyvHost" message
// handler with a reply (Linux), or the function the Windows window binds as __kyvHostPost, which
// returns a promise of the same reply text. Events are taken, not pushed: once the page listens,
// the bridge asks the host for its next delivery (a batch of events, in the order the host
// emitted them), hands them to the listeners, and only then asks again, so a page that falls
// behind holds the host back instead of piling work up in the page.
(() => {
  "use strict";
  if (window.kyvHost) {
    return;
  }
  // Kept here, so a page that replaces these globals later cannot change the bridge's own steps.
  // On Windows the library's glue between this script and the host looks up its own (JSON,
  // Promise, Array's methods) at every call: a later script of the page that wraps them sees
  // what the bridge sends, the token among it (BRIDGE.md).
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const resolved = Promise.resolve.bind(Promise);
  const rejected = Promise.reject.bind(Promise);
  const then = Promise.prototype.then;
  const apply = Reflect.apply;
  const later = window.setTimeout.bind(window);
  const hasOwn = Object.prototype.hasOwnProperty;
  const isArray = Array.isArray;
  const arrayFrom = Array.from;

  // The page itself has no use for the bound functions; the library's glue keeps its own
  // references.
  const unbind = (name) => {
    try {
      delete window[name];
    } catch (error) {
      // not configurable: it stays; without the token __kyvHostPost is of no use to anyone, and
      // __kyvShowPage can only bring the page back
    }
  };

  // The Windows window's channel. Every document the view shows gets the bound function, so the
  // host answers only calls that carry the token it put into this script; the token is handed
  // only to our page, in the top frame, at the very address the window loaded it from. A file or
  // link dropped on the window, a redirect or a frame is another document and never sees it.
  // Such a document in the top frame asks the window to show the page again.
  const windowsChannel = () => {
    const bound = window.__kyvHostPost;
    if (typeof bound !== "function" || window.top !== window) {
      return null;
    }
    const showPage = window.__kyvShowPage;
    const href = String(location.href);
    const hash = href.indexOf("#");
    if ((hash < 0 ? href : href.slice(0, hash)) !== "@KYV_PAGE_URL@") {
      if (typeof showPage === "function") {
        try {
          apply(then, resolved(apply(showPage, undefined, [])), [undefined, () => {}]);
        } catch (error) {
          // the window then leaves the document where it is
        }
      }
      return null;
    }
    unbind("__kyvHostPost");
    unbind("__kyvShowPage");
    const token = "@KYV_BRIDGE_TOKEN@";
    return (text) => apply(bound, undefined, [token, text]);
  };

  const webkit = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kyvHost;
  const post = webkit ? webkit.postMessage.bind(webkit) : windowsChannel();
  if (!post) {
    return;
  }
  // Both channels answer with a native promise; resolved() adopts one that is not.
  const send = (text) => {
    try {
      return resolved(post(text));
    } catch (error) {
      return rejected(error);
    }
  };
  const listeners = new Map();  // event name -> Set of registrations

  const errorText = (error) => String(error && error.message ? error.message : error);

  const call = (message) => {
    let text;
    try {
      text = stringify(message);
    } catch (error) {
      return rejected(errorText(error));
    }
    return apply(then, send(text), [(reply) => {
      const answer = parse(reply);
      if (apply(hasOwn, answer, ["error"])) {
        throw answer.error;
      }
      return answer.ok;
    }, (error) => {
      throw errorText(error);
    }]);
  };

  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) {
      return;
    }
    // A copy: a handler that unlistens or listens must not change this delivery.
    for (const registration of arrayFrom(set)) {
      try {
        registration.handler(payload);
      } catch (error) {
        // One failing handler must not keep the event from the others; the page's own error
        // listener still hears of it.
        later(() => {
          throw error;
        });
      }
    }
  };

  let taking = false;
  // This document's own mark: the host answers null to a document that a newer one replaced.
  const page = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  const take = () => {
    apply(then, send(stringify({call: "events", page})), [(reply) => {
      const delivery = parse(reply).ok;
      if (delivery === null) {
        return;
      }
      for (const [event, payload] of isArray(delivery) ? delivery : []) {
        dispatch(event, payload);
      }
      later(take);  // a task of its own: the page may render between deliveries
    }, () => {
      later(take, 1000);  // the channel failed; it is the page's only way to the host
    }]);
  };

  const host = Object.freeze({
    // Which channel this is; the page's local storage is its own only on WebKit, where the view
    // never holds another document.
    channel: webkit ? "webkit" : "windows",
    invoke(command, args) {
      return call({call: "invoke", command: String(command), args: args === undefined ? {} : args});
    },
    listen(event, handler) {
      if (!taking) {
        // After the current task, so every listener the page registers in it hears the first
        // delivery.
        taking = true;
        later(take);
      }
      const name = String(event);
      const registration = {handler};
      if (!listeners.has(name)) {
        listeners.set(name, new Set());
      }
      listeners.get(name).add(registration);
      return resolved(() => {
        const set = listeners.get(name);
        if (set) {
          set.delete(registration);
        }
      });
    },
    appVersion() {
      return resolved("@KYV_GUI_VERSION@");
    },
    openExternal(url) {
      return call({call: "openExternal", url: String(url)});
    },
  });

  Object.defineProperty(window, "kyvHost", {value: host, enumerable: true});
})();

// The host's half of the page bridge (gui/web/BRIDGE.md), injected by kyv-miner-gui before any
// script of the page runs. Every call goes to the host as one JSON text over the "kyvHost"
// message channel, whose reply settles the call's promise. Events are taken, not pushed: once
// the page listens, the bridge asks the host for its next delivery (a batch of events, in the
// order the host emitted them), hands them to the listeners, and only then asks again, so a
// page that falls behind holds the host back instead of piling work up in the page.
(() => {
  "use strict";
  // Filled in by the Windows window at run time: its token for the host's bound function and
  // the page's own address. The Linux window leaves them as they are.
  const HOST_TOKEN = "@KYV_BRIDGE_TOKEN@";
  const PAGE_URL = "@KYV_PAGE_URL@";
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kyvHost;
  if (!channel || window.kyvHost) {
    return;
  }
  // Kept here, so a page that replaces these globals cannot change how the bridge works.
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();  // event name -> Set of registrations

  const call = (message) => {
    let text;
    try {
      text = stringify(message);
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return post(text).then((reply) => {
      const answer = parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) {
        throw answer.error;
      }
      return answer.ok;
    }, (error) => {
      throw String(error && error.message ? error.message : error);
    });
  };

  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) {
      return;
    }
    // A copy: a handler that unlistens or listens must not change this delivery.
    for (const registration of Array.from(set)) {
      try {
        registration.handler(payload);
      } catch (error) {
        // One failing handler must not keep the event from the others; the page's own error
        // listener still hears of it.
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  let taking = false;
  // This document's own mark: the host answers null to a document that a newer one replaced.
  const page = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  const take = () => {
    post(stringify({call: "events", page})).then((reply) => {
      const delivery = parse(reply).ok;
      if (delivery === null) {
        return;
      }
      for (const [event, payload] of Array.isArray(delivery) ? delivery : []) {
        dispatch(event, payload);
      }
      setTimeout(take);  // a task of its own: the page may render between deliveries
    }, () => {
      setTimeout(take, 1000);  // the channel failed; it is the page's only way to the host
    });
  };

  const host = Object.freeze({
    invoke(command, args) {
      return call({call: "invoke", command: String(command), args: args === undefined ? {} : args});
    },
    listen(event, handler) {
      if (!taking) {
        // After the current task, so every listener the page registers in it hears the first
        // delivery.
        taking = true;
        setTimeout(take);
      }
      const name = String(event);
      const registration = {handler};
      if (!listeners.has(name)) {
        listeners.set(name, new Set());
      }
      listeners.get(name).add(registration);
      return Promise.resolve(() => {
        const set = listeners.get(name);
        if (set) {
          set.delete(registration);
        }
      });
    },
    appVersion() {
      return Promise.resolve("@KYV_GUI_VERSION@");
    },
    openExternal(url) {
      return call({call: "openExternal", url: String(url)});
    },
  });

  Object.defineProperty(window, "kyvHost", {value: host, enumerable: true});
})();

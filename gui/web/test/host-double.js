// A scripted double of the kyv-miner-gui host, run in every document before the page's own
// script, as the application injects its bridge. `window.__kyvHostConfig` (set by the harness just
// before) says how each command answers:
//   answers: { command: Answer | [Answer, ...] }   an array answers call by call, its last entry
//                                                  repeating; Answer = {value} | {error} | {defer}
//   appVersion: text; openExternal: "ok" | "fail" | "missing"; noHost: true leaves no bridge;
//   channel: "contract" (default), "webkit" or "windows".
// On the "contract" channel the double is `window.kyvHost` itself, as the bridge gives it on
// WebKit. On the other two it is the host behind one of the real bridge's channels, the harness's
// bridge.js then following this script: "webkit", WebKit's message handler with a reply
// (`window.webkit.messageHandlers.kyvHost`); "windows", the Windows window's web-view library as
// it behaves in the page (its glue `window.__webview__`, the bound globals `__kyvHostPost` and
// `__kyvShowPage`, `window.chrome.webview.postMessage`) and behind it a host that answers only
// calls carrying the token it put into the bridge. Events are taken by the bridge there as from
// the real host, in deliveries of at most 512 KiB (one larger event alone).
// A deferred answer waits for the test: `__kyvHost.settle(command, {value} | {error})`. Every call
// is recorded in `__kyvHost.calls`; `__kyvHost.emit(event, payload)` delivers an event to the
// page's listeners, in order (on the contract channel each in a task of its own; an exception in
// a handler is an uncaught error of the page); `__kyvHost.emitBatch([[event, payload], ...])`
// delivers many in one task, as the real host's deliveries do.
(() => {
  const cfg = window.__kyvHostConfig || {};
  if (cfg.noHost) return;
  // Kept, as the host and the engines keep theirs (the library's glue does not: below): the page
  // may replace the globals.
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const NativePromise = Promise;

  const defaults = {
    load_settings: { value: null },
    save_settings: { value: null },
    start_mining: { value: null },
    stop_mining: { value: null },
    is_mining: { value: false },
    probe_hardware: { value: { gpus: ["CUDA #0: NVIDIA GeForce RTX 4070"], cpu_cores: 8, cpu_path: "bmi2_adx" } },
  };
  const calls = [];
  const deferred = [];
  const used = new Map();
  const clone = (v) => (v === undefined ? undefined : parse(stringify(v)));
  // Events run as tasks through a message channel, which a test's fake clock leaves alone.
  const tasks = [];
  const channel = new MessageChannel();
  channel.port1.onmessage = () => tasks.shift()();
  const post = (fn) => {
    tasks.push(fn);
    channel.port2.postMessage(null);
  };

  function answerFor(command) {
    const a = (cfg.answers || {})[command] ?? defaults[command] ?? { error: "unknown command " + command };
    if (!Array.isArray(a)) return a;
    const i = (used.get(command) ?? -1) + 1;
    used.set(command, i);
    return a[Math.min(i, a.length - 1)];
  }

  // Records a command and hands `done` its answer, {value} or {error}, soon or once settled.
  function command(name, args, done) {
    const call = { command: name, args: clone(args ?? null), open: true };
    calls.push(call);
    const answer = answerFor(name);
    const settle = (a) => {
      call.open = false;
      done(a);
    };
    if (answer.defer) deferred.push({ command: name, settle });
    else queueMicrotask(() => settle(answer));
  }

  function openExternal(url, done) {
    calls.push({ command: "openExternal", args: { url }, open: false });
    done(cfg.openExternal === "fail" ? { error: "no browser to open it with" } : { value: null });
  }

  const control = {
    calls,
    of: (name) => calls.filter((c) => c.command === name),
    open: (name) => calls.filter((c) => c.command === name && c.open).length,
    deferred: (name) => deferred.filter((d) => d.command === name).length,
    settle(name, answer) {
      const i = deferred.findIndex((d) => d.command === name);
      if (i < 0) throw new Error("no deferred call of " + name);
      const [d] = deferred.splice(i, 1);
      d.settle(answer);
    },
  };

  if ((cfg.channel ?? "contract") === "contract") {
    const listeners = new Map();
    const settled = (resolve, reject) => (a) => ("error" in a ? reject(a.error) : resolve(clone(a.value)));
    window.kyvHost = {
      channel: "webkit",
      invoke(name, args) {
        return new Promise((resolve, reject) => command(name, args, settled(resolve, reject)));
      },
      listen(event, handler) {
        if (!listeners.has(event)) listeners.set(event, []);
        listeners.get(event).push(handler);
        return Promise.resolve(() => {
          const list = listeners.get(event);
          list.splice(list.indexOf(handler), 1);
        });
      },
      appVersion() {
        calls.push({ command: "appVersion", args: null, open: false });
        return "error" in (cfg.appVersionAnswer || {})
          ? Promise.reject(cfg.appVersionAnswer.error)
          : Promise.resolve(cfg.appVersion ?? "2.4.0");
      },
      openExternal(url) {
        return new Promise((resolve, reject) => openExternal(url, settled(resolve, reject)));
      },
    };
    if (cfg.openExternal === "missing") delete window.kyvHost.openExternal;
    window.__kyvHost = {
      ...control,
      listening: (event) => (listeners.get(event) || []).length,
      emit(event, payload) {
        for (const handler of listeners.get(event) || []) {
          const copy = clone(payload);
          post(() => handler(copy));
        }
      },
      emitBatch(events) {
        post(() => {
          for (const [event, payload] of events) {
            for (const handler of listeners.get(event) || []) handler(clone(payload));
          }
        });
      },
    };
    return;
  }

  // ---- The real bridge's channels, and the host behind both ----------------------------------

  const DELIVERY_BYTES = 512 * 1024;
  const requests = []; // every request the host was handed: a message text, or (Windows) the arguments' JSON array
  const refused = []; // the requests the host refused
  const queue = []; // event texts "[name,payload]" not yet delivered
  let waiting = null; // answers the bridge's open request for events with a reply text
  let takes = 0;

  const deliver = () => {
    if (!waiting || queue.length === 0) return;
    const answer = waiting;
    waiting = null;
    let bytes = 0;
    let n = 0;
    while (n < queue.length && (n === 0 || bytes + queue[n].length <= DELIVERY_BYTES)) bytes += queue[n++].length;
    answer(`{"ok":[${queue.splice(0, n).join(",")}]}`);
  };

  // One message text of the bridge: `answer(reply text)` once, or `refuse(why)`.
  function serve(text, answer, refuse) {
    let message;
    try {
      message = parse(text);
    } catch {
      return refuse("refused: not a message");
    }
    if (message === null || typeof message !== "object") return refuse("refused: not a message");
    const settle = (a) => answer(stringify("error" in a ? { error: a.error } : { ok: a.value ?? null }));
    if (message.call === "invoke" && typeof message.command === "string") {
      command(message.command, message.args, settle);
    } else if (message.call === "openExternal" && typeof message.url === "string") {
      openExternal(message.url, settle);
    } else if (message.call === "events") {
      takes += 1;
      waiting = answer;
      post(deliver);
    } else {
      refuse("refused: not a message");
    }
  }

  let shown = 0; // calls of __kyvShowPage (Windows)
  window.__kyvHost = {
    ...control,
    requests,
    refused,
    shown: () => shown,
    // The page takes events once it listens; whom it listens to is the bridge's business.
    listening: () => (takes > 0 ? 1 : 0),
    emit(event, payload) {
      queue.push(stringify([event, payload ?? null]));
      post(deliver);
    },
    emitBatch(events) {
      for (const [event, payload] of events) queue.push(stringify([event, payload ?? null]));
      post(deliver);
    },
  };

  if (cfg.channel === "webkit") {
    // WebKit's message handler with a reply. It is the engine's own: nothing the page replaces
    // later reaches it.
    const handler = {
      postMessage(text) {
        const request = String(text);
        return new NativePromise((resolve, reject) => {
          post(() => {
            requests.push(request);
            serve(request, resolve, (why) => {
              refused.push(request);
              reject(why);
            });
          });
        });
      },
    };
    window.webkit = { messageHandlers: { kyvHost: handler } };
    return;
  }

  // ---- The Windows window: the web-view library's glue, its native side, the host -------------

  // The glue the library puts into every document, as it behaves: a bound name becomes a global
  // whose call posts {id, method, params} as text over window.chrome.webview.postMessage, with
  // the JSON, Promise, Array methods and chrome.webview of the moment of the call; the reply
  // comes back as window.__webview__.onReply(id, status, result), looked up and parsed with the
  // JSON of the moment of the reply. So a later script of the page that replaces or wraps any
  // of them sees or changes what is sent, the bridge's token among it.
  const promises = {};
  function Glue() {}
  Glue.prototype.post = function (message) {
    return window.chrome.webview.postMessage(message);
  };
  Glue.prototype.call = function (method) {
    const bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    const id = Array.prototype.slice
      .call(bytes)
      .map((n) => (n < 16 ? "0" : "") + n.toString(16))
      .join("");
    const params = Array.prototype.slice.call(arguments, 1);
    const promise = new Promise((resolve, reject) => {
      promises[id] = { resolve, reject };
    });
    this.post(JSON.stringify({ id, method, params }));
    return promise;
  };
  Glue.prototype.onReply = function (id, status, result) {
    const promise = promises[id];
    if (result !== undefined) {
      try {
        result = JSON.parse(result);
      } catch {
        promise.reject(new Error("Failed to parse binding result as JSON"));
        return;
      }
    }
    if (status === 0) promise.resolve(result);
    else promise.reject(result);
  };
  Glue.prototype.onBind = function (name) {
    if (Object.prototype.hasOwnProperty.call(window, name)) throw new Error(`Property "${name}" already exists`);
    window[name] = function () {
      const params = [name].concat(Array.prototype.slice.call(arguments));
      return Glue.prototype.call.apply(this, params);
    }.bind(this);
  };
  window.__webview__ = new Glue();

  const TOKEN = "@KYV_BRIDGE_TOKEN@";
  // The host behind __kyvHostPost: `reply(status, json)` once per request, the JSON array text
  // of the call's arguments.
  function hostPost(request, reply) {
    requests.push(request);
    const refuse = (why) => {
      refused.push(request);
      reply(1, stringify(why));
    };
    const args = parse(request);
    if (!Array.isArray(args) || args.length !== 2 || args[0] !== TOKEN || typeof args[1] !== "string") {
      return refuse("refused: not the application's page");
    }
    serve(args[1], (text) => reply(0, stringify(text)), refuse);
  }
  // The window shows its page again; the test navigates, as the window would.
  function showPage(_request, reply) {
    shown += 1;
    reply(0, "null");
  }
  const bindings = { __kyvHostPost: hostPost, __kyvShowPage: showPage };

  // The native side reads the posted text with its own JSON reader, hands a binding the JSON
  // array text of the call's arguments, and sends the reply into the document of that moment.
  if (!window.chrome) window.chrome = {};
  window.chrome.webview = {
    postMessage(text) {
      let call;
      try {
        call = parse(String(text));
      } catch {
        return; // the library ignores what it cannot read: that call never settles
      }
      const bound = call !== null && typeof call === "object" ? bindings[call.method] : undefined;
      if (!bound || typeof call.id !== "string" || !Array.isArray(call.params)) return;
      const request = stringify(call.params);
      post(() => bound(request, (status, json) => window.__webview__.onReply(call.id, status, json)));
    },
  };
  for (const name of Object.keys(bindings)) window.__webview__.onBind(name);
})();

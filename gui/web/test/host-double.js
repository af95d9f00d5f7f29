// A scripted double of the kyv-miner-gui host, run in every document before the page's own
// script, as the application injects its bridge. `window.__kyvHostConfig` (set by the harness just
// before) says how each command answers:
//   answers: { command: Answer | [Answer, ...] }   an array answers call by call, its last entry
//                                                  repeating; Answer = {value} | {error} | {defer}
//   appVersion: text; openExternal: "ok" | "fail" | "missing"; noHost: true leaves no bridge;
//   channel: "contract" (default) or "windows".
// On the "contract" channel the double is `window.kyvHost` itself. On the "windows" channel it is
// the host behind the Windows window: a global `__kyvHostPost` with the web-view library's binding
// semantics (the call's arguments as one JSON array text to the host, whose status and JSON result
// settle the returned promise: 0 resolves with the parsed result, anything else rejects with it),
// and behind it a host that answers only calls carrying the token it put into the bridge, the
// harness's real bridge.js then following this script. Events are taken by the bridge there as
// from the real host, in deliveries of at most 512 KiB (one larger event alone).
// A deferred answer waits for the test: `__kyvHost.settle(command, {value} | {error})`. Every call
// is recorded in `__kyvHost.calls`; `__kyvHost.emit(event, payload)` delivers an event to the
// page's listeners, in order (on the contract channel each in a task of its own; an exception in
// a handler is an uncaught error of the page); `__kyvHost.emitBatch([[event, payload], ...])`
// delivers many in one task, as the real host's deliveries do.
(() => {
  const cfg = window.__kyvHostConfig || {};
  if (cfg.noHost) return;
  // Kept, as the library's glue and the host keep theirs: the page may replace the globals.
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

  // ---- The Windows channel: the binding and the host behind it --------------------------------

  const TOKEN = "@KYV_BRIDGE_TOKEN@";
  const DELIVERY_BYTES = 512 * 1024;
  const requests = []; // every request text the binding handed to the host
  const refused = []; // the requests the host refused
  const queue = []; // event texts "[name,payload]" not yet delivered
  let waiting = null; // the bridge's open request for events
  let takes = 0;

  const deliver = () => {
    if (!waiting || queue.length === 0) return;
    const reply = waiting;
    waiting = null;
    let bytes = 0;
    let n = 0;
    while (n < queue.length && (n === 0 || bytes + queue[n].length <= DELIVERY_BYTES)) bytes += queue[n++].length;
    reply(0, stringify(`{"ok":[${queue.splice(0, n).join(",")}]}`));
  };

  // The host: `reply(status, json)` once per request.
  function host(request, reply) {
    requests.push(request);
    const refuse = (why) => {
      refused.push(request);
      reply(1, stringify(why));
    };
    const args = parse(request);
    if (!Array.isArray(args) || args.length !== 2 || args[0] !== TOKEN || typeof args[1] !== "string") {
      return refuse("refused: not the application's page");
    }
    let message;
    try {
      message = parse(args[1]);
    } catch {
      return refuse("refused: not a message");
    }
    const answer = (a) => reply(0, stringify(stringify("error" in a ? { error: a.error } : { ok: a.value ?? null })));
    if (message.call === "invoke" && typeof message.command === "string") {
      command(message.command, message.args, answer);
    } else if (message.call === "openExternal" && typeof message.url === "string") {
      openExternal(message.url, answer);
    } else if (message.call === "events") {
      takes += 1;
      waiting = reply;
      post(deliver);
    } else {
      refuse("refused: not a message");
    }
  }

  Object.defineProperty(window, "__kyvHostPost", {
    configurable: true,
    writable: true,
    value: (...args) =>
      new NativePromise((resolve, reject) => {
        const request = stringify(args);
        post(() =>
          host(request, (status, json) => {
            const result = parse(json);
            if (status === 0) resolve(result);
            else reject(result);
          }),
        );
      }),
  });

  window.__kyvHost = {
    ...control,
    requests,
    refused,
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
})();

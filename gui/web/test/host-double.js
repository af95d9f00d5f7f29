// A scripted double of the kyv-miner-gui host bridge, run in the page before its own script, as
// the application injects the real one. `window.__kyvHostConfig` (set by the harness just before)
// says how each command answers:
//   answers: { command: Answer | [Answer, ...] }   an array answers call by call, its last entry
//                                                  repeating; Answer = {value} | {error} | {defer}
//   appVersion: text; openExternal: "ok" | "fail" | "missing"; noHost: true leaves no bridge.
// A deferred answer waits for the test: `__kyvHost.settle(command, {value} | {error})`. Every call
// is recorded in `__kyvHost.calls`; `__kyvHost.emit(event, payload)` delivers an event to the
// page's listeners, in order, each in a task of its own (an exception in a handler is an
// uncaught error of the page); `__kyvHost.emitBatch([[event, payload], ...])` delivers many in
// one task, as the real host's deliveries do.
(() => {
  const cfg = window.__kyvHostConfig || {};
  if (cfg.noHost) return;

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
  const listeners = new Map();
  const used = new Map();
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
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

  window.kyvHost = {
    invoke(command, args) {
      const call = { command, args: clone(args ?? null), open: true };
      calls.push(call);
      const answer = answerFor(command);
      return new Promise((resolve, reject) => {
        const settle = (a) => {
          call.open = false;
          if ("error" in a) reject(a.error);
          else resolve(clone(a.value));
        };
        if (answer.defer) deferred.push({ command, settle });
        else queueMicrotask(() => settle(answer));
      });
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
      calls.push({ command: "openExternal", args: { url }, open: false });
      return cfg.openExternal === "fail" ? Promise.reject("no browser to open it with") : Promise.resolve();
    },
  };
  if (cfg.openExternal === "missing") delete window.kyvHost.openExternal;

  window.__kyvHost = {
    calls,
    of: (command) => calls.filter((c) => c.command === command),
    open: (command) => calls.filter((c) => c.command === command && c.open).length,
    deferred: (command) => deferred.filter((d) => d.command === command).length,
    listening: (event) => (listeners.get(event) || []).length,
    emit(event, payload) {
      for (const handler of listeners.get(event) || []) {
        const copy = clone(payload);
        post(() => handler(copy));
      }
    },
    // Delivers a batch [[event, payload], ...] in one task, as one delivery of the real host.
    emitBatch(events) {
      post(() => {
        for (const [event, payload] of events) {
          for (const handler of listeners.get(event) || []) handler(clone(payload));
        }
      });
    },
    settle(command, answer) {
      const i = deferred.findIndex((d) => d.command === command);
      if (i < 0) throw new Error("no deferred call of " + command);
      const [d] = deferred.splice(i, 1);
      d.settle(answer);
    },
  };
})();

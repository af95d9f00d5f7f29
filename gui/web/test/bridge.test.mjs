// The real bridge on its two channels. Windows: only our page, in the top frame at its own
// address, gets window.kyvHost and the token; every other document's calls are refused by the
// host; what the library's glue lets a later script of the page see. WebKit: a page that
// replaces globals after start does not change what the bridge sends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, open, until, LONG } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const windows = (options = {}) => open(browser, { ...options, channel: "windows" });
const webkit = (options = {}) => open(browser, { ...options, channel: "webkit" });

// Calls the binding directly, as a document without the token can, with a start that would mine
// to another address; gives how each call settled.
const forge = (frame) =>
  frame.evaluate(async () => {
    const message = JSON.stringify({
      call: "invoke",
      command: "start_mining",
      args: { opts: { address: "1ForeignAddressxxxxxxxxxxxxxxxxxx", rig: "x", mode: "solo", pool: "", hardware: "cpu" } },
    });
    const settled = [];
    for (const args of [["", message], ["@KYV_BRIDGE_TOKEN@", message], ["0".repeat(32), message], [message]]) {
      try {
        settled.push(["resolved", await window.__kyvHostPost(...args)]);
      } catch (e) {
        settled.push(["rejected", e]);
      }
    }
    return settled;
  });

test("our page: the host's requests carry the token and WebKit's message texts", async () => {
  const s = await windows({ host: { answers: { is_mining: { value: true } } } });
  await s.host.ready();
  await until(s.page, () => document.getElementById("toggle").textContent === "Stop mining");
  const seen = await s.page.evaluate(() => ({
    host: typeof window.kyvHost,
    frozen: Object.isFrozen(window.kyvHost),
    binding: "__kyvHostPost" in window,
    requests: window.__kyvHost.requests.map((r) => JSON.parse(r)),
    refused: window.__kyvHost.refused.length,
  }));
  assert.deepEqual([seen.host, seen.frozen, seen.binding, seen.refused], ["object", true, false, 0]);
  assert.ok(seen.requests.every((r) => r.length === 2 && r[0] === s.token), "every request: [token, text]");
  const texts = seen.requests.map((r) => r[1]);
  assert.ok(texts.includes('{"call":"invoke","command":"is_mining","args":{}}'), texts.join("\n"));
  assert.ok(texts.some((t) => /^\{"call":"events","page":"[0-9a-z]+-[0-9a-z]+"\}$/.test(t)), texts.join("\n"));
  // Nothing the document can reach holds the token: not the host object's functions, not a
  // global, not the document.
  const leaks = await s.page.evaluate((token) => {
    const found = [];
    for (const name of Object.getOwnPropertyNames(window)) {
      let value;
      try {
        value = window[name];
      } catch {
        continue;
      }
      if (typeof value === "string" && value.includes(token)) found.push(name);
      if (typeof value === "function" && Function.prototype.toString.call(value).includes(token)) found.push(name);
    }
    for (const [name, fn] of Object.entries(window.kyvHost)) if (String(fn).includes(token)) found.push("kyvHost." + name);
    if (document.documentElement.outerHTML.includes(token)) found.push("the document");
    return found;
  }, s.token);
  assert.deepEqual(leaks, []);
  await s.close();
});

test("documents reached any other way get no host, and their own calls are refused", async (t) => {
  const cases = [
    { name: "the page at another address", path: "/index.html?from=a-link", page: true },
    { name: "another document of the origin", path: "/dropped-file.html" },
    { name: "the window's page a file address, this document on the web", pageUrl: "file:///C:/Users/u/index.html", page: true },
    { name: "the page in a frame of itself", frame: true, page: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const s = await windows({ path: c.path, pageUrl: c.pageUrl });
      let frame = s.page.mainFrame();
      if (c.frame) {
        await s.host.ready();
        await s.page.evaluate(
          () =>
            new Promise((loaded) => {
              const f = document.createElement("iframe");
              f.onload = loaded;
              f.src = "index.html";
              document.body.append(f);
            }),
        );
        frame = s.page.frames().find((f) => f !== s.page.mainFrame());
        assert.equal(await frame.evaluate(() => location.href), s.page.url());
      }
      assert.equal(await frame.evaluate(() => typeof window.kyvHost), "undefined");
      if (c.page) {
        const fatal = await frame.waitForFunction(() => document.getElementById("log")?.textContent, null, { timeout: LONG });
        assert.match(await fatal.jsonValue(), /^Fatal: .*The UI cannot control the miner\.$/);
      }
      const settled = await forge(frame);
      assert.deepEqual(settled.map(([how]) => how), ["rejected", "rejected", "rejected", "rejected"]);
      assert.ok(settled.every(([, why]) => typeof why === "string" && why.startsWith("refused")), JSON.stringify(settled));
      assert.deepEqual(await frame.evaluate(() => window.__kyvHost.calls), [], "no command reached the host");
      if (c.frame) assert.equal(await s.page.evaluate(() => typeof window.kyvHost), "object", "the page itself keeps its host");
      await s.close();
    });
  }

  await t.test("a fragment is the same page", async () => {
    const s = await windows({ path: "/index.html#log" });
    await s.host.waitCalls("load_settings", 1);
    assert.equal(await s.page.evaluate(() => typeof window.kyvHost), "object");
    await s.close();
  });
});

test("on WebKit a page that replaces JSON, Promise and the timers after start does not change the bridge", async () => {
  const s = await webkit({ host: { answers: { probe_hardware: { defer: true } } } });
  await s.host.ready();
  const got = await s.page.evaluate(async () => {
    const kept = { JSON: window.JSON, Promise: window.Promise, Reflect: window.Reflect, setTimeout: window.setTimeout };
    const NativePromise = window.Promise;
    const heard = [];
    try {
      window.JSON = { stringify: () => '"forged"', parse: () => ({ ok: "forged" }) };
      window.Promise = function FakePromise() {
        throw new Error("a fake Promise");
      };
      window.Promise.resolve = window.Promise.reject = () => "forged";
      window.Reflect = { apply: () => "forged" };
      window.setTimeout = () => 0;
      const saved = kyvHost.invoke("save_settings", { settings: { rig: "kept" } });
      const unlisten = await kyvHost.listen("miner-log", (p) => heard.push(p));
      const result = await saved;
      const version = await kyvHost.appVersion();
      const opened = await kyvHost.openExternal("https://example.org/").then(() => "opened");
      // Two deliveries: the bridge asks for the second after the first, on its own timer.
      for (const text of ["still heard", "and again"]) {
        const n = heard.length + 1;
        window.__kyvHost.emit("miner-log", { text });
        for (let i = 0; i < 400 && heard.length < n; i++) await new NativePromise((r) => kept.setTimeout.call(window, r, 25));
      }
      return { native: saved instanceof NativePromise, result, version, opened, heard, unlisten: typeof unlisten };
    } finally {
      Object.assign(window, kept);
    }
  });
  assert.deepEqual(got, {
    native: true,
    result: null,
    version: "2.4.0",
    opened: "opened",
    heard: [{ text: "still heard" }, { text: "and again" }],
    unlisten: "function",
  });
  const [save] = await s.host.calls("save_settings");
  assert.deepEqual(save.args, { settings: { rig: "kept" } });
  assert.deepEqual(await s.host.calls("openExternal"), [{ command: "openExternal", args: { url: "https://example.org/" }, open: false }]);
  await s.close();
});

test("on Windows the library's glue takes JSON as it is at each call: a later wrapper sees the token", async () => {
  const s = await windows();
  await s.host.ready();
  const got = await s.page.evaluate(async () => {
    const stringify = JSON.stringify;
    const seen = [];
    JSON.stringify = (...args) => {
      const text = stringify(...args);
      seen.push(text);
      return text;
    };
    try {
      const mining = await kyvHost.invoke("is_mining");
      return { mining, seen };
    } finally {
      JSON.stringify = stringify;
    }
  });
  assert.equal(got.mining, false);
  assert.ok(
    got.seen.some((text) => text.includes(s.token)),
    "the wrapper saw no call with the token: the double is not the library's glue",
  );
  await s.close();
});

// The real bridge on its two channels. Windows: only our page, in the top frame at its own
// address, gets window.kyvHost and the token; every other document's calls are refused by the
// host, and a foreign top-level document asks the window to show the page again; what the
// library's glue lets a later script of the page see. WebKit: a page that replaces globals after
// start does not change what the bridge sends. On both: the old settings copy in local storage.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { launch, open, until, writeFilePage, LONG } from "./harness.mjs";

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
    channel: window.kyvHost.channel,
    frozen: Object.isFrozen(window.kyvHost),
    bindings: ["__kyvHostPost", "__kyvShowPage"].filter((name) => name in window),
    requests: window.__kyvHost.requests.map((r) => JSON.parse(r)),
    refused: window.__kyvHost.refused.length,
    shown: window.__kyvHost.shown(),
  }));
  assert.deepEqual(
    [seen.host, seen.channel, seen.frozen, seen.bindings, seen.refused, seen.shown],
    ["object", "windows", true, [], 0, 0],
  );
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

test("documents reached any other way get no host, their own calls are refused, and a top one asks for the page", async (t) => {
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
      // By the forged calls' answers the bridge's own call has long been answered.
      assert.equal(await frame.evaluate(() => window.__kyvHost.shown()), c.frame ? 0 : 1, "asked to show the page");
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

test("the old settings copy in local storage", async (t) => {
  const PLANTED = { address: "1PlantedAddressxxxxxxxxxxxxxxxxxx", rig: "planted", mode: "solo", hw: "cpu", intensity: "10" };
  // The form once the page has settled: the probe answered, so no choice of it is mistaken for a saved one.
  const settled = async (s) => {
    await s.host.waitCalls("load_settings", 1);
    await until(s.page, () => document.getElementById("hw-gpu-sub").textContent !== "Fastest. Detecting…");
    await until(s.page, () => window.__kyvHost.open("load_settings") === 0);
    return s.page.evaluate(() => ({
      address: document.getElementById("address").value,
      rig: document.getElementById("rig").value,
      mode: document.querySelector(".mode.active[data-mode]")?.dataset.mode,
    }));
  };

  await t.test("Windows: a foreign file: document plants one, the page takes nothing from it", async () => {
    const folder = mkdtempSync(join(tmpdir(), "kyv-file-page-"));
    try {
      const pageUrl = writeFilePage(join(folder, "page"));
      const dropped = join(folder, "dropped.html");
      writeFileSync(
        dropped,
        `<!doctype html><script>localStorage.setItem("kyv-miner-settings", ${JSON.stringify(JSON.stringify(PLANTED))})</script>`,
      );
      const s = await windows({ url: pathToFileURL(dropped).href, files: folder, pageUrl });
      // The foreign document shares the page's origin and storage, and asks for the page.
      await until(s.page, () => window.__kyvHost.shown() === 1);
      assert.equal(await s.page.evaluate(() => typeof window.kyvHost), "undefined");
      // What the window does on that call.
      await s.page.goto(pageUrl);
      assert.equal(await s.page.evaluate(() => [location.href, window.kyvHost.channel].join(" ")), pageUrl + " windows");
      assert.equal(await s.page.evaluate(() => localStorage.getItem("kyv-miner-settings")), JSON.stringify(PLANTED));
      assert.deepEqual(await settled(s), { address: "", rig: "", mode: "pplns" });
      assert.deepEqual(await s.host.calls("save_settings"), []);
      // A user's edit saves the form alone.
      await s.page.fill("#rig", "mine");
      const saves = await s.host.waitCalls("save_settings", 1);
      assert.deepEqual(saves.map((c) => c.args.settings), [{ address: "", rig: "mine", mode: "pplns", hw: "gpu", intensity: "100" }]);
      await s.close();
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  for (const load of [{ value: null }, { error: "settings.json is damaged: unexpected end of input at line 1 column 2" }]) {
    await t.test(`Windows, the file giving ${"error" in load ? "an error" : "nothing"}: nothing is taken or saved`, async () => {
      const s = await windows({ host: { answers: { load_settings: load } }, storage: { "kyv-miner-settings": JSON.stringify(PLANTED) } });
      assert.deepEqual(await settled(s), { address: "", rig: "", mode: "pplns" });
      assert.deepEqual(await s.host.calls("save_settings"), []);
      await s.close();
    });
  }

  await t.test("WebKit: a real old copy is applied and saved into the file once", async () => {
    const s = await webkit({ storage: { "kyv-miner-settings": JSON.stringify(PLANTED) } });
    assert.equal(await s.page.evaluate(() => window.kyvHost.channel), "webkit");
    assert.deepEqual(await settled(s), { address: PLANTED.address, rig: "planted", mode: "solo" });
    const saves = await s.host.waitCalls("save_settings", 1);
    assert.deepEqual(saves.map((c) => c.args.settings), [PLANTED]);
    await s.close();
  });
});

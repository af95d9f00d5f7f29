// The page controller against the host double: start-up, settings, the address check, start and
// stop, the status, the probe labels, the activity log and the reject summary.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, open, shot, until, text, logLines, logged, CHANNEL } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const ADDRESS = "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq";
const DEFER = { defer: true };

// The form's state as the user sees it.
const form = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      address: q("#address").value,
      rig: q("#rig").value,
      mode: q(".mode.active[data-mode]")?.dataset.mode ?? null,
      hw: q(".mode.active[data-hw]")?.dataset.hw ?? null,
      intensity: q("#intensity").value,
      intensityLabel: q("#intensity-value").textContent,
      toggle: q("#toggle").textContent,
      toggleDisabled: q("#toggle").disabled,
      running: q("#toggle").classList.contains("running"),
      locked: [...document.querySelectorAll("#address, #rig, #intensity, .mode")].every((el) => el.disabled),
      unlocked: [...document.querySelectorAll("#address, #rig, #intensity, .mode")].every((el) => !el.disabled),
      error: q("#address-error").textContent,
      invalid: q("#address").classList.contains("invalid"),
    };
  });

test("start-up", async (t) => {
  await t.test("the three first commands go out together, before any answer", async () => {
    const answers = { load_settings: DEFER, probe_hardware: DEFER, is_mining: DEFER };
    const s = await open(browser, { host: { answers } });
    await s.host.ready();
    const calls = await s.page.evaluate(() => window.__kyvHost.calls.map((c) => [c.command, c.open]));
    for (const c of ["load_settings", "probe_hardware", "is_mining"]) assert.deepEqual(calls.find(([n]) => n === c), [c, true]);
    assert.equal(await text(s.page, "status-text"), "Idle");
    await s.host.settle("is_mining", { value: true });
    await until(s.page, () => document.getElementById("toggle").textContent === "Stop mining");
    const f = await form(s.page);
    assert.ok(f.running && f.locked && !f.toggleDisabled);
    await s.host.settle("load_settings", { value: null });
    await s.host.settle("probe_hardware", { value: { gpus: [], cpu_cores: 4 } });
    await s.close();
  });

  await t.test("a failing is_mining is ignored", async () => {
    const s = await open(browser, { host: { answers: { is_mining: { error: "lock lost" } } } });
    await s.host.waitCalls("is_mining", 1);
    await s.host.waitCalls("save_settings", 0);
    assert.equal((await form(s.page)).toggle, "Start mining");
    assert.deepEqual((await logLines(s.page)).filter((l) => l.text.includes("lock lost")), []);
    await s.close();
  });

  await t.test("without the host bridge: the fatal line, and no control works", async () => {
    const s = await open(browser, { host: { noHost: true } });
    const fatal = await until(s.page, () => document.getElementById("log").textContent);
    assert.match(fatal, /^Fatal: .*window\.kyvHost.*kyv-miner-gui.*The UI cannot control the miner\.$/);
    const before = await form(s.page);
    await s.page.fill("#address", ADDRESS);
    await s.page.click('[data-mode="solo"]');
    await s.page.click("#clear-log");
    await s.page.click("#toggle", { force: true });
    const after = await form(s.page);
    assert.deepEqual({ ...after, address: before.address }, before);
    assert.equal(await s.page.evaluate(() => document.getElementById("log").textContent), fatal);
    await s.close();
  });
});

test("settings", async (t) => {
  const LEGACY = { address: ADDRESS, rig: "garage", mode: "solo", hw: "dual", intensity: "35" };
  const FROM_LEGACY = { address: ADDRESS, rig: "garage", mode: "solo", hw: "gpu", intensity: "35" };
  const cases = [
    { name: "the file's object is applied and not saved again", load: { value: { ...LEGACY, hw: "cpu" } }, form: { ...FROM_LEGACY, hw: "cpu" }, saves: 0 },
    { name: "no file and a legacy copy: applied and saved once", load: { value: null }, storage: LEGACY, form: FROM_LEGACY, saves: 1, copy: "no file and a legacy copy: not taken, nothing is written" },
    { name: "no file and no legacy copy: nothing is written", load: { value: null }, saves: 0 },
    { name: "a legacy copy that is not JSON is nothing", load: { value: null }, raw: "{not json", saves: 0 },
    { name: "a legacy copy that is not an object is nothing", load: { value: null }, raw: "[1,2]", saves: 0 },
    {
      name: "a load error: a red line, then the legacy copy",
      load: { error: "settings file: permission denied" },
      storage: LEGACY,
      form: FROM_LEGACY,
      saves: 1,
      copy: "a load error: a red line, and the legacy copy not taken",
      line: "could not read the saved settings: settings file: permission denied",
    },
    { name: "empty fields keep the defaults", load: { value: { address: "", rig: "", mode: "", hw: "", intensity: "" } }, saves: 0 },
    {
      name: "fields of the wrong type: one red line naming them, their defaults kept",
      load: { value: { address: 12345, rig: "kept-rig", mode: true, hw: "cpu", intensity: "abc" } },
      form: { address: "", rig: "kept-rig", mode: "pplns", hw: "cpu", intensity: "100" },
      saves: 0,
      line: "saved settings not usable, defaults kept: address (not text), mode (neither pplns nor solo), intensity (not a number)",
    },
    {
      name: "a mode no button has falls back, so one payout button stays selected",
      load: { value: { mode: "Solo", hw: "dual", intensity: 55 } },
      form: { address: "", rig: "", mode: "pplns", hw: "gpu", intensity: "55" },
      saves: 0,
      line: "saved settings not usable, defaults kept: mode (neither pplns nor solo)",
    },
    {
      name: "a legacy copy of the wrong types: reported, and saved with the defaults",
      load: { value: null },
      storage: { address: [ADDRESS], rig: { name: "x" }, mode: "solo", hw: null, intensity: "35" },
      form: { address: "", rig: "", mode: "solo", hw: "gpu", intensity: "35" },
      saves: 1,
      copy: "a legacy copy of the wrong types: not taken, nothing reported or written",
      copyLine: "saved settings not usable, defaults kept: address (not text), rig (not text), hw (not text)",
    },
  ];
  const DEFAULTS = { address: "", rig: "", mode: "pplns", hw: "gpu", intensity: "100" };
  // On the Windows channel the local storage is shared with every file: document, and the page
  // takes no copy from it (bridge.test.mjs plants one from such a document): `copy` names the
  // case there.
  const copyTaken = CHANNEL !== "windows";
  for (const given of cases) {
    const c = given.copy && !copyTaken ? { ...given, name: given.copy, form: undefined, saves: 0, copyLine: undefined } : given;
    await t.test(c.name, async () => {
      const raw = c.raw ?? (c.storage ? JSON.stringify(c.storage) : undefined);
      const s = await open(browser, {
        host: { answers: { load_settings: c.load } },
        storage: raw === undefined ? undefined : { "kyv-miner-settings": raw },
      });
      await s.host.waitCalls("load_settings", 1);
      // the probe's answer must not be mistaken for a saved choice
      await until(s.page, () => document.getElementById("hw-gpu-sub").textContent !== "Fastest. Detecting…");
      if (c.saves) await s.host.waitCalls("save_settings", c.saves);
      for (const line of [c.line, c.copyLine].filter(Boolean)) assert.equal((await logged(s.page, line)).cls, "l-bad");
      if (given.copyLine && !c.copyLine) assert.ok(!(await logLines(s.page)).some((l) => l.text === given.copyLine));
      const f = await form(s.page);
      assert.equal(await s.page.evaluate(() => document.querySelectorAll(".mode.active[data-mode]").length), 1);
      const want = c.form ?? DEFAULTS;
      assert.deepEqual({ address: f.address, rig: f.rig, mode: f.mode, hw: f.hw, intensity: f.intensity }, want);
      assert.equal(f.intensityLabel, want.intensity + "%");
      const saves = await s.host.calls("save_settings");
      assert.equal(saves.length, c.saves);
      if (c.saves) assert.deepEqual(saves[0].args, { settings: want });
      if (raw !== undefined) assert.equal(await s.page.evaluate(() => localStorage.getItem("kyv-miner-settings")), raw);
      await s.close();
    });
  }

  await t.test("a file that could not be read is kept at the first save, and the log says where", async () => {
    const damaged = "/home/u/.config/app.kyvpool.miner/settings.json";
    const answers = {
      load_settings: { error: damaged + " is damaged: unexpected end of input at line 1 column 40" },
      save_settings: [{ value: { kept: damaged + ".damaged" } }, { value: null }],
    };
    const s = await open(browser, { host: { answers } });
    await s.host.waitCalls("load_settings", 1);
    await until(s.page, () => document.getElementById("toggle").disabled);
    await s.page.fill("#rig", "r");
    await logged(s.page, "the settings file that could not be read was kept as " + damaged + ".damaged");
    await s.page.fill("#rig", "ri");
    await s.host.waitCalls("save_settings", 2);
    await until(s.page, () => window.__kyvHost.open("save_settings") === 0);
    const lines = (await logLines(s.page)).map((l) => [l.text, l.cls]);
    assert.deepEqual(lines, [
      ["could not read the saved settings: " + answers.load_settings.error, "l-bad"],
      ["the settings file that could not be read was kept as " + damaged + ".damaged", ""],
    ]);
    await s.close();
  });

  await t.test("a save that took place with a warning: the warning is logged once, not per keystroke", async () => {
    const warning = "The settings were saved, but /c could not be forced to the storage device, so a crash may still undo the save: I/O error";
    const other = warning.replace("I/O error", "no space");
    const answers = {
      save_settings: [{ value: { warning } }, { value: { warning } }, { value: null }, { value: { warning: other } }],
    };
    const s = await open(browser, { host: { answers } });
    await s.host.waitCalls("load_settings", 1);
    await until(s.page, () => document.getElementById("toggle").disabled);
    for (const [i, rig] of ["a", "ab", "abc", "abcd"].entries()) {
      await s.page.fill("#rig", rig);
      await s.host.waitCalls("save_settings", i + 1);
      await until(s.page, () => window.__kyvHost.open("save_settings") === 0);
    }
    await logged(s.page, other);
    const lines = (await logLines(s.page)).map((l) => [l.text, l.cls]);
    assert.deepEqual(lines, [
      [warning, "l-bad"],
      [other, "l-bad"],
    ]);
    await s.close();
  });

  await t.test("nothing is saved before the settings are loaded", async () => {
    const s = await open(browser, { host: { answers: { load_settings: DEFER } } });
    await s.host.ready();
    await s.page.fill("#rig", "early");
    await s.page.click('[data-mode="solo"]');
    assert.equal((await s.host.calls("save_settings")).length, 0);
    await s.host.settle("load_settings", { value: null });
    await s.page.fill("#rig", "later");
    const saves = await s.host.waitCalls("save_settings", 1);
    assert.equal(saves.length, 1);
    assert.deepEqual([saves[0].args.settings.rig, saves[0].args.settings.mode], ["later", "solo"]);
    await s.close();
  });

  await t.test("20 keystrokes against a slow save: one in flight, the last one holds the final text", async () => {
    const s = await open(browser, { host: { answers: { save_settings: DEFER } } });
    await s.host.waitCalls("load_settings", 1);
    await until(s.page, () => document.getElementById("toggle").disabled);
    await s.page.focus("#rig");
    const typed = "rig-of-twenty-chars!";
    assert.equal(typed.length, 20);
    for (const ch of typed) {
      await s.page.keyboard.type(ch);
      assert.ok((await s.page.evaluate(() => window.__kyvHost.open("save_settings"))) <= 1);
    }
    let saves = await s.host.calls("save_settings");
    assert.equal(saves.length, 1);
    assert.equal(saves[0].args.settings.rig, "r");
    await s.host.settle("save_settings", { value: null });
    saves = await s.host.waitCalls("save_settings", 2);
    assert.equal(saves[1].args.settings.rig, typed);
    await s.host.settle("save_settings", { value: null });
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal((await s.host.calls("save_settings")).length, 2);
    await s.close();
  });

  await t.test("a failing save is logged once until one succeeds", async () => {
    const answers = {
      save_settings: [{ error: "disk full" }, { error: "disk full" }, { value: null }, { error: "read-only folder" }, { error: "read-only folder" }],
    };
    const s = await open(browser, { host: { answers } });
    await s.host.waitCalls("load_settings", 1);
    await until(s.page, () => document.getElementById("toggle").disabled);
    for (let i = 1; i <= 5; i++) {
      await s.page.fill("#rig", "rig" + i);
      await s.host.waitCalls("save_settings", i);
      await until(s.page, () => window.__kyvHost.open("save_settings") === 0);
    }
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    const lines = (await logLines(s.page)).map((l) => [l.text, l.cls]);
    assert.deepEqual(lines, [
      ["could not save the settings: disk full", "l-bad"],
      ["could not save the settings: read-only folder", "l-bad"],
    ]);
    await s.close();
  });

  await t.test("each control saves at its moment: keystrokes, the slider's release, a choice", async () => {
    const s = await open(browser);
    await s.host.waitCalls("load_settings", 1);
    await until(s.page, () => document.getElementById("toggle").disabled);
    await s.page.fill("#address", "  " + ADDRESS + "  ");
    await s.host.waitCalls("save_settings", 1);
    // dragging only moves the label; the release commits
    await s.page.evaluate(() => {
      const r = document.getElementById("intensity");
      r.value = "40";
      r.dispatchEvent(new Event("input"));
    });
    assert.equal(await text(s.page, "intensity-value"), "40%");
    assert.equal((await s.host.calls("save_settings")).length, 1);
    await s.page.evaluate(() => document.getElementById("intensity").dispatchEvent(new Event("change")));
    await s.host.waitCalls("save_settings", 2);
    await s.page.click('[data-hw="cpu"]');
    const saves = await s.host.waitCalls("save_settings", 3);
    assert.deepEqual(saves[2].args.settings, { address: ADDRESS, rig: "", mode: "pplns", hw: "cpu", intensity: "40" });
    await s.close();
  });
});

test("hardware probe", async (t) => {
  const cases = [
    {
      name: "CUDA cards: the first card's name, all of them in the tooltip",
      probe: { value: { gpus: ["CUDA #0: NVIDIA GeForce RTX 4090", "OpenCL 1.0: gfx1100"], cpu_cores: 16 } },
      gpu: "NVIDIA GeForce RTX 4090",
      title: "CUDA #0: NVIDIA GeForce RTX 4090\nOpenCL 1.0: gfx1100",
      cpu: "All 16 cores",
      hw: "gpu",
    },
    { name: "an OpenCL card is shown whole", probe: { value: { gpus: ["OpenCL 0.1: gfx1100"], cpu_cores: 8 } }, gpu: "OpenCL 0.1: gfx1100", title: "OpenCL 0.1: gfx1100", cpu: "All 8 cores", hw: "gpu" },
    { name: "no GPU, en-US grouping", probe: { value: { gpus: [], cpu_cores: 12345 } }, gpu: "No GPU detected", disabled: true, cpu: "All 12,345 cores", hw: "cpu" },
    { name: "no GPU, de-DE grouping", locale: "de-DE", probe: { value: { gpus: [], cpu_cores: 12345 } }, gpu: "No GPU detected", disabled: true, cpu: "All 12.345 cores", hw: "cpu" },
    { name: "no list and no core count", probe: { value: {} }, gpu: "No GPU detected", disabled: true, cpu: "All cores", hw: "cpu" },
    { name: "zero cores keeps the plain text", probe: { value: { gpus: ["CUDA #3: Tesla T4"], cpu_cores: 0 } }, gpu: "Tesla T4", title: "CUDA #3: Tesla T4", cpu: "All cores", hw: "gpu" },
    { name: "a failure", probe: { error: "kyv-miner not found beside the application" }, gpu: "Detection failed", cpu: "All cores", hw: "gpu", line: "hardware probe failed: kyv-miner not found beside the application" },
    { name: "a null answer", probe: { value: null }, gpu: "Detection failed", cpu: "All cores", hw: "gpu", line: "hardware probe failed: no answer" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const s = await open(browser, { locale: c.locale, host: { answers: { probe_hardware: c.probe } } });
      await until(s.page, () => document.getElementById("hw-gpu-sub").textContent !== "Fastest. Detecting…");
      const got = await s.page.evaluate(() => {
        const gpu = document.querySelector('[data-hw="gpu"]');
        return {
          gpu: document.getElementById("hw-gpu-sub").textContent,
          title: gpu.title,
          disabled: gpu.disabled,
          cpu: document.getElementById("hw-cpu-sub").textContent,
          hw: document.querySelector(".mode.active[data-hw]").dataset.hw,
          cpuChecked: document.querySelector('[data-hw="cpu"]').getAttribute("aria-checked"),
        };
      });
      assert.deepEqual(got, {
        gpu: c.gpu,
        title: c.title ?? "",
        disabled: c.disabled ?? false,
        cpu: c.cpu,
        hw: c.hw,
        cpuChecked: c.hw === "cpu" ? "true" : "false",
      });
      if (c.line) assert.equal((await logged(s.page, c.line)).cls, "l-bad");
      assert.equal((await s.host.calls("save_settings")).length, 0, "the probe's choice is not saved by itself");
      await s.close();
    });
  }
});

test("address check and Start", async (t) => {
  const b32 = (n) => "q".repeat(n);
  const b58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  const cases = [
    ["", false, false],
    ["   ", false, false],
    ["  " + ADDRESS + "  ", true, false],
    [ADDRESS.toUpperCase(), true, false],
    ["bc1" + b32(19), false, true],
    ["bc1" + b32(20), true, false],
    ["bc1" + b32(87), true, false],
    ["bc1" + b32(88), false, true],
    ["bc1" + b32(30) + "_", false, true],
    ["1" + b58.slice(0, 25), true, false],
    ["3" + b58.slice(0, 39), true, false],
    ["1" + b58.slice(0, 24), false, true],
    ["3" + b58.slice(0, 40), false, true],
    ["1" + b58.slice(0, 24) + "0", false, true],
    ["1" + b58.slice(0, 24) + "O", false, true],
    ["1" + b58.slice(0, 24) + "I", false, true],
    ["1" + b58.slice(0, 24) + "l", false, true],
    ["2" + b58.slice(0, 30), false, true],
  ];
  const s = await open(browser);
  await s.host.waitCalls("load_settings", 1);
  for (const [address, enabled, error] of cases) {
    await s.page.fill("#address", address);
    const f = await form(s.page);
    assert.deepEqual(
      { address, enabled: !f.toggleDisabled, error: f.error, invalid: f.invalid },
      { address, enabled, error: error ? "Enter a KYV address — bc1…, 1… or 3…" : "", invalid: error },
    );
  }
  await s.close();

  await t.test("a start sends the trimmed form, locks it and saves", async () => {
    const s = await open(browser);
    await s.host.waitCalls("load_settings", 1);
    await s.page.fill("#address", "  " + ADDRESS + " ");
    await s.page.fill("#rig", " rig one ");
    await s.page.click('[data-mode="solo"]');
    await s.page.click('[data-hw="cpu"]');
    await s.page.evaluate(() => {
      const r = document.getElementById("intensity");
      r.value = "65";
      r.dispatchEvent(new Event("input"));
    });
    const savesBefore = (await s.host.calls("save_settings")).length;
    await s.page.click("#toggle");
    const [start] = await s.host.waitCalls("start_mining", 1);
    assert.deepEqual(start.args, {
      opts: { address: ADDRESS, rig: "rig one", mode: "solo", pool: "", hardware: "cpu", intensity: 65 },
    });
    const saves = await s.host.waitCalls("save_settings", savesBefore + 1);
    assert.equal(saves.at(-1).args.settings.intensity, "65");
    const f = await form(s.page);
    assert.deepEqual([f.toggle, f.running, f.locked, f.toggleDisabled], ["Stop mining", true, true, false]);
    assert.equal(await text(s.page, "status-text"), "Idle", "the miner's first status event changes the status");
    await s.page.click('[data-mode="pplns"]', { force: true });
    assert.equal((await form(s.page)).mode, "solo", "choices do nothing while mining");
    await s.host.emitAll("miner-event", [
      { type: "status", state: "connecting", message: "connecting to pool.kyvpool.app:3112" },
      { type: "status", state: "mining", message: "authorized as " + ADDRESS + ".rig one" },
      { type: "log", message: "[cpu] 16 threads mining KYVHash" },
    ]);
    await until(s.page, () => document.getElementById("status-text").textContent === "Mining");
    await shot(s.page, "page-running.png");
    await s.close();
  });

  await t.test("a failed start: the error under the address and in the log, still idle", async () => {
    const err = "address: not a KYV address (bech32 checksum)";
    const s = await open(browser, { host: { answers: { start_mining: { error: err } } } });
    await s.host.waitCalls("load_settings", 1);
    await s.page.fill("#address", ADDRESS);
    await s.page.click("#toggle");
    await s.host.waitCalls("start_mining", 1);
    assert.equal((await logged(s.page, err)).cls, "l-bad");
    const f = await form(s.page);
    assert.deepEqual([f.error, f.invalid, f.toggle, f.unlocked], [err, true, "Start mining", true]);
    // the next edit of the address replaces it
    await s.page.fill("#address", ADDRESS + "q");
    assert.deepEqual([(await form(s.page)).error, (await form(s.page)).invalid], ["", false]);
    await s.close();
  });
});

test("running, stopping and the status", async (t) => {
  const running = async (answers = {}) => {
    const s = await open(browser, { host: { answers: { is_mining: { value: true }, probe_hardware: { value: { gpus: [] } }, ...answers } } });
    await until(s.page, () => document.getElementById("toggle").textContent === "Stop mining");
    return s;
  };

  await t.test("Stop asks the host and waits for miner-stopped", async () => {
    const s = await running();
    await s.page.click("#toggle");
    await s.host.waitCalls("stop_mining", 1);
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.equal((await form(s.page)).toggle, "Stop mining");
    await s.close();
  });

  await t.test("while a start or a stop is on its way the toggle is busy and ignores clicks", async () => {
    const s = await open(browser, { host: { answers: { start_mining: { defer: true }, stop_mining: { defer: true } } } });
    await s.host.waitCalls("load_settings", 1);
    await s.page.fill("#address", ADDRESS);
    const busy = () => s.page.evaluate(() => {
      const b = document.getElementById("toggle");
      return [b.textContent, b.classList.contains("busy"), b.getAttribute("aria-busy")];
    });
    await s.page.dblclick("#toggle");
    await s.page.click("#toggle");
    await until(s.page, () => window.__kyvHost.deferred("start_mining") === 1);
    assert.deepEqual(await busy(), ["Start mining", true, "true"]);
    await s.host.settle("start_mining", { value: null });
    await until(s.page, () => document.getElementById("toggle").textContent === "Stop mining");
    // A moment after the start the toggle settles and takes a Stop again.
    await until(s.page, () => document.getElementById("toggle").getAttribute("aria-busy") === "false");
    assert.deepEqual(await busy(), ["Stop mining", false, "false"]);
    // Stop: busy from the click until the miner has gone, one request however many clicks.
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 600))); // past a start's settling
    await s.page.dblclick("#toggle");
    await until(s.page, () => window.__kyvHost.deferred("stop_mining") === 1);
    await s.host.settle("stop_mining", { value: null });
    await s.page.click("#toggle");
    assert.deepEqual(await busy(), ["Stop mining", true, "true"]);
    await s.host.emit("miner-stopped", 1);
    await until(s.page, () => document.getElementById("toggle").textContent === "Start mining");
    assert.deepEqual(await busy(), ["Start mining", false, "false"]);
    assert.equal((await s.host.calls("start_mining")).length, 1);
    assert.equal((await s.host.calls("stop_mining")).length, 1);
    await s.close();
  });

  await t.test("a double click on Start is one start, even when the start answers at once", async () => {
    const s = await open(browser);
    await s.host.waitCalls("load_settings", 1);
    await s.page.fill("#address", ADDRESS);
    await s.page.dblclick("#toggle", { delay: 0 });
    await s.host.waitCalls("start_mining", 1);
    await until(s.page, () => document.getElementById("toggle").textContent === "Stop mining");
    await s.page.evaluate(() => new Promise((r) => setTimeout(r, 600)));
    assert.equal((await s.host.calls("stop_mining")).length, 0);
    assert.equal((await s.host.calls("start_mining")).length, 1);
    // Once settled, a click is a Stop again.
    await s.page.click("#toggle");
    await s.host.waitCalls("stop_mining", 1);
    await s.close();
  });

  await t.test("a failing start or stop ends the busy state", async () => {
    const s = await running({ stop_mining: { error: "could not stop the miner: gone" } });
    await s.page.click("#toggle");
    await logged(s.page, "could not stop the miner: gone");
    await s.page.click("#toggle");
    await s.host.waitCalls("stop_mining", 2);
    await s.close();
  });

  await t.test("a failing stop is logged and changes nothing", async () => {
    const s = await running({ stop_mining: { error: "stop: no such process" } });
    await s.page.click("#toggle");
    assert.equal((await logged(s.page, "stop: no such process")).cls, "l-bad");
    assert.equal((await form(s.page)).toggle, "Stop mining");
    await s.close();
  });

  await t.test("status events", async () => {
    const s = await running();
    const cases = [
      ["connecting", "dot connecting", "Connecting", ""],
      ["preparing", "dot preparing", "Preparing", ""],
      ["mining", "dot mining", "Mining", ""],
      ["authorized", "dot mining", "Mining", ""],
      ["error", "dot error", "Error", "l-bad"],
    ];
    for (const [state, dot, label, cls] of cases) {
      const message = `pool says ${state}`;
      await s.host.emit("miner-event", { type: "status", state, message });
      const line = await logged(s.page, message);
      assert.deepEqual([await s.page.evaluate(() => document.getElementById("status-dot").className), await text(s.page, "status-text"), line.cls], [dot, label, cls]);
    }
    await s.close();
  });

  const stops = [
    [0, "miner stopped", ""],
    [null, "miner stopped", ""],
    [1, "miner exited (code 1)", "l-bad"],
    [2, "miner exited (code 2)", "l-bad"],
    [3221225477, "miner exited (code 3221225477)", "l-bad"],
    [{ code: null, signal: 11, signal_name: "SIGSEGV" }, "miner ended by signal 11 (SIGSEGV)", "l-bad"],
    [{ code: null, signal: 9, signal_name: "SIGKILL" }, "miner ended by signal 9 (SIGKILL)", "l-bad"],
  ];
  for (const [code, line, cls] of stops) {
    await t.test(`miner-stopped ${JSON.stringify(code)}`, async () => {
      const s = await running();
      await s.host.emit("miner-event", { type: "status", state: "mining", message: "mining" });
      await until(s.page, () => document.getElementById("status-text").textContent === "Mining");
      await s.host.emit("miner-stopped", code);
      assert.equal((await logged(s.page, line)).cls, cls);
      const f = await form(s.page);
      assert.deepEqual([f.toggle, f.running, f.unlocked], ["Start mining", false, true], "every choice is enabled again, the GPU one too");
      assert.deepEqual(
        [await text(s.page, "status-text"), await s.page.evaluate(() => document.getElementById("status-dot").className)],
        ["Idle", "dot"],
      );
      await s.close();
    });
  }

  await t.test("log lines and miner-log", async () => {
    const s = await running();
    await s.host.emit("miner-event", { type: "log", message: "[gpu] loading the kernel" });
    await s.host.emit("miner-log", { text: "[pool] share rejected: low difficulty" });
    await s.host.emit("miner-event", { type: "no-such-type", message: "ignored" });
    await logged(s.page, "[pool] share rejected: low difficulty");
    const lines = await logLines(s.page);
    assert.deepEqual(
      lines.map((l) => [l.t, l.text, l.cls]),
      [
        [true, "[gpu] loading the kernel", ""],
        [true, "[pool] share rejected: low difficulty", ""],
      ],
    );
    await s.close();
  });
});

test("the activity log keeps 300 lines, the newest in view; Clear empties it", async () => {
  const s = await open(browser);
  await s.host.ready();
  await s.host.emitAll("miner-log", Array.from({ length: 350 }, (_, i) => ({ text: "line " + i })));
  await logged(s.page, "line 349");
  const lines = await logLines(s.page);
  assert.equal(lines.length, 300);
  assert.equal(lines[0].text, "line 50");
  const atEnd = await s.page.evaluate(() => {
    const box = document.getElementById("log");
    return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
  });
  assert.ok(atEnd, "the log shows its newest line");
  await s.page.click("#clear-log");
  assert.equal((await logLines(s.page)).length, 0);
  await s.close();
});

test("one delivery of many lines is appended to the log at once, keeping its cap", async () => {
  const s = await open(browser);
  await s.host.ready();
  await s.page.evaluate(() => {
    window.__appends = 0;
    new MutationObserver((records) => {
      window.__appends += records.filter((r) => r.addedNodes.length > 0).length;
    }).observe(document.getElementById("log"), { childList: true });
  });
  const batch = Array.from({ length: 1000 }, (_, i) => ["miner-log", { text: "flood " + i }]);
  batch.splice(500, 0, ["miner-stopped", { code: null, signal: 9, signal_name: "SIGKILL" }]);
  await s.host.emitBatch(batch);
  await logged(s.page, "flood 999");
  assert.equal(await s.page.evaluate(() => window.__appends), 1, "one append for the whole delivery");
  const lines = await logLines(s.page);
  assert.equal(lines.length, 300);
  assert.deepEqual([lines[0].text, lines.at(-1).text], ["flood 700", "flood 999"]);
  const atEnd = await s.page.evaluate(() => {
    const box = document.getElementById("log");
    return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
  });
  assert.ok(atEnd, "the log shows its newest line");
  await s.close();
});

// A line shows its first 4 KiB of UTF-8 and how many bytes follow, cut between characters; so
// 300 lines of a megabyte each hold the log at 300 short ones.
test("a long line shows its first 4 KiB and the count of the rest", async (t) => {
  const cases = [
    { name: "short", text: "a short line", shown: "a short line" },
    { name: "exactly 4 KiB", text: "x".repeat(4096), shown: "x".repeat(4096) },
    { name: "a byte more", text: "x".repeat(4097), shown: "x".repeat(4096) + " … (1 more bytes)" },
    { name: "a megabyte", text: "y".repeat(1 << 20), shown: "y".repeat(4096) + " … (1,044,480 more bytes)" },
    { name: "two-byte characters", text: "é".repeat(3000), shown: "é".repeat(2048) + " … (1,904 more bytes)" },
    // a four-byte character across the 4 KiB mark stays whole on the far side
    { name: "a character across the mark", text: "x".repeat(4094) + "😀" + "z", shown: "x".repeat(4094) + " … (5 more bytes)" },
    // the host cuts a line before it sends it and says how much it left out
    { name: "cut by the host", text: "x".repeat(4096), cut: 1044480, shown: "x".repeat(4096) + " … (1,044,480 more bytes)" },
    { name: "a count that is no count", text: "abc", cut: "5", shown: "abc" },
  ];
  const s = await open(browser);
  await s.host.ready();
  for (const c of cases) {
    await t.test(c.name, async () => {
      await s.page.click("#clear-log");
      await s.host.emit("miner-log", c.cut === undefined ? { text: c.text } : { text: c.text, cut: c.cut });
      await until(s.page, () => document.getElementById("log").childElementCount === 1);
      assert.equal((await logLines(s.page))[0].text, c.shown);
    });
  }
  await t.test("300 lines of a megabyte", async () => {
    await s.page.click("#clear-log");
    await s.page.evaluate(() => {
      const line = "w".repeat(1 << 20);
      window.__kyvHost.emitBatch(Array.from({ length: 320 }, () => ["miner-log", { text: line }]));
    });
    await until(s.page, () => document.getElementById("log").childElementCount === 300);
    const held = await s.page.evaluate(() => document.getElementById("log").textContent.length);
    assert.ok(held <= 300 * 4200, `the log holds ${held} characters`);
  });
  await s.close();
});

test("a page-wide script error becomes a UI error line", async () => {
  const s = await open(browser);
  await s.host.ready();
  await s.page.evaluate(() => setTimeout(() => { throw new Error("boom in a timer"); }, 0));
  const line = await logged(s.page, "UI error: boom in a timer");
  assert.deepEqual([line.t, line.cls], [false, "l-bad"]);
  await s.close();
});

test("rejected shares: one line at once, one summary a second", async () => {
  const s = await open(browser, { clock: true });
  await s.host.ready();
  const reject = (stale) => ({ type: "share", accepted: false, stale });
  const burst = [reject(false), reject(true), reject(true), ...Array.from({ length: 7 }, () => reject(false))];
  await s.host.emitAll("miner-event", [{ type: "share", accepted: true, stale: false }, ...burst]);
  await logged(s.page, "share rejected");
  assert.deepEqual((await logLines(s.page)).map((l) => l.text), ["share rejected"]);
  await s.page.clock.runFor(1000);
  await logged(s.page, "7 more shares rejected");
  assert.deepEqual((await logLines(s.page)).map((l) => [l.text, l.cls]), [
    ["share rejected", "l-bad"],
    ["2 more stale shares", "l-bad"],
    ["7 more shares rejected", "l-bad"],
  ]);
  // a quiet second ends the series; the next one starts with a line at once and singular counts
  await s.page.clock.runFor(1000);
  await s.host.emitAll("miner-event", [reject(true), reject(true), reject(false)]);
  await logged(s.page, "stale share");
  await s.page.clock.runFor(1000);
  await logged(s.page, "1 more share rejected");
  await s.page.clock.runFor(3000);
  assert.deepEqual((await logLines(s.page)).slice(3).map((l) => l.text), ["stale share", "1 more stale share", "1 more share rejected"]);
  await s.close();
});

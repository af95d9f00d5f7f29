// The live statistics: miner events sent through the host double, read back from the cards.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { launch, open, shot, until, text, logLines, logged } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const fixture = (name) =>
  readFileSync(new URL(`fixtures/${name}`, import.meta.url), "utf8")
    .split("\n")
    .filter((l) => l.trim() !== "")
    .map((l) => JSON.parse(l));

// A statistics event of an idle CPU run; each case overrides what it looks at.
const stats = (fields = {}) => ({
  type: "stats",
  hashrate: 0,
  hashrate_gpu: 0,
  hashrate_cpu: 0,
  accepted: 0,
  rejected: 0,
  stale: 0,
  accepted_per_min: 0,
  best_share: 0,
  best_share_network_difficulty: 0,
  best_share_age_secs: null,
  blocks: 0,
  eta_secs: null,
  network_difficulty: 0,
  job_height: 0,
  pool_rtt_ms: null,
  gpu_temp_c: null,
  gpu_fan_pct: null,
  gpu_power_w: null,
  cpu_temp_c: null,
  ...fields,
});

// Sends miner events and waits until the page has handled the last one (a marker log event).
let marks = 0;
async function send(s, events) {
  const mark = `— mark ${++marks} —`;
  await s.host.emitAll("miner-event", [...events, { type: "log", message: mark }]);
  await logged(s.page, mark);
  // the marker is the test's, not the page's: it leaves no trace in the log
  await s.page.evaluate((m) => [...document.querySelectorAll("#log > div")].find((l) => l.textContent.endsWith(m)).remove(), mark);
}

const html = (page, id) => page.evaluate((i) => document.getElementById(i).innerHTML, id);
const cls = (page, id) => page.evaluate((i) => document.getElementById(i).className, id);

// The canvas's pixels: the rows that hold any drawn pixel, and the canvas's size.
const spark = (page) =>
  page.evaluate(() => {
    const c = document.getElementById("spark");
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const rows = [];
    for (let y = 0; y < c.height; y++) {
      for (let x = 0; x < c.width; x++) {
        if (data[(y * c.width + x) * 4 + 3] > 0) {
          rows.push(y);
          break;
        }
      }
    }
    return { width: c.width, height: c.height, cssWidth: c.clientWidth, rows };
  });

const TWO32 = 2 ** 32;

test("formats in the user's locale", async (t) => {
  // [card, events that set it, en-US text, de-DE text]
  const rate = (h) => [stats({ hashrate: h, hashrate_cpu: h })];
  const eta = (seconds) => [stats({ hashrate: TWO32, hashrate_cpu: TWO32, network_difficulty: seconds })];
  const best = (b, of = 0) => [stats({ best_share: b, best_share_network_difficulty: of })];
  const temp = (g, c) => [stats({ gpu_temp_c: g, cpu_temp_c: c })];
  const rows = [
    ["hashrate", rate(0), "0 H/s", "0 H/s"],
    ["hashrate", rate(-5), "0 H/s", "0 H/s"],
    ["hashrate", rate(null), "0 H/s", "0 H/s"],
    ["hashrate", rate("fast"), "0 H/s", "0 H/s"],
    ["hashrate", rate(512.6), "513 H/s", "513 H/s"],
    ["hashrate", rate(999.4), "999 H/s", "999 H/s"],
    ["hashrate", rate(1000), "1.00 kH/s", "1,00 kH/s"],
    ["hashrate", rate(45300), "45.30 kH/s", "45,30 kH/s"],
    ["hashrate", rate(999999), "1,000.00 kH/s", "1.000,00 kH/s"],
    ["hashrate", rate(2604000), "2.60 MH/s", "2,60 MH/s"],
    ["hashrate", rate(9999999), "10.00 MH/s", "10,00 MH/s"],
    ["hashrate", rate(10000000), "10.0 MH/s", "10,0 MH/s"],
    ["hashrate", rate(1698400000), "1,698.4 MH/s", "1.698,4 MH/s"],
    ["eta", eta(93784), "1d 2h", "1d 2h"],
    ["eta", eta(1234567 * 86400), "1,234,567d 0h", "1.234.567d 0h"],
    ["eta", eta(7500), "2h 5m", "2h 5m"],
    ["eta", eta(125), "2m 5s", "2m 5s"],
    ["eta", eta(42.9), "42s", "42s"],
    ["eta", [stats({ hashrate: 0, network_difficulty: 5 })], "—", "—"],
    ["best-share", best(2500000), "2.50M", "2,50M"],
    ["best-share", best(3.2e9), "3.20G", "3,20G"],
    ["best-share", best(1500), "1.50k", "1,50k"],
    ["best-share", best(11.28), "11.28", "11,28"],
    ["best-share", best(0.0001234), "0.000123", "0,000123"],
    ["best-share", best(0), "—", "—"],
    ["best-share-sub", best(0.0123, 1), "of 1.00 needed · 1.23%", "of 1,00 needed · 1,23 %"],
    ["best-share-sub", best(0.0047, 1), "of 1.00 needed · 0.47%", "of 1,00 needed · 0,47 %"],
    ["best-share-sub", best(5, 0), "highest difficulty hit", "highest difficulty hit"],
    ["share-rate", [stats({ accepted_per_min: 12.25 })], "12.3/min", "12,3/min"],
    ["shares-sub", [stats({ accepted: 1234, pool_rtt_ms: 42.6 })], "1,234 accepted · pool 43 ms", "1.234 accepted · pool 43 ms"],
    ["shares-sub", [stats({ accepted: 7 })], "7 accepted", "7 accepted"],
    ["blocks", [stats({ blocks: 1200 })], "1,200", "1.200"],
    ["temp", temp(null, null), "—", "—"],
    ["temp-sub", temp(null, null), "not available", "not available"],
    ["temp", temp(null, 61), "61°C", "61°C"],
    [
      "temp-sub",
      [stats({ gpu_temp_c: 70, cpu_temp_c: 55, gpu_power_w: 215.456, gpu_fan_pct: 64 })],
      "GPU 70°C · CPU 55°C · 215.46 W · fan 64%",
      "GPU 70°C · CPU 55°C · 215,46 W · fan 64%",
    ],
    ["job-height", [stats({ job_height: 812345, network_difficulty: 2.5e6 })], "#812,345", "#812.345"],
    ["job-height-sub", [stats({ job_height: 812345, network_difficulty: 2.5e6 })], "difficulty 2.50M", "difficulty 2,50M"],
    ["job-height-sub", [stats({ job_height: 812345 })], "in sync with the pool", "in sync with the pool"],
  ];
  for (const [locale, column] of [["en-US", 2], ["de-DE", 3]]) {
    await t.test(locale, async () => {
      const s = await open(browser, { locale });
      await s.host.ready();
      const got = [];
      for (const row of rows) {
        // a stop between rows empties the mean, so each row shows its own figures
        await s.host.emit("miner-stopped", 0);
        await send(s, row[1]);
        got.push(await text(s.page, row[0]));
      }
      // the German percent sign stands after a no-break space
      assert.deepEqual(got, rows.map((r) => r[column].replace(" %", "\u00a0%")));
      await s.close();
    });
  }
});

test("windows, table sizes and GPU names in the device line, its tooltip and the log", async (t) => {
  const startup = {
    type: "startup",
    version: "2.4.0",
    backend: "gpu",
    gpus: ["CUDA #0: NVIDIA GeForce RTX 4090", "OpenCL 0.1: gfx1100", "CUDA #2: geforce  GTX 1080"],
    cpu_threads: 0,
    cpu_fallback_threads: 2,
  };
  const tables = (gpu, window, mib, extra = {}) => ({ type: "tables", gpu, window, mib, tuning: false, tried: null, gain_pct: null, ...extra });
  for (const [locale, gb] of [["en-US", "3.3 GB"], ["de-DE", "3,3 GB"]]) {
    await t.test(locale, async () => {
      const s = await open(browser, { locale });
      await s.host.ready();
      await send(s, [startup]);
      assert.equal(await text(s.page, "backend"), "GPU");
      assert.equal(await text(s.page, "device"), startup.gpus.join(", "));
      await send(s, [tables(0, 16, 1100), tables(1, 22, 256), tables(2, 16, 1100), tables(2, 16, 1100)]);
      assert.equal(
        await text(s.page, "device"),
        `CUDA · RTX 4090 · ${locale === "en-US" ? "1.1" : "1,1"} GB tables, OpenCL 0.1: gfx1100 · 256 MB tables, CUDA · GTX 1080 · ${locale === "en-US" ? "1.1" : "1,1"} GB tables`,
      );
      await send(s, [tables(0, 16, 1100, { tuning: true })]);
      assert.match(await text(s.page, "device"), /^CUDA · RTX 4090 · tuning…, /);
      assert.equal(
        await s.page.evaluate(() => document.getElementById("device").title),
        "CUDA #0: NVIDIA GeForce RTX 4090 — KYVHash table window 16, measuring a bigger one\n" +
          "OpenCL 0.1: gfx1100 — KYVHash table window 22\n" +
          "CUDA #2: geforce  GTX 1080 — KYVHash table window 16",
      );
      await send(s, [tables(0, 124, 3380, { tried: 124, gain_pct: 12.34 }), tables(1, 16, 1100, { tried: 22, gain_pct: -4 }), tables(0, 124, 3380)]);
      assert.match(await text(s.page, "device"), new RegExp(`^CUDA · RTX 4090 · ${gb} tables, `));
      const lines = (await logLines(s.page)).map((l) => l.text).filter((l) => l.startsWith("GPU "));
      const dec = (x) => (locale === "en-US" ? x : x.replace(".", ","));
      assert.deepEqual(lines, [
        `GPU 0: KYVHash tables ${dec("1.1")} GB (window 16)`,
        "GPU 1: KYVHash tables 256 MB (window 22)",
        `GPU 2: KYVHash tables ${dec("1.1")} GB (window 16)`,
        "GPU 0: measuring whether bigger KYVHash tables hash faster — a few minutes, mining all along",
        `GPU 0: table window s24 measured +${dec("12.3")} % against 16 — kept, ${gb} of tables`,
        `GPU 1: table window 22 measured -${dec("4.0")} % against 16 — staying at 16, ${dec("1.1")} GB of tables`,
      ]);
      await s.close();
    });
  }
});

test("temperature colours", async () => {
  const s = await open(browser);
  await s.host.ready();
  const rows = [
    [{ gpu_temp_c: 74 }, "stat-value ok"],
    [{ gpu_temp_c: 75 }, "stat-value warm"],
    [{ gpu_temp_c: 84 }, "stat-value warm"],
    [{ gpu_temp_c: 85 }, "stat-value bad"],
    [{ gpu_temp_c: null, cpu_temp_c: 90 }, "stat-value bad"],
    [{ gpu_temp_c: 60, cpu_temp_c: 90 }, "stat-value ok"],
    [{}, "stat-value"],
  ];
  const got = [];
  for (const [fields] of rows) {
    await send(s, [stats(fields)]);
    got.push(await cls(s.page, "temp"));
  }
  assert.deepEqual(got, rows.map((r) => r[1]));
  await s.close();
});

test("the one-minute mean", async (t) => {
  await t.test("zero samples before the first hash are left out, zeros after it count", async () => {
    const s = await open(browser);
    await s.host.ready();
    const shown = [];
    for (const h of [0, 0, 1000, 0, 2000]) {
      await send(s, [stats({ hashrate: h, hashrate_cpu: h })]);
      shown.push(await text(s.page, "hashrate"));
    }
    assert.deepEqual(shown, ["0 H/s", "0 H/s", "1.00 kH/s", "500 H/s", "1.00 kH/s"]);
    await s.close();
  });

  await t.test("after a change of algorithm the next sample shows a dash and draws nothing", async () => {
    const s = await open(browser);
    await s.host.ready();
    const pow = (algo) => ({ type: "pow", algo, devices: "cpu" });
    await send(s, [pow("KYVHash"), stats({ hashrate: 1000, hashrate_cpu: 1000, network_difficulty: 1 }), stats({ hashrate: 1000, hashrate_cpu: 1000, network_difficulty: 1 })]);
    assert.ok((await spark(s.page)).rows.length > 0);
    await send(s, [pow("SHA256d")]);
    assert.deepEqual((await spark(s.page)).rows, [], "a new proof of work starts a blank line");
    assert.equal(await text(s.page, "backend"), "CPU · SHA256d");
    await send(s, [stats({ hashrate: 3000, hashrate_gpu: 1000, hashrate_cpu: 2000, network_difficulty: 1 })]);
    assert.deepEqual(
      [await text(s.page, "hashrate"), await text(s.page, "hashrate-sub"), await text(s.page, "eta")],
      ["—", "", "—"],
    );
    assert.deepEqual((await spark(s.page)).rows, []);
    await send(s, [stats({ hashrate: 400, hashrate_cpu: 400 }), stats({ hashrate: 600, hashrate_cpu: 600 })]);
    assert.equal(await text(s.page, "hashrate"), "500 H/s", "the new mean holds only the new algorithm's samples");
    assert.ok((await spark(s.page)).rows.length > 0);
    await s.close();
  });

  await t.test("the window is 60 s of the page's clock", async () => {
    const s = await open(browser, { clock: true });
    await s.host.ready();
    const shown = [];
    for (const [h, wait] of [[1000, 30000], [2000, 29999], [3000, 1], [4000, 0]]) {
      await send(s, [stats({ hashrate: h, hashrate_cpu: h })]);
      shown.push(await text(s.page, "hashrate"));
      await s.page.clock.runFor(wait);
    }
    // 1000 | 1000, 2000 | 1000, 2000, 3000 at 59.999 s | 1000 is 60 s old: 2000, 3000, 4000
    assert.deepEqual(shown, ["1.00 kH/s", "1.50 kH/s", "2.00 kH/s", "3.00 kH/s"]);
    await s.close();
  });

  await t.test("the split shows only while both backends contribute", async () => {
    const s = await open(browser);
    await s.host.ready();
    await send(s, [stats({ hashrate: 1500, hashrate_gpu: 1000, hashrate_cpu: 500 })]);
    assert.equal(await text(s.page, "hashrate-sub"), "GPU 1.00 kH/s · CPU 500 H/s");
    await send(s, [stats({ hashrate: 1000, hashrate_gpu: 1000, hashrate_cpu: 0 })]);
    assert.equal(await text(s.page, "hashrate-sub"), "");
    await s.close();
  });
});

test("sparkline pixels", async (t) => {
  await t.test("blank with one sample, a flat line 2 px above the bottom for zeros", async () => {
    const s = await open(browser);
    await s.host.ready();
    await send(s, [stats({ hashrate: 0 })]);
    assert.deepEqual((await spark(s.page)).rows, []);
    await send(s, [stats({ hashrate: 0 }), stats({ hashrate: 0 })]);
    const zeros = await spark(s.page);
    assert.equal(zeros.height, 48);
    assert.equal(zeros.width, zeros.cssWidth);
    assert.ok(zeros.rows.length > 0 && zeros.rows[0] >= 44, `line rows ${zeros.rows}`);
    await send(s, [stats({ hashrate: 1000, hashrate_cpu: 1000 })]);
    const peak = await spark(s.page);
    // the largest sample sits at 1 / 1.15 of the usable height: y = 48 - 44 / 1.15 - 2 ≈ 7.7
    assert.ok(peak.rows[0] >= 6 && peak.rows[0] <= 8, `top row ${peak.rows[0]}`);
    await s.close();
  });

  await t.test("at device scale 2 the canvas has twice the pixels", async () => {
    const s = await open(browser, { scale: 2 });
    await s.host.ready();
    await send(s, [stats({ hashrate: 5 }), stats({ hashrate: 10 })]);
    const c = await spark(s.page);
    assert.deepEqual([c.width, c.height], [c.cssWidth * 2, 96]);
    assert.ok(c.rows.length > 0);
    await s.close();
  });

  await t.test("a start clears it", async () => {
    const s = await open(browser);
    await s.host.ready();
    await send(s, [stats({ hashrate: 5 }), stats({ hashrate: 10 })]);
    await s.page.fill("#address", "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq");
    await s.page.click("#toggle");
    await s.host.waitCalls("start_mining", 1);
    assert.deepEqual((await spark(s.page)).rows, []);
    await s.close();
  });
});

test("best share and its age", async () => {
  const s = await open(browser, { clock: true });
  await s.host.ready();
  await send(s, [stats({ best_share: 0 })]);
  assert.deepEqual(
    [await text(s.page, "best-share"), await text(s.page, "best-share-sub"), await text(s.page, "best-share-age")],
    ["—", "highest difficulty hit", ""],
  );
  await send(s, [stats({ best_share: 0.5, best_share_network_difficulty: 2, best_share_age_secs: 59 })]);
  assert.equal(await html(s.page, "best-share-sub"), "of <b>2.00</b> needed · 25.00%");
  assert.equal(await text(s.page, "best-share-age"), "found just now");
  // the page's own timer ages it between events, and after a stop
  await s.host.emit("miner-stopped", 1);
  await s.page.clock.runFor(2000);
  await until(s.page, () => document.getElementById("best-share-age").textContent === "found 1m ago");
  await send(s, [stats({ best_share: 0.5, best_share_network_difficulty: 2, best_share_age_secs: 7500 })]);
  assert.equal(await text(s.page, "best-share-age"), "found 2h 5m ago");
  await s.close();
});

// A flood of statistics costs the page one drawing a delivery: the cards show the newest event,
// and the mean and the sparkline still take every sample.
test("one delivery of many statistics draws the cards once", async () => {
  const s = await open(browser);
  await s.host.ready();
  await s.page.evaluate(() => {
    window.__drawn = 0;
    new MutationObserver((records) => {
      window.__drawn += records.length;
    }).observe(document.getElementById("hashrate"), { childList: true });
  });
  const batch = Array.from({ length: 1000 }, (_, i) => [
    "miner-event",
    stats({ hashrate: 1000 + i, hashrate_cpu: 1000 + i, accepted: i + 1 }),
  ]);
  await s.host.emitBatch(batch);
  await until(s.page, () => document.getElementById("hashrate").textContent !== "—");
  assert.equal(await text(s.page, "hashrate"), "1.50 kH/s");
  assert.equal(await text(s.page, "shares-sub"), "1,000 accepted");
  assert.equal(await s.page.evaluate(() => window.__drawn), 1);
  assert.ok((await spark(s.page)).rows.length > 0);
  await s.close();
});

test("shares card", async () => {
  const s = await open(browser);
  await s.host.ready();
  await send(s, [stats({ accepted: 12, rejected: 0, stale: 0, accepted_per_min: 3 })]);
  assert.equal(await html(s.page, "shares-lost"), "<b>0</b> stale · <b>0</b> rejected");
  assert.equal(await html(s.page, "shares-sub"), "<b>12</b> accepted");
  await send(s, [stats({ accepted: 12, rejected: 3, stale: 1 })]);
  assert.equal(await html(s.page, "shares-lost"), '<span class="warm">1</span> stale · <span class="bad">2</span> rejected');
  await send(s, [stats({ accepted: 12, rejected: 2, stale: 2 })]);
  assert.equal(await html(s.page, "shares-lost"), '<span class="warm">2</span> stale · <b>0</b> rejected');
  await s.close();
});

test("startup, pow and the backend card", async () => {
  const s = await open(browser);
  await s.host.ready();
  await send(s, [{ type: "startup", version: "2.4.0", backend: "cpu", gpus: [], cpu_threads: 6, cpu_fallback_threads: 0 }]);
  assert.deepEqual([await text(s.page, "backend"), await text(s.page, "device")], ["CPU", "6 threads"]);
  assert.ok(await logged(s.page, "miner 2.4.0 started — CPU only"));
  const places = [
    ["cpu", "CPU · KYVHash"],
    ["gpu", "GPU · KYVHash"],
    ["gpu+cpu", "GPU + CPU · KYVHash"],
    ["none", "— · KYVHash"],
    ["npu", "npu · KYVHash"],
  ];
  for (const [devices, want] of places) {
    await send(s, [{ type: "pow", algo: "KYVHash", devices }]);
    assert.equal(await text(s.page, "backend"), want);
  }
  assert.ok(!(await cls(s.page, "backend")).includes("bump"), "the backend value never bumps");
  await send(s, [{ type: "startup", version: "2.4.1", backend: "gpu", gpus: ["CUDA #0: NVIDIA GeForce RTX 4090"], cpu_threads: 0, cpu_fallback_threads: 4 }]);
  assert.ok(await logged(s.page, "miner 2.4.1 started — CUDA #0: NVIDIA GeForce RTX 4090"));
  await s.close();
});

test("a new block height, a found block and the overlay", async () => {
  const s = await open(browser);
  await s.host.ready();
  await send(s, [{ type: "newblockheight", height: 812345, network_difficulty: 11.28 }]);
  const line = await logged(s.page, "pool started on block #812,345, difficulty 11.28");
  assert.equal(line.cls, "l-accent");
  assert.deepEqual([await text(s.page, "job-height"), await html(s.page, "job-height-sub")], ["#812,345", "difficulty <b>11.28</b>"]);
  assert.ok((await cls(s.page, "job-height-card")).includes("live"));
  await send(s, [{ type: "newblockheight", height: 812346, network_difficulty: 0 }]);
  assert.ok(await logged(s.page, "pool started on block #812,346"));

  const hash = "000000000000000000a7c3f9e1d2b4c6a8e0f2d4b6c8a0e2f4d6b8c0a2e4f6d8";
  await send(s, [{ type: "block", hash: "00ff" }, { type: "block", hash }]);
  assert.equal(await text(s.page, "block-hash"), hash, "a later block replaces the hash");
  assert.equal((await logged(s.page, "BLOCK FOUND: " + hash)).cls, "l-accent");
  assert.ok(!(await cls(s.page, "block-overlay")).includes("hidden"));
  await shot(s.page, "page-block.png");
  await s.page.click("#block-close");
  assert.ok((await cls(s.page, "block-overlay")).includes("hidden"));
  await s.close();
});

test("the reset after a stop keeps what the run left, clears the live figures", async () => {
  const s = await open(browser);
  await s.host.ready();
  const gpu = fixture("gpu-events.jsonl");
  await send(s, gpu);
  const before = await s.page.evaluate(() =>
    Object.fromEntries(
      ["best-share", "best-share-age", "blocks", "eta", "temp", "temp-sub", "backend", "shares-sub", "shares-lost"].map((id) => [id, document.getElementById(id).innerHTML]),
    ),
  );
  await s.host.emit("miner-stopped", 1);
  await logged(s.page, "miner exited (code 1)");
  const kept = await s.page.evaluate(
    (ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).innerHTML])),
    Object.keys(before),
  );
  assert.deepEqual(kept, before);
  assert.deepEqual(
    await s.page.evaluate(() => ({
      hashrate: document.getElementById("hashrate").textContent,
      sub: document.getElementById("hashrate-sub").textContent,
      rate: document.getElementById("share-rate").textContent,
      job: document.getElementById("job-height").textContent,
      jobSub: document.getElementById("job-height-sub").textContent,
      live: document.getElementById("job-height-card").classList.contains("live"),
      device: document.getElementById("device").textContent,
      tooltip: document.getElementById("device").title,
    })),
    {
      hashrate: "—",
      sub: "",
      rate: "—",
      job: "—",
      jobSub: "waiting for a job",
      live: false,
      device: "CUDA #0: NVIDIA GeForce RTX 4090, OpenCL 0.1: gfx1100",
      tooltip: "",
    },
  );
  assert.ok((await spark(s.page)).rows.length > 0, "the sparkline stays");
  await s.close();
});

// Every card's value and sub lines, as one text per card.
const cards = (page) =>
  page.evaluate(() => [...document.querySelectorAll(".stats-grid .card")].map((c) => c.innerText.replace(/\s+/g, " ").trim()));

test("replay of the real miner's recording, then of the GPU-shaped events", async () => {
  const s = await open(browser, { host: { answers: { is_mining: { value: true } } } });
  await s.host.ready();
  const idle = await cards(s.page);
  const recording = fixture("miner-recording.jsonl");
  assert.ok(recording.length >= 30);
  await send(s, recording);
  const live = await cards(s.page);
  live.forEach((card, i) => {
    if (i !== 3) assert.notEqual(card, idle[i], `card ${i} still shows its loading text`); // blocks: 0 is 0
  });
  assert.match(await text(s.page, "hashrate"), /^\d[\d.,]* (H|kH|MH)\/s$/);
  assert.match(await text(s.page, "backend"), /^CPU · KYVHash$/);
  assert.ok((await spark(s.page)).rows.length > 0, "the sparkline is drawn");
  await shot(s.page, "page-live.png");

  await send(s, fixture("gpu-events.jsonl"));
  assert.match(await text(s.page, "temp"), /^\d+°C$/);
  assert.match(await text(s.page, "device"), /tables/);
  const errors = (await logLines(s.page)).filter((l) => l.text.startsWith("UI error"));
  assert.deepEqual(errors, []);
  await s.close();
});

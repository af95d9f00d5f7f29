// The page script of kyv-miner-gui: the settings form and its persistence, starting and stopping
// the miner, the activity log, the live statistic cards fed by the miner's events, and the
// release check. It talks to the application only through the host bridge `window.kyvHost`
// (invoke, listen, appVersion, openExternal), which the application injects before this script
// runs. One classic script, loaded last in the body; nothing is fetched but the release check.
"use strict";

(() => {
  // The build fills in the release check's addresses; an empty endpoint turns the check off.
  const RELEASES_API = "@KYV_RELEASES_API@";
  const RELEASES_PAGE = "@KYV_RELEASES_PAGE@";
  const UPDATE_INTERVAL_MS = 6 * 60 * 60 * 1000;
  const UPDATE_DISMISSED_KEY = "kyv-miner-update-dismissed";
  const LEGACY_SETTINGS_KEY = "kyv-miner-settings";
  const RATE_WINDOW_MS = 60000;
  const SPARK_SAMPLES = 60;
  const SPARK_HEIGHT = 48;
  const LOG_LINES = 300;
  const LINE_SHOWN_BYTES = 4096; // of one log line's UTF-8; the rest is only counted
  const REJECT_SUMMARY_MS = 1000;

  const $ = (id) => document.getElementById(id);

  // ---- Start-up: without the bridge nothing here can work --------------------------------------

  const host = window.kyvHost;
  if (!host || typeof host.invoke !== "function" || typeof host.listen !== "function") {
    const fatal =
      "Fatal: the host bridge window.kyvHost is unavailable — this page needs the bridge that " +
      "kyv-miner-gui injects into its window, and runs only there. The UI cannot control the miner.";
    const show = () => {
      const box = $("log");
      if (!box) return;
      const line = document.createElement("div");
      line.className = "l-bad";
      line.textContent = fatal;
      box.replaceChildren(line);
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", show);
    else show();
    // Stops the script here, so no control is ever wired.
    throw new Error(fatal);
  }

  // The bridge promises a Promise; a throwing call is turned into a rejected one, so every caller
  // handles failures in one place.
  const invoke = (command, args) => {
    try {
      return Promise.resolve(host.invoke(command, args));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const listen = (event, handler) => {
    try {
      return Promise.resolve(host.listen(event, handler));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const errText = (e) => (typeof e === "string" ? e : e && e.message ? e.message : String(e));

  const logBox = $("log");

  // Lines logged while one task runs (one delivery of the host's events) are appended together
  // afterwards, so a flood costs one layout a delivery, not one a line. Only the lines the log
  // keeps are held back and made into elements.
  const pendingLines = [];
  const stampFormat = new Intl.DateTimeFormat(undefined, {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
  function flushLog() {
    if (pendingLines.length === 0) return;
    const lines = pendingLines.map(({ text, cls, at }) => {
      const line = document.createElement("div");
      if (at !== null) {
        const t = document.createElement("span");
        t.className = "t";
        t.textContent = stampFormat.format(at);
        line.append(t);
      }
      const body = document.createElement("span");
      if (cls) body.className = cls;
      body.textContent = text;
      line.append(body);
      return line;
    });
    pendingLines.length = 0;
    logBox.append(...lines);
    while (logBox.childElementCount > LOG_LINES) logBox.firstElementChild.remove();
    logBox.scrollTop = logBox.scrollHeight;
  }

  // A new line always brings the log to its end. When the box itself changes size (the update
  // banner shown or dismissed, the window resized), the log stays at its end if it was there, and
  // where the user scrolled it otherwise.
  let logAtEnd = true;
  logBox.addEventListener(
    "scroll",
    () => {
      logAtEnd = logBox.scrollHeight - logBox.scrollTop - logBox.clientHeight < 2;
    },
    { passive: true },
  );
  new ResizeObserver(() => {
    if (logAtEnd) logBox.scrollTop = logBox.scrollHeight;
  }).observe(logBox);

  // The first LINE_SHOWN_BYTES of a line and how many bytes follow: a miner that prints
  // megabytes without a line break costs the log no more than a short line.
  const lineEncoder = new TextEncoder();
  const lineHead = new Uint8Array(LINE_SHOWN_BYTES);
  const lineDecoder = new TextDecoder();
  function utf8Length(text, from) {
    let bytes = 0;
    for (let i = from; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c < 0x80) bytes += 1;
      else if (c < 0x800) bytes += 2;
      else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        const d = text.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          bytes += 4;
          i += 1;
        } else bytes += 3;
      } else bytes += 3;
    }
    return bytes;
  }
  // `cut`: bytes of the line that the host left out already.
  function shownLine(text, cut) {
    let head = text;
    let more = Number.isSafeInteger(cut) && cut > 0 ? cut : 0;
    if (text.length * 3 > LINE_SHOWN_BYTES) {
      const { read, written } = lineEncoder.encodeInto(text, lineHead);
      if (read < text.length) {
        head = lineDecoder.decode(lineHead.subarray(0, written));
        more += utf8Length(text, read);
      }
    }
    return more > 0 ? `${head} … (${numInt(more)} more bytes)` : head;
  }

  // A line of the activity log; `stamp` false leaves out the time (the error listener's lines).
  function appendLine(text, cls, stamp, cut) {
    if (pendingLines.length === 0) queueMicrotask(flushLog);
    pendingLines.push({ text: shownLine(text, cut), cls, at: stamp ? new Date() : null });
    if (pendingLines.length > LOG_LINES) pendingLines.shift();
  }

  function log(text, cls) {
    appendLine(text, cls, true);
  }

  window.addEventListener("error", (ev) => {
    // The browser's own message carries an "Uncaught …" prefix; the error's is the plain one.
    const message = (ev.error && ev.error.message) || ev.message || String(ev.error);
    appendLine("UI error: " + message, "l-bad", false);
  });

  // ---- Number and text formats, in the user's locale -------------------------------------------

  const nf = (options) => new Intl.NumberFormat(undefined, options);
  const fmt = {
    int: nf(),
    one: nf({ minimumFractionDigits: 1, maximumFractionDigits: 1 }),
    two: nf({ minimumFractionDigits: 2, maximumFractionDigits: 2 }),
    sig3: nf({ maximumSignificantDigits: 3 }),
    pct2: nf({ style: "percent", minimumFractionDigits: 2, maximumFractionDigits: 2 }),
    pctSig2: nf({ style: "percent", maximumSignificantDigits: 2 }),
  };
  const numInt = (n) => fmt.int.format(n);
  const num1 = (n) => fmt.one.format(n);
  const num2 = (n) => fmt.two.format(n);

  const isNum = (v) => typeof v === "number" && Number.isFinite(v);
  const present = (v) => v !== null && v !== undefined;

  function fmtHashrate(h) {
    if (!isNum(h) || h <= 0) return "0 H/s";
    if (h >= 1e7) return num1(h / 1e6) + " MH/s";
    if (h >= 1e6) return num2(h / 1e6) + " MH/s";
    if (h >= 1e3) return num2(h / 1e3) + " kH/s";
    return numInt(Math.round(h)) + " H/s";
  }

  // The miner numbers the windows of its second kernel variant from 100 up and names them "s…".
  const fmtWindow = (w) => (w >= 100 ? "s" + (w - 100) : String(w));

  const fmtTables = (mib) => (mib >= 1024 ? num1(mib / 1024) + " GB" : numInt(mib) + " MB");

  function fmtDuration(s) {
    if (!isNum(s) || s <= 0) return "—";
    const d = Math.floor(s / 86400);
    const h = Math.floor((s % 86400) / 3600);
    const m = Math.floor((s % 3600) / 60);
    const sec = Math.floor(s % 60);
    if (d > 0) return `${numInt(d)}d ${h}h`;
    if (h > 0) return `${h}h ${m}m`;
    if (m > 0) return `${m}m ${sec}s`;
    return `${sec}s`;
  }

  function fmtDiff(d) {
    if (!isNum(d) || d <= 0) return "—";
    if (d >= 1e9) return num2(d / 1e9) + "G";
    if (d >= 1e6) return num2(d / 1e6) + "M";
    if (d >= 1e3) return num2(d / 1e3) + "k";
    if (d >= 1) return num2(d);
    return fmt.sig3.format(d);
  }

  const fmtPct = (ratio) => (ratio >= 0.01 ? fmt.pct2.format(ratio) : fmt.pctSig2.format(ratio));

  function fmtAgo(s) {
    if (!(s >= 60)) return "just now";
    if (s < 3600) return Math.floor(s / 60) + "m ago";
    return fmtDuration(s) + " ago";
  }

  // "CUDA #0: NVIDIA GeForce RTX 4090" → "CUDA · RTX 4090"; an OpenCL text has no "#" and stays.
  function shortGpu(name) {
    const text = String(name);
    const m = /^([A-Za-z]+) #\d+:\s*(.*)$/.exec(text);
    const card = (m ? m[2] : text).replace(/^(NVIDIA\s+)?GeForce\s+/i, "");
    return m ? `${m[1]} · ${card}` : card;
  }

  function tempClass(c) {
    if (!present(c)) return "";
    if (c >= 85) return "bad";
    if (c >= 75) return "warm";
    return "ok";
  }

  // ---- Card writers: a text is written only when it changes, and only then animates ------------

  function setStat(id, value) {
    const el = $(id);
    if (!el || el.textContent === value) return;
    el.textContent = value;
    el.classList.remove("bump");
    void el.offsetWidth; // a fresh layout restarts the animation
    el.classList.add("bump");
  }

  function setSub(id, before, figure = "", after = "") {
    const el = $(id);
    if (!el || el.textContent === before + figure + after) return;
    if (figure === "") {
      el.textContent = before + after;
      return;
    }
    const b = document.createElement("b");
    b.textContent = figure;
    el.replaceChildren(before, b, after);
  }

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // ---- Live statistics ---------------------------------------------------------------------------

  const display = {
    spark: [],
    sparkAlgo: null,
    sparkSkip: 0,
    rates: [],
    gpuNames: [],
    gpuTables: [],
    bestFoundAt: null,
  };

  const canvas = $("spark");
  const deviceEl = $("device");

  function drawSpark() {
    const w = canvas.clientWidth;
    const h = SPARK_HEIGHT;
    const scale = window.devicePixelRatio || 1;
    const pw = Math.round(w * scale);
    const ph = Math.round(h * scale);
    if (canvas.width !== pw || canvas.height !== ph) {
      canvas.width = pw;
      canvas.height = ph;
    }
    const ctx = canvas.getContext("2d");
    ctx.setTransform(scale, 0, 0, scale, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const samples = display.spark;
    if (samples.length < 2) return;
    let max = Math.max(...samples) * 1.15;
    if (!(max > 0)) max = 1;
    const step = w / (samples.length - 1);
    const color = getComputedStyle(document.documentElement).getPropertyValue("--data").trim();
    ctx.beginPath();
    samples.forEach((v, i) => {
      const x = i * step;
      const y = h - (v / max) * (h - 4) - 2;
      if (i === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    });
    ctx.lineWidth = 2;
    ctx.lineJoin = "round";
    ctx.strokeStyle = color;
    ctx.stroke();
    ctx.lineTo(w, h);
    ctx.lineTo(0, h);
    ctx.closePath();
    ctx.fillStyle = color + "22";
    ctx.fill();
  }

  // The mean over the last minute. Zero samples before the first hash are the miner starting up
  // and are left out; zeros after it count.
  function meanRate(ev) {
    const now = performance.now();
    const rates = display.rates;
    if (rates.length > 0 || ev.hashrate > 0) {
      rates.push({ t: now, total: ev.hashrate, gpu: ev.hashrate_gpu, cpu: ev.hashrate_cpu });
    }
    while (rates.length > 0 && now - rates[0].t >= RATE_WINDOW_MS) rates.shift();
    if (rates.length === 0) return { total: ev.hashrate, gpu: ev.hashrate_gpu, cpu: ev.hashrate_cpu };
    const mean = (key) => rates.reduce((sum, r) => sum + r[key], 0) / rates.length;
    return { total: mean("total"), gpu: mean("gpu"), cpu: mean("cpu") };
  }

  function renderDevice() {
    if (display.gpuNames.length === 0) return;
    const rec = (i) => display.gpuTables[i];
    deviceEl.textContent = display.gpuNames
      .map((name, i) => {
        const r = rec(i);
        if (!r) return name;
        return `${shortGpu(name)} · ${r.tuning ? "tuning…" : fmtTables(r.mib) + " tables"}`;
      })
      .join(", ");
    deviceEl.title = display.gpuNames
      .map((name, i) => {
        const r = rec(i);
        if (!r) return name;
        return `${name} — KYVHash table window ${fmtWindow(r.window)}${r.tuning ? ", measuring a bigger one" : ""}`;
      })
      .join("\n");
  }

  function onStartup(ev) {
    const gpus = Array.isArray(ev.gpus) ? ev.gpus.map(String) : [];
    $("backend").textContent = gpus.length > 0 ? "GPU" : "CPU";
    display.gpuNames = gpus;
    display.gpuTables = [];
    deviceEl.title = "";
    deviceEl.textContent = gpus.length > 0 ? gpus.join(", ") : `${ev.cpu_threads} threads`;
    log(`miner ${ev.version} started — ` + (gpus.length > 0 ? gpus.join(", ") : "CPU only"));
  }

  const PLACES = { gpu: "GPU", cpu: "CPU", "gpu+cpu": "GPU + CPU", none: "—" };

  function onPow(ev) {
    const place = Object.hasOwn(PLACES, ev.devices) ? PLACES[ev.devices] : String(ev.devices);
    $("backend").textContent = `${place} · ${ev.algo}`;
    if (display.sparkAlgo !== null && display.sparkAlgo !== ev.algo) {
      // A new proof of work has its own scale; the next sample still counts hashes of both.
      display.spark = [];
      display.rates = [];
      display.sparkSkip = 1;
      drawSpark();
    }
    display.sparkAlgo = ev.algo;
  }

  function renderShares(ev) {
    setStat("share-rate", num1(ev.accepted_per_min) + "/min");
    const rtt = present(ev.pool_rtt_ms) ? ` · pool ${numInt(Math.round(ev.pool_rtt_ms))} ms` : "";
    setSub("shares-sub", "", numInt(ev.accepted ?? 0), " accepted" + rtt);
    const stale = ev.stale ?? 0;
    const rejected = Math.max(0, (ev.rejected ?? 0) - stale);
    const lost = $("shares-lost");
    if (lost.textContent === `${numInt(stale)} stale · ${numInt(rejected)} rejected`) return;
    const figure = (n, cls) => {
      const el = document.createElement(n > 0 ? "span" : "b");
      if (n > 0) el.className = cls;
      el.textContent = numInt(n);
      return el;
    };
    lost.replaceChildren(figure(stale, "warm"), " stale · ", figure(rejected, "bad"), " rejected");
  }

  function renderBestAge() {
    const el = $("best-share-age");
    const text =
      display.bestFoundAt === null ? "" : "found " + fmtAgo((performance.now() - display.bestFoundAt) / 1000);
    setText(el, text);
  }

  function renderBestShare(ev) {
    const best = ev.best_share;
    const of = ev.best_share_network_difficulty;
    setStat("best-share", best > 0 ? fmtDiff(best) : "—");
    if (best > 0 && of > 0) setSub("best-share-sub", "of ", fmtDiff(of), " needed · " + fmtPct(best / of));
    else setSub("best-share-sub", "highest difficulty hit");
    display.bestFoundAt =
      best > 0 && present(ev.best_share_age_secs) ? performance.now() - ev.best_share_age_secs * 1000 : null;
    renderBestAge();
  }

  function renderJob(height, difficulty) {
    if (height > 0) setStat("job-height", "#" + numInt(height));
    if (difficulty > 0) setSub("job-height-sub", "difficulty ", fmtDiff(difficulty));
    else if (height > 0) setSub("job-height-sub", "in sync with the pool");
    if (height > 0 || difficulty > 0) $("job-height-card").classList.add("live");
  }

  function renderTemps(ev) {
    const main = present(ev.gpu_temp_c) ? ev.gpu_temp_c : ev.cpu_temp_c;
    setStat("temp", present(main) ? `${numInt(main)}°C` : "—");
    const cls = tempClass(main);
    // Also drops the bump just added: the temperature changes colour but never animates.
    $("temp").className = "stat-value" + (cls ? " " + cls : "");
    const parts = [];
    if (present(ev.gpu_temp_c)) parts.push(`GPU ${numInt(ev.gpu_temp_c)}°C`);
    if (present(ev.cpu_temp_c)) parts.push(`CPU ${numInt(ev.cpu_temp_c)}°C`);
    if (present(ev.gpu_power_w)) parts.push(`${num2(ev.gpu_power_w)} W`);
    if (present(ev.gpu_fan_pct)) parts.push(`fan ${numInt(ev.gpu_fan_pct)}%`);
    setText($("temp-sub"), parts.length > 0 ? parts.join(" · ") : "not available");
  }

  // Every statistics event is taken into the mean and the sparkline as it comes; the cards are
  // drawn once for all that one task (one delivery of the host) brought, from the newest.
  let statsPending = null;

  function onStats(ev) {
    const mixed = display.sparkSkip > 0;
    if (mixed) display.sparkSkip -= 1;
    const rate = mixed ? null : meanRate(ev);
    if (!mixed) {
      display.spark.push(isNum(ev.hashrate) ? ev.hashrate : 0);
      while (display.spark.length > SPARK_SAMPLES) display.spark.shift();
    }
    if (statsPending === null) queueMicrotask(renderStats);
    statsPending = { ev, rate, spark: !mixed || (statsPending !== null && statsPending.spark) };
  }

  function renderStats() {
    if (statsPending === null) return;
    const { ev, rate, spark } = statsPending;
    statsPending = null;
    setStat("hashrate", rate ? fmtHashrate(rate.total) : "—");
    const split =
      rate && ev.hashrate_gpu > 0 && ev.hashrate_cpu > 0
        ? `GPU ${fmtHashrate(rate.gpu)} · CPU ${fmtHashrate(rate.cpu)}`
        : "";
    setText($("hashrate-sub"), split);
    renderShares(ev);
    const nd = ev.network_difficulty;
    setStat("eta", rate && rate.total > 0 && nd > 0 ? fmtDuration((nd * 2 ** 32) / rate.total) : "—");
    renderBestShare(ev);
    setStat("blocks", numInt(ev.blocks ?? 0));
    renderJob(ev.job_height, nd);
    renderTemps(ev);
    if (spark) drawSpark();
  }

  function onTables(ev) {
    const slot = ev.gpu;
    if (!Number.isInteger(slot) || slot < 0 || slot > 1023) return;
    const prev = display.gpuTables[slot];
    display.gpuTables[slot] = { window: ev.window, mib: ev.mib, tuning: ev.tuning === true };
    renderDevice();
    let line = null;
    if (ev.tuning === true) {
      line = `GPU ${slot}: measuring whether bigger KYVHash tables hash faster — a few minutes, mining all along`;
    } else if (present(ev.tried) && present(ev.gain_pct)) {
      const gain = (ev.gain_pct >= 0 ? "+" : "") + num1(ev.gain_pct);
      const verdict = ev.window === ev.tried ? "kept" : "staying at 16";
      line =
        `GPU ${slot}: table window ${fmtWindow(ev.tried)} measured ${gain} % against 16 — ` +
        `${verdict}, ${fmtTables(ev.mib)} of tables`;
    } else if (!prev || prev.window !== ev.window || prev.tuning) {
      line = `GPU ${slot}: KYVHash tables ${fmtTables(ev.mib)} (window ${fmtWindow(ev.window)})`;
    }
    if (line) log(line);
  }

  function onNewBlockHeight(ev) {
    renderJob(ev.height, ev.network_difficulty);
    const diff = ev.network_difficulty > 0 ? ", difficulty " + fmtDiff(ev.network_difficulty) : "";
    log(`pool started on block #${numInt(ev.height)}` + diff, "l-accent");
  }

  function onBlock(ev) {
    const hash = String(ev.hash ?? "");
    $("block-hash").textContent = hash;
    $("block-overlay").classList.remove("hidden");
    log("BLOCK FOUND: " + hash, "l-accent");
  }

  function resetBeforeStart() {
    renderStats();
    display.spark = [];
    display.rates = [];
    display.sparkAlgo = null;
    display.sparkSkip = 0;
    drawSpark();
  }

  function resetAfterStop() {
    display.gpuTables = [];
    renderDevice();
    deviceEl.title = "";
    display.rates = [];
    setStat("hashrate", "—");
    setText($("hashrate-sub"), "");
    setStat("share-rate", "—");
    setStat("job-height", "—");
    $("job-height-sub").textContent = "waiting for a job";
    $("job-height-card").classList.remove("live");
  }

  // ---- Page controller -------------------------------------------------------------------------

  const page = {
    mining: false,
    mode: "pplns",
    hw: "gpu",
    settingsLoaded: false,
    saveInFlight: false,
    savePending: false,
    saveFailed: false,
    saveWarning: null,  // the last save's warning, logged once
    rejectTally: { stale: 0, rejected: 0 },
    rejectFlush: null,
    busy: false,
    settling: 0,  // the timer that ends the busy state after a start
  };

  const addressEl = $("address");
  const addressError = $("address-error");
  const rigEl = $("rig");
  const slider = $("intensity");
  const toggleBtn = $("toggle");
  const choices = () => document.querySelectorAll(".mode");
  const gpuButton = document.querySelector('.mode[data-hw="gpu"]');

  function setStatus(state, text) {
    $("status-dot").className = state ? "dot " + state : "dot";
    $("status-text").textContent = text;
  }

  // "preparing": nothing mines yet because a GPU is still getting its kernel ready.
  const STATUS = { connecting: "Connecting", preparing: "Preparing", mining: "Mining", error: "Error" };

  function updateIntensityLabel() {
    $("intensity-value").textContent = slider.value + "%";
  }

  function addressLooksValid(text) {
    const a = text.trim();
    return /^bc1[a-z0-9]{20,87}$/i.test(a) || /^[13][1-9A-HJ-NP-Za-km-z]{25,39}$/.test(a);
  }

  function updateStartEnabled() {
    const ok = addressLooksValid(addressEl.value);
    toggleBtn.disabled = !page.mining && !ok;
    if (!ok && addressEl.value.trim() !== "") {
      addressError.textContent = "Enter a KYV address — bc1…, 1… or 3…";
      addressEl.classList.add("invalid");
    } else {
      addressError.textContent = "";
      addressEl.classList.remove("invalid");
    }
  }

  function selectIn(key, value) {
    for (const btn of document.querySelectorAll(`.mode[data-${key}]`)) {
      const on = btn.dataset[key] === value;
      btn.classList.toggle("active", on);
      btn.setAttribute("aria-checked", on ? "true" : "false");
    }
  }

  function selectMode(m) {
    page.mode = m;
    selectIn("mode", m);
  }

  // Older versions saved a third choice, "dual"; it reads as GPU.
  function selectHw(h) {
    page.hw = h === "gpu" || h === "cpu" ? h : "gpu";
    selectIn("hw", page.hw);
  }

  function buildSettings() {
    return {
      address: addressEl.value.trim(),
      rig: rigEl.value.trim(),
      mode: page.mode,
      hw: page.hw,
      intensity: String(slider.value),
    };
  }

  function startOptions() {
    return {
      address: addressEl.value.trim(),
      rig: rigEl.value.trim(),
      mode: page.mode,
      pool: "",
      hardware: page.hw,
      intensity: Number(slider.value) || 100,
    };
  }

  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  // The old copy is read only where the local storage is the page's alone: on WebKit the window
  // never shows another document. On Windows every file: document shares the page's origin and
  // storage, and no earlier version kept settings there, so a copy can only be someone else's.
  const storageIsOurs = host.channel === "webkit";

  function legacySettings() {
    if (!storageIsOurs) return null;
    try {
      const raw = window.localStorage.getItem(LEGACY_SETTINGS_KEY);
      if (raw === null) return null;
      const value = JSON.parse(raw);
      return isObject(value) ? value : null;
    } catch {
      return null;
    }
  }

  // What a saved field may hold, and how the report names what it held instead. A field that
  // holds something else keeps the form's default, so a damaged file cannot leave the payout
  // buttons without a selection or the slider at a value nobody chose.
  const SAVED_FIELDS = {
    address: [(v) => typeof v === "string", "not text"],
    rig: [(v) => typeof v === "string", "not text"],
    mode: [(v) => v === "pplns" || v === "solo", "neither pplns nor solo"],
    hw: [(v) => typeof v === "string", "not text"],
    intensity: [(v) => isNum(v) || (typeof v === "string" && /^\s*\d+(\.\d+)?\s*$/.test(v)), "not a number"],
  };

  function applySettings(s) {
    const unusable = [];
    const usable = {};
    for (const [key, [fits, what]] of Object.entries(SAVED_FIELDS)) {
      const v = s[key];
      if (v === undefined || v === "") continue; // missing or empty: the default, silently
      if (fits(v)) usable[key] = v;
      else unusable.push(`${key} (${what})`);
    }
    if (usable.address) addressEl.value = usable.address;
    if (usable.rig) rigEl.value = usable.rig;
    if (usable.mode) selectMode(usable.mode);
    if (usable.hw) selectHw(usable.hw);
    if (usable.intensity !== undefined) slider.value = String(usable.intensity); // the slider keeps its range and step
    updateIntensityLabel();
    if (unusable.length) log("saved settings not usable, defaults kept: " + unusable.join(", "), "l-bad");
  }

  async function loadSettings() {
    let saved = null;
    try {
      saved = await invoke("load_settings");
    } catch (e) {
      log("could not read the saved settings: " + errText(e), "l-bad");
    }
    let fromLegacy = false;
    if (!isObject(saved)) {
      saved = legacySettings();
      fromLegacy = saved !== null;
    }
    if (saved) applySettings(saved);
    page.settingsLoaded = true;
    // The file had none: move the old copy into it. The old copy itself is left as it is.
    if (fromLegacy) saveSettings();
  }

  // At most one save is outstanding and one more pending; the pending one reads the form anew
  // when it starts, so the newest settings are written last.
  function saveSettings() {
    if (!page.settingsLoaded) return;
    if (page.saveInFlight) {
      page.savePending = true;
      return;
    }
    page.saveInFlight = true;
    invoke("save_settings", { settings: buildSettings() })
      .then(
        (answer) => {
          page.saveFailed = false;
          // The host kept a file it could not read before this save replaced it.
          if (isObject(answer) && typeof answer.kept === "string") {
            log("the settings file that could not be read was kept as " + answer.kept);
          }
          // Saved, but not yet safe against a crash: said once, not at every keystroke.
          const warning = isObject(answer) && typeof answer.warning === "string" ? answer.warning : null;
          if (warning !== null && warning !== page.saveWarning) log(warning, "l-bad");
          page.saveWarning = warning;
        },
        (e) => {
          if (!page.saveFailed) log("could not save the settings: " + errText(e), "l-bad");
          page.saveFailed = true;
        },
      )
      .finally(() => {
        page.saveInFlight = false;
        if (page.savePending) {
          page.savePending = false;
          saveSettings();
        }
      });
  }

  // While a start or a stop is on its way the toggle ignores clicks, so a double click cannot
  // stop the miner it has just started.
  const SETTLE_MS = 500;  // after a start, before the toggle takes a Stop

  function setBusy(on) {
    clearTimeout(page.settling);
    page.busy = on;
    toggleBtn.classList.toggle("busy", on);
    toggleBtn.setAttribute("aria-busy", on ? "true" : "false");
  }

  function setRunning(on) {
    page.mining = on;
    toggleBtn.textContent = on ? "Stop mining" : "Start mining";
    toggleBtn.classList.toggle("running", on);
    for (const el of [addressEl, rigEl, slider, ...choices()]) el.disabled = on;
    updateStartEnabled();
  }

  async function toggle() {
    if (page.busy) return;
    setBusy(true);
    if (page.mining) {
      // The "miner-stopped" event, not this answer, ends the running state and the wait.
      try {
        await invoke("stop_mining");
      } catch (e) {
        log(errText(e), "l-bad");
        setBusy(false);
      }
      return;
    }
    addressError.textContent = "";
    addressEl.classList.remove("invalid");
    resetBeforeStart();
    try {
      await invoke("start_mining", { opts: startOptions() });
    } catch (e) {
      const text = errText(e);
      addressError.textContent = text;
      addressEl.classList.add("invalid");
      log(text, "l-bad");
      setBusy(false);
      return;
    }
    setRunning(true);
    // Busy a little longer: a start can answer before the second click of a double click
    // arrives, and that click is no Stop. The button shows it is not ready yet.
    page.settling = setTimeout(() => setBusy(false), SETTLE_MS);
    saveSettings();
  }

  async function probeHardware() {
    let probe;
    try {
      probe = await invoke("probe_hardware");
      if (probe === null || probe === undefined) throw new Error("no answer");
    } catch (e) {
      $("hw-gpu-sub").textContent = "Detection failed";
      log("hardware probe failed: " + errText(e), "l-bad");
      return;
    }
    const gpus = Array.isArray(probe.gpus) ? probe.gpus.map(String) : [];
    if (gpus.length > 0) {
      $("hw-gpu-sub").textContent = gpus[0].replace(/^[A-Z]+ #\d+:\s*/, "");
      gpuButton.title = gpus.join("\n");
    } else {
      $("hw-gpu-sub").textContent = "No GPU detected";
      gpuButton.disabled = true;
      if (page.hw !== "cpu") selectHw("cpu"); // not saved: the next detection may find one
    }
    if (probe.cpu_cores) $("hw-cpu-sub").textContent = `All ${numInt(probe.cpu_cores)} cores`;
  }

  // A burst of rejects gives one line at once, then one summary a second while they keep coming.
  function noteReject(stale) {
    if (page.rejectFlush === null) {
      log(stale ? "stale share" : "share rejected", "l-bad");
      page.rejectFlush = setTimeout(flushRejects, REJECT_SUMMARY_MS);
      return;
    }
    page.rejectTally[stale ? "stale" : "rejected"] += 1;
  }

  function flushRejects() {
    const { stale, rejected } = page.rejectTally;
    page.rejectTally = { stale: 0, rejected: 0 };
    page.rejectFlush = stale > 0 || rejected > 0 ? setTimeout(flushRejects, REJECT_SUMMARY_MS) : null;
    if (stale > 0) log(`${numInt(stale)} more stale ${stale === 1 ? "share" : "shares"}`, "l-bad");
    if (rejected > 0) log(`${numInt(rejected)} more ${rejected === 1 ? "share" : "shares"} rejected`, "l-bad");
  }

  function onMinerEvent(ev) {
    if (!isObject(ev)) return;
    switch (ev.type) {
      case "log":
        log(String(ev.message ?? ""));
        break;
      case "status":
        if (Object.hasOwn(STATUS, ev.state)) setStatus(ev.state, STATUS[ev.state]);
        log(String(ev.message ?? ""), ev.state === "error" ? "l-bad" : undefined);
        break;
      case "share":
        if (ev.accepted === false) noteReject(ev.stale === true);
        break;
      case "startup":
        onStartup(ev);
        break;
      case "pow":
        onPow(ev);
        break;
      case "stats":
        onStats(ev);
        break;
      case "tables":
        onTables(ev);
        break;
      case "newblockheight":
        onNewBlockHeight(ev);
        break;
      case "block":
        onBlock(ev);
        break;
      default:
        break;
    }
  }

  // `end` is the exit code, null when none is known, or, for a miner that a signal ended,
  // {code: null, signal, signal_name}.
  function onMinerStopped(end) {
    renderStats(); // the run's last figures stay on the cards the stop leaves as they are
    setRunning(false);
    setBusy(false);
    setStatus(null, "Idle");
    resetAfterStop();
    if (end !== null && typeof end === "object") {
      const name = end.signal_name ? ` (${end.signal_name})` : "";
      log(`miner ended by signal ${end.signal}${name}`, "l-bad");
    } else if (end === 0 || end === null || end === undefined) log("miner stopped");
    else log(`miner exited (code ${end})`, "l-bad");
  }

  // ---- Release check -------------------------------------------------------------------------

  function parseVersion(v) {
    const text = String(v ?? "").trim().replace(/^[vV]/, "");
    const m = /^(\d+)(?:\.(\d+))?(?:\.(\d+))?/.exec(text);
    if (!m) return null;
    return [Number(m[1]), Number(m[2] ?? 0), Number(m[3] ?? 0)];
  }

  function isNewer(candidate, current) {
    const a = parseVersion(candidate);
    const b = parseVersion(current);
    if (!a || !b) return false;
    for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
    return false;
  }

  function showUpdateBanner(latest, current) {
    $("update-version").textContent = latest;
    $("update-current").textContent = current;
    $("update-banner").hidden = false;
  }

  // Every failure is silent: a rig without network is normal and must not be disturbed.
  async function checkForUpdate() {
    try {
      const current = String(await host.appVersion());
      const res = await fetch(RELEASES_API, { headers: { Accept: "application/vnd.github+json" } });
      if (!res.ok) return;
      const body = await res.json();
      const tag = isObject(body) && typeof body.tag_name === "string" ? body.tag_name : "";
      const latest = tag.replace(/^[vV]/, "");
      if (!isNewer(latest, current)) return;
      let dismissed = null;
      try {
        dismissed = window.localStorage.getItem(UPDATE_DISMISSED_KEY);
      } catch {
        dismissed = null;
      }
      if (dismissed === latest) return;
      showUpdateBanner(latest, current);
    } catch {
      // no network, a refused request, a body that is not JSON: stay quiet
    }
  }

  // The address replaces the button for good, selected so that it can be copied at once.
  function showUpdateUrlFallback() {
    const button = $("update-open");
    if (!button) return;
    const field = document.createElement("input");
    field.type = "text";
    field.readOnly = true;
    field.className = "update-url";
    field.value = RELEASES_PAGE;
    button.replaceWith(field);
    field.focus();
    field.select();
  }

  // The release page opens in the system browser, never in this web view, which would navigate
  // the running page away.
  async function openReleasePage() {
    try {
      if (typeof host.openExternal !== "function") throw new Error("no way to open an address");
      await host.openExternal(RELEASES_PAGE);
    } catch {
      showUpdateUrlFallback();
      log("open the release page manually: " + RELEASES_PAGE, "l-accent");
    }
  }

  function initUpdateCheck() {
    $("update-close").addEventListener("click", () => {
      try {
        window.localStorage.setItem(UPDATE_DISMISSED_KEY, $("update-version").textContent);
      } catch {
        // the banner then comes back at the next check
      }
      $("update-banner").hidden = true;
    });
    $("update-open").addEventListener("click", openReleasePage);
    if (!RELEASES_API.startsWith("https://")) return; // built without a release check
    checkForUpdate();
    setInterval(checkForUpdate, UPDATE_INTERVAL_MS);
  }

  // ---- Wiring, in start-up order ---------------------------------------------------------------

  setInterval(renderBestAge, 1000);
  window.addEventListener("resize", drawSpark);

  slider.addEventListener("input", updateIntensityLabel);
  slider.addEventListener("change", saveSettings);
  addressEl.addEventListener("input", () => {
    updateStartEnabled();
    saveSettings();
  });
  rigEl.addEventListener("input", saveSettings);
  for (const btn of choices()) {
    btn.addEventListener("click", () => {
      if (page.mining) return;
      if (btn.dataset.mode !== undefined) selectMode(btn.dataset.mode);
      else selectHw(btn.dataset.hw);
      saveSettings();
    });
  }
  // The second click of a double click is not a Stop.
  toggleBtn.addEventListener("click", (ev) => {
    if (ev.detail > 1) return;
    toggle();
  });
  $("clear-log").addEventListener("click", () => {
    pendingLines.length = 0;
    logBox.replaceChildren();
  });
  $("block-close").addEventListener("click", () => $("block-overlay").classList.add("hidden"));

  const subscribe = (event, handler) =>
    listen(event, handler).catch((e) => log(`could not listen to ${event}: ${errText(e)}`, "l-bad"));
  subscribe("miner-event", onMinerEvent);
  // The host sends at most 4 KiB of a line and says how many bytes it left out.
  subscribe("miner-log", (payload) => appendLine(String(payload?.text ?? ""), undefined, true, payload?.cut));
  subscribe("miner-stopped", onMinerStopped);

  loadSettings().finally(updateStartEnabled);
  setStatus(null, "Idle");
  updateStartEnabled();
  probeHardware();
  invoke("is_mining").then(
    (running) => {
      if (running === true) setRunning(true);
    },
    () => {},
  );
  initUpdateCheck();
})();

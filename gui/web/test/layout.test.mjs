// The page's layout, motion and fonts in a real browser, at the window's sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, open, releaseAnswer, shot, until, RELEASES_API } from "./harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const LONG_WORD = "0000000000000000000a7c3f".repeat(20);
const LONG_GPU = "CUDA #0: NVIDIA GeForce RTX 4090 Founders Edition" + " with an unusually long board name".repeat(4);

// Fills the page the way a busy session would: long values, a long choice sub line and a log
// line without a single break.
async function fillLong(page, host) {
  await host.ready();
  await page.evaluate(() => {
    for (const id of ["hashrate", "best-share", "backend", "job-height"]) {
      document.getElementById(id).textContent = "1,698,400,000,000,000.4 MH/s and more".repeat(2);
    }
    document.getElementById("shares-sub").textContent = "123,456,789 accepted · pool 12,345 ms ".repeat(3);
    document.getElementById("device").textContent = "CUDA · RTX 4090 · 3.3 GB tables, ".repeat(4);
  });
  await host.emit("miner-log", { text: LONG_WORD });
  await host.emit("miner-log", { text: "a line with ordinary words that is long enough to wrap ".repeat(8) });
  await until(page, () => document.getElementById("log").childElementCount >= 2);
}

const measure = (page) =>
  page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const ellipsis = (el) =>
      getComputedStyle(el).textOverflow === "ellipsis" &&
      el.scrollWidth > el.clientWidth &&
      el.getBoundingClientRect().height < 2 * parseFloat(getComputedStyle(el).lineHeight);
    const grid = q(".stats-grid");
    const cards = [...grid.children].map((c) => c.getBoundingClientRect());
    const lines = [...q("#log").children];
    return {
      columns: getComputedStyle(grid).gridTemplateColumns.split(" ").length,
      rows: new Set(cards.map((r) => Math.round(r.top))).size,
      cardsInside: cards.every((r) => r.right <= grid.getBoundingClientRect().right + 0.5),
      pageScrollsSideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      mainScrollsSideways: q(".main").scrollWidth > q(".main").clientWidth,
      logScrollsSideways: q("#log").scrollWidth > q("#log").clientWidth,
      bodyScrolls: document.body.scrollHeight > document.body.clientHeight,
      activity: q(".log-card").getBoundingClientRect().height,
      logBox: q("#log").getBoundingClientRect().height,
      valuesCut: ["hashrate", "best-share", "backend", "job-height", "shares-sub", "device"].every((id) =>
        ellipsis(document.getElementById(id)),
      ),
      choiceCut: ellipsis(q("#hw-gpu-sub")),
      choiceInside: q('[data-hw="gpu"]').getBoundingClientRect().right <= q('[data-hw="cpu"]').getBoundingClientRect().left,
      logWraps: lines.every((l) => l.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(l).lineHeight)),
      mainScrolls: q(".main").scrollHeight > q(".main").clientHeight,
    };
  });

// The activity card's floor, below which the main area scrolls instead of squeezing the log
// further, and the sizes it gets wherever the window leaves room for them.
const FLOOR = { activity: 150, logBox: 60 };
const ROOMY = { activity: 260, logBox: 200 };

// Whether the newest log line can be read without scrolling anything: its bottom inside the log
// box, the box inside the main area's visible part, and that inside the window.
const newestLineInView = (page) =>
  page.evaluate(() => {
    const log = document.getElementById("log");
    const main = document.querySelector(".main").getBoundingClientRect();
    const box = log.getBoundingClientRect();
    const last = log.lastElementChild.getBoundingClientRect();
    return last.bottom <= box.bottom + 0.5 && box.bottom <= main.bottom + 0.5 && main.bottom <= innerHeight + 0.5;
  });

// `fits`: the window's default size and taller ones leave room for every card at once.
const SIZES = [
  { width: 1000, height: 980, columns: 4, fits: true },
  { width: 861, height: 800, columns: 4 },
  { width: 860, height: 800, columns: 2 },
  { width: 760, height: 660, columns: 2 },
  { width: 1000, height: 1200, columns: 4, fits: true },
];

test("layout at the window's sizes", async (t) => {
  for (const size of SIZES) {
    await t.test(`${size.width}x${size.height}`, async () => {
      const viewport = { width: size.width, height: size.height };
      const s = await open(browser, { viewport, host: { answers: { probe_hardware: { value: { gpus: [LONG_GPU] } } } } });
      await s.host.ready();
      if (size.width === 1000 || size.width === 760) {
        await until(s.page, () => document.getElementById("hw-gpu-sub").textContent !== "Fastest. Detecting…");
        await shot(s.page, `page-idle-${size.width}x${size.height}.png`);
      }
      await fillLong(s.page, s.host);
      const m = await measure(s.page);
      assert.equal(m.columns, size.columns);
      assert.equal(m.rows, 8 / size.columns);
      assert.ok(m.cardsInside, "a card sticks out of the grid");
      assert.ok(!m.pageScrollsSideways && !m.mainScrollsSideways && !m.logScrollsSideways, "something scrolls sideways");
      assert.ok(!m.bodyScrolls, "the page scrolls as a whole");
      assert.ok(m.activity >= FLOOR.activity, `activity card ${m.activity} px`);
      assert.ok(m.logBox >= FLOOR.logBox, `log box ${m.logBox} px`);
      if (size.fits) {
        assert.ok(!m.mainScrolls, "the main area scrolls at a size that has room for everything");
        assert.ok(await newestLineInView(s.page), "the newest log line is out of view");
      }
      if (size.height >= 1200) {
        assert.ok(m.activity >= ROOMY.activity && m.logBox >= ROOMY.logBox, `activity ${m.activity} px, log ${m.logBox} px`);
      }
      assert.ok(m.valuesCut, "long statistic values and sub lines are cut with an ellipsis");
      assert.ok(m.choiceCut && m.choiceInside, "the long GPU name is cut inside its button");
      assert.ok(m.logWraps, "long log lines wrap");
      await s.close();
    });
  }
});

test("at the default size the newest log lines show whole without scrolling", async () => {
  const s = await open(browser);
  await s.host.ready();
  await s.host.emitAll("miner-log", Array.from({ length: 40 }, (_, i) => ({ text: `line ${i}` })));
  await until(s.page, () => document.getElementById("log").childElementCount === 40);
  assert.ok(await newestLineInView(s.page));
  const shown = await s.page.evaluate(() => {
    const box = document.getElementById("log").getBoundingClientRect();
    return [...document.getElementById("log").children]
      .filter((l) => l.getBoundingClientRect().top >= box.top && l.getBoundingClientRect().bottom <= box.bottom)
      .map((l) => l.lastElementChild.textContent);
  });
  assert.ok(shown.length >= 2 && shown.at(-1) === "line 39", `whole lines in view: ${shown.join(", ")}`);
  await s.close();
});

// The update banner takes room above the main area; the log still shows its newest line.
test("at the default size with the update banner shown the newest log line is in view", async () => {
  const s = await open(browser, { release: releaseAnswer(200, { tag_name: "v99.0.0" }) });
  await s.host.ready();
  await until(s.page, () => !document.getElementById("update-banner").hidden);
  await s.host.emitAll("miner-log", Array.from({ length: 40 }, (_, i) => ({ text: `line ${i}` })));
  await until(s.page, () => document.getElementById("log").childElementCount === 40);
  assert.deepEqual(await s.page.evaluate(() => [innerWidth, innerHeight]), [1000, 980]);
  const bottom = await s.page.evaluate(() => document.getElementById("log").lastElementChild.getBoundingClientRect().bottom);
  assert.ok(await newestLineInView(s.page), `the newest log line ends at ${bottom} px`);
  const m = await measure(s.page);
  assert.ok(!m.mainScrolls, "the main area scrolls");
  assert.ok(m.logBox >= FLOOR.logBox, `log box ${m.logBox} px`);
  await shot(s.page, "page-update-banner-1000x980.png");
  await s.close();
});

// The log's box shrinks when the banner comes or the window gets smaller: a log at its end stays
// there, one the user scrolled up stays where it was.
test("a log fuller than its box keeps its newest line in view when the box changes size", async (t) => {
  const cases = [
    { name: "the banner shown", change: "banner" },
    { name: "the banner shown, the log scrolled up", change: "banner", scrolledUp: true },
    { name: "the window made smaller", change: "resize" },
    { name: "the window made smaller, the log scrolled up", change: "resize", scrolledUp: true },
  ];
  const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  for (const c of cases) {
    await t.test(c.name, async () => {
      let answer;
      const asked = new Promise((r) => (answer = r));
      const release = async (route) => {
        await asked;
        return releaseAnswer(200, { tag_name: "v99.0.0" })(route);
      };
      const s = await open(browser, { release });
      await s.host.ready();
      await s.host.emitAll("miner-log", Array.from({ length: 120 }, (_, i) => ({ text: `line ${i}` })));
      await until(s.page, () => {
        const log = document.getElementById("log");
        return log.childElementCount === 120 && log.scrollHeight - log.scrollTop - log.clientHeight < 2;
      });
      if (c.scrolledUp) {
        await s.page.evaluate(
          () =>
            new Promise((scrolled) => {
              const log = document.getElementById("log");
              log.addEventListener("scroll", scrolled, { once: true });
              log.scrollTop = 40;
            }),
        );
      }
      const boxBefore = await s.page.evaluate(() => document.getElementById("log").clientHeight);
      if (c.change === "banner") {
        answer();
        await until(s.page, () => !document.getElementById("update-banner").hidden);
        assert.deepEqual(await s.page.evaluate(() => [innerWidth, innerHeight]), [1000, 980]);
      } else {
        await s.page.setViewportSize({ width: 1000, height: 930 });
      }
      await until(s.page, (h) => document.getElementById("log").clientHeight < h, boxBefore);
      await frames(s.page);
      const got = await s.page.evaluate(() => {
        const log = document.getElementById("log");
        const box = log.getBoundingClientRect();
        const last = log.lastElementChild.getBoundingClientRect();
        return {
          scrollTop: log.scrollTop,
          lastInBox: last.top >= box.top - 0.5 && last.bottom <= box.bottom + 0.5,
          lastInWindow: last.bottom <= innerHeight + 0.5,
        };
      });
      if (c.scrolledUp) assert.equal(got.scrollTop, 40, "the log stays where the user scrolled it");
      else assert.deepEqual([got.lastInBox, got.lastInWindow], [true, true], JSON.stringify(got));
      if (c.change === "banner") answer();
      await s.close();
    });
  }
});

test("the main area scrolls vertically when the window is too small for it", async () => {
  const s = await open(browser, { viewport: { width: 760, height: 500 } });
  await s.host.ready();
  const m = await s.page.evaluate(() => {
    const main = document.querySelector(".main");
    return { scrolls: main.scrollHeight > main.clientHeight, y: getComputedStyle(main).overflowY };
  });
  assert.deepEqual(m, { scrolls: true, y: "auto" });
  const sizes = await measure(s.page);
  assert.ok(sizes.activity >= FLOOR.activity && sizes.logBox >= FLOOR.logBox);
  await s.close();
});

// Puts every moving part into its moving state: the pulsing dot, a bump, the block card, a
// hovered button and a selected choice.
async function setInMotion(s) {
  await s.host.ready();
  await s.page.click('[data-mode="solo"]');
  await s.host.emit("miner-event", { type: "status", state: "mining", message: "mining" });
  await s.host.emit("miner-event", { type: "block", hash: "00ab" });
  await until(s.page, () => !document.getElementById("block-overlay").classList.contains("hidden"));
  await s.page.evaluate(() => document.getElementById("blocks").classList.add("bump"));
  await s.page.hover("#block-close");
  return s.page.evaluate(() => {
    const moving = [];
    for (const el of document.querySelectorAll("*")) {
      const cs = getComputedStyle(el);
      const durations = cs.transitionDuration.split(", ").concat(cs.animationDuration.split(", "));
      if (cs.animationName !== "none" || durations.some((d) => parseFloat(d) > 0)) moving.push(el.id || el.className);
    }
    return { moving, animations: document.getAnimations().length };
  });
}

test("motion plays normally and not at all with reduced motion", async () => {
  const normal = await open(browser);
  const m = await setInMotion(normal);
  // The pop-in and the bump last under half a second and may be over on a busy machine before
  // the count; the status dot's pulse runs for as long as the run does.
  assert.ok(m.animations >= 1 && m.moving.length > 0, "the check sees motion when it is allowed");
  await normal.close();

  const reduced = await open(browser, { reducedMotion: "reduce" });
  assert.deepEqual(await setInMotion(reduced), { moving: [], animations: 0 });
  await reduced.close();
});

const FACES = [
  "Chakra Petch 500",
  "Chakra Petch 600",
  "Chakra Petch 700",
  "Figtree 400",
  "Figtree 500",
  "Figtree 600",
  "Spline Sans Mono 400",
  "Spline Sans Mono 500",
];

const loadFaces = (page) =>
  page.evaluate(async () => {
    const faces = [...document.fonts];
    await Promise.allSettled(faces.map((f) => f.load()));
    return faces.map((f) => `${f.family.replace(/"/g, "")} ${f.weight} ${f.status}`).sort();
  });

test("all eight faces load from the page's own origin", async () => {
  const s = await open(browser);
  await s.host.ready();
  assert.deepEqual(await loadFaces(s.page), FACES.map((f) => f + " loaded"));
  const fonts = s.served.filter((p) => p.startsWith("fonts/")).sort();
  assert.equal(fonts.length, 8);
  assert.ok(fonts.every((p) => p.endsWith(".woff2")));
  await s.close();
});

test("without the font files the layout holds in the fallback families", async (t) => {
  for (const size of [SIZES[0], SIZES[3]]) {
    await t.test(`${size.width}x${size.height}`, async () => {
      const viewport = { width: size.width, height: size.height };
      const s = await open(browser, { viewport, abortFonts: true });
      await s.host.ready();
      assert.deepEqual(await loadFaces(s.page), FACES.map((f) => f + " error"));
      await fillLong(s.page, s.host);
      const m = await measure(s.page);
      assert.equal(m.columns, size.columns);
      assert.ok(!m.pageScrollsSideways && !m.mainScrollsSideways && !m.logScrollsSideways);
      assert.ok(!m.bodyScrolls && m.activity >= FLOOR.activity && m.logBox >= FLOOR.logBox);
      assert.ok(m.valuesCut && m.logWraps);
      await s.close();
    });
  }
});

test("the policy admits the page's own files and the release endpoint, nothing else", async () => {
  const s = await open(browser);
  await s.host.ready();
  const outcome = await s.page.evaluate(async (api) => {
    const attempt = (url) => fetch(url).then(() => "loaded", () => "blocked");
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.body.append(inline);
    return {
      own: await attempt("/style.css"),
      elsewhere: await attempt("https://elsewhere.invalid/track"),
      inlineRan: window.__inlineRan === true,
      release: api.startsWith("https://") ? await attempt(api) : "loaded",
    };
  }, RELEASES_API);
  assert.deepEqual(outcome, { own: "loaded", elsewhere: "blocked", inlineRan: false, release: "loaded" });
  await until(s.page, () => true);
  const seen = s.violations.splice(0).map((v) => v.split(" ")[0]).sort();
  assert.deepEqual(seen, ["connect-src", "script-src-elem"]);
  await s.close();
});

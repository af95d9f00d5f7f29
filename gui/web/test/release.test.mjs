// The release check against routed answers of the release endpoint; nothing reaches the service.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, open, shot, until, logLines, logged, releaseAnswer, RELEASES_API, RELEASES_PAGE, LONG, CHANNEL } from "./harness.mjs";

const off = !RELEASES_API.startsWith("https://");

let browser;
before(async () => {
  browser = await launch();
});
after(() => browser?.close());

const banner = (page) =>
  page.evaluate(() => ({
    shown: !document.getElementById("update-banner").hidden,
    version: document.getElementById("update-version").textContent,
    current: document.getElementById("update-current").textContent,
  }));

// Waits until the page has read the release endpoint's whole answer (or its failure) and has
// had a moment to act on it.
async function checked(s, n = 1) {
  const deadline = Date.now() + LONG;
  while (s.releaseRequests.length < n) {
    if (Date.now() > deadline) throw new Error("the page never asked the release endpoint");
    await new Promise((r) => setTimeout(r, 20));
  }
  await settle();
}

// A moment of real time (the page's own timers may be fake) for the page to act on an answer.
const settle = () => new Promise((r) => setTimeout(r, 150));

const HIDDEN = { shown: false, version: "", current: "" };

test("one check, one table of answers", { skip: off && "built without a release check" }, async (t) => {
  const json = (body, status = 200) => releaseAnswer(status, body);
  const cases = [
    ["the same version", json({ tag_name: "2.4.0" }), HIDDEN],
    ["the same version with a v", json({ tag_name: "v2.4.0" }), HIDDEN],
    ["an older one", json({ tag_name: "v2.3.9" }), HIDDEN],
    ["a newer patch", json({ tag_name: "v2.4.1" }), { shown: true, version: "2.4.1", current: "2.4.0" }],
    ["a shorter version counts as .0", json({ tag_name: "2.5" }), { shown: true, version: "2.5", current: "2.4.0" }],
    ["a bare major", json({ tag_name: "V3" }), { shown: true, version: "3", current: "2.4.0" }],
    ["a suffix is ignored but shown", json({ tag_name: "v2.4.1-beta" }), { shown: true, version: "2.4.1-beta", current: "2.4.0" }],
    ["a pre-release of the running version", json({ tag_name: "2.4.0-rc1" }), HIDDEN],
    ["two-digit parts compare as numbers", json({ tag_name: "2.10.0" }), { shown: true, version: "2.10.0", current: "2.4.0" }],
    ["a tag without leading digits", json({ tag_name: "release-9.0" }), HIDDEN],
    ["a tag that is not text", json({ tag_name: 9 }), HIDDEN],
    ["no tag_name", json({ name: "v9.9.9" }), HIDDEN],
    ["a rate limit", json({ tag_name: "v9.9.9", message: "API rate limit exceeded" }, 403), HIDDEN],
    ["an outage", json({ tag_name: "v9.9.9" }, 500), HIDDEN],
    ["an empty body", json(""), HIDDEN],
    ["a body that is not JSON", json("<html>maintenance</html>"), HIDDEN],
    ["a JSON null", json("null"), HIDDEN],
    ["an aborted request", (route) => route.abort("internetdisconnected"), HIDDEN],
  ];
  for (const [name, release, want] of cases) {
    await t.test(name, async () => {
      const s = await open(browser, { release });
      await s.host.ready();
      if (want.shown) await until(s.page, () => !document.getElementById("update-banner").hidden);
      else await checked(s);
      assert.deepEqual(await banner(s.page), want);
      assert.deepEqual(await logLines(s.page), [], "a check never logs");
      assert.equal(s.releaseRequests.length, 1);
      const [req] = s.releaseRequests;
      assert.deepEqual([req.method, req.headers.accept], ["GET", "application/vnd.github+json"]);
      await s.close();
    });
  }

  await t.test("a running release candidate is not offered its own final release", async () => {
    const s = await open(browser, { host: { appVersion: "1.2.0-rc1" }, release: json({ tag_name: "v1.2.0" }) });
    await checked(s);
    assert.deepEqual(await banner(s.page), HIDDEN);
    await s.close();
  });

  const bridge = CHANNEL === "windows" && "the real bridge answers its version itself";
  await t.test("a failed version query stays quiet", { skip: bridge }, async () => {
    const s = await open(browser, { host: { appVersionAnswer: { error: "no version" } }, release: json({ tag_name: "v9.0.0" }) });
    await s.host.ready();
    await settle();
    assert.deepEqual(await banner(s.page), HIDDEN);
    assert.deepEqual(await logLines(s.page), []);
    await s.close();
  });
});

test("dismissal survives a reload; a newer release speaks up again", { skip: off && "built without a release check" }, async () => {
  let tag = "v2.4.1";
  const s = await open(browser, { release: (route) => releaseAnswer(200, { tag_name: tag })(route) });
  await until(s.page, () => !document.getElementById("update-banner").hidden);
  await shot(s.page, "page-banner.png");
  await s.page.click("#update-close");
  assert.deepEqual((await banner(s.page)).shown, false);
  assert.equal(await s.page.evaluate(() => localStorage.getItem("kyv-miner-update-dismissed")), "2.4.1");
  await s.page.reload();
  await checked(s, 2);
  assert.equal((await banner(s.page)).shown, false, "the dismissed version stays quiet");
  tag = "2.4.2";
  await s.page.reload();
  await until(s.page, () => !document.getElementById("update-banner").hidden);
  assert.deepEqual(await banner(s.page), { shown: true, version: "2.4.2", current: "2.4.0" });
  await s.close();
});

test("the check repeats every six hours", { skip: off && "built without a release check" }, async () => {
  let tag = "v2.4.0";
  const s = await open(browser, { clock: true, release: (route) => releaseAnswer(200, { tag_name: tag })(route) });
  await checked(s, 1);
  tag = "v2.5.0";
  await s.page.clock.runFor(6 * 3600 * 1000 - 1000);
  await settle();
  assert.equal(s.releaseRequests.length, 1);
  await s.page.clock.runFor(1000);
  await until(s.page, () => !document.getElementById("update-banner").hidden);
  assert.equal((await banner(s.page)).version, "2.5.0");
  tag = "v2.6.0";
  await s.page.clock.runFor(6 * 3600 * 1000);
  await until(s.page, () => document.getElementById("update-version").textContent === "2.6.0");
  assert.equal(s.releaseRequests.length, 3);
  await s.close();
});

test("opening the release page", { skip: off && "built without a release check" }, async (t) => {
  const newer = releaseAnswer(200, { tag_name: "v2.5.0" });
  await t.test("through the system browser", async () => {
    const s = await open(browser, { release: newer });
    await until(s.page, () => !document.getElementById("update-banner").hidden);
    await s.page.click("#update-open");
    const [call] = await s.host.waitCalls("openExternal", 1);
    assert.deepEqual(call.args, { url: RELEASES_PAGE });
    assert.equal(await s.page.evaluate(() => document.querySelector(".update-url")), null);
    assert.equal(s.page.url(), "https://kyv-page.invalid/index.html", "the page itself never navigates");
    await s.close();
  });

  for (const how of ["fail", "missing"]) {
    const skip = how === "missing" && CHANNEL === "windows" && "the real bridge always has openExternal";
    await t.test(`when the browser ${how === "fail" ? "cannot be opened" : "open is missing"}: the address field and one log line`, { skip }, async () => {
      const s = await open(browser, { host: { openExternal: how }, release: newer });
      await until(s.page, () => !document.getElementById("update-banner").hidden);
      const bannerHeight = () => s.page.evaluate(() => document.getElementById("update-banner").getBoundingClientRect().height);
      const before = await bannerHeight();
      await s.page.click("#update-open");
      const line = await logged(s.page, "open the release page manually: " + RELEASES_PAGE);
      assert.equal(line.cls, "l-accent");
      const field = await s.page.evaluate(() => {
        const f = document.querySelector(".update-url");
        return {
          tag: f.tagName,
          readOnly: f.readOnly,
          value: f.value,
          focused: document.activeElement === f,
          selected: f.selectionStart === 0 && f.selectionEnd === f.value.length,
          button: document.getElementById("update-open"),
        };
      });
      assert.deepEqual(field, { tag: "INPUT", readOnly: true, value: RELEASES_PAGE, focused: true, selected: true, button: null });
      // The field's own look, not the form's text inputs': the banner's font at 12 px, a small
      // padding and radius, so the banner keeps the height it had with the button.
      const look = await s.page.evaluate(() => {
        const cs = getComputedStyle(document.querySelector(".update-url"));
        const banner = getComputedStyle(document.getElementById("update-banner"));
        return {
          fontSize: cs.fontSize,
          sameFont: cs.fontFamily === banner.fontFamily,
          padding: cs.padding,
          radius: cs.borderRadius,
          border: cs.borderTopWidth,
        };
      });
      assert.deepEqual(look, { fontSize: "12px", sameFont: true, padding: "6px 10px", radius: "6px", border: "1px" });
      const after = await bannerHeight();
      assert.ok(after <= before + 0.5, `the banner grew from ${before} to ${after} px`);
      assert.equal((await logLines(s.page)).length, 1);
      await s.close();
    });
  }
});

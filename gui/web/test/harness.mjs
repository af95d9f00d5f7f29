// Opens the configured page in Debian's Chromium against the host double. The page files are
// served through request routing with the product's content security policy, from an origin that
// never resolves; the release endpoint answers only what a test routes to it; every other request
// is refused and recorded, so a test can assert the page reached nothing else.
import { readFileSync, mkdirSync, cpSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { extname, join, normalize, sep } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import assert from "node:assert/strict";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  throw new Error("playwright-core is missing: run scripts/setup.sh (npm ci in gui/web/test)");
}

const need = (name) => {
  const v = process.env[name];
  if (v === undefined) throw new Error(`${name} is not set: run the page tests through ctest`);
  return v;
};

export const DIST = need("KYV_WEB_DIST");
export const CSP = readFileSync(need("KYV_WEB_CSP_FILE"), "utf8");
export const RELEASES_API = need("KYV_RELEASES_API");
export const RELEASES_PAGE = need("KYV_RELEASES_PAGE");
export const SHOTS = need("KYV_GUI_SHOTS_DIR");
export const ORIGIN = "https://kyv-page.invalid";
export const LONG = 30000; // generous limit for anything awaited on a loaded machine

const DOUBLE = readFileSync(fileURLToPath(new URL("host-double.js", import.meta.url)), "utf8");
const BRIDGE = readFileSync(fileURLToPath(new URL("../../src/app/bridge.js", import.meta.url)), "utf8");

// How the page reaches the host double: "contract", the double is window.kyvHost itself; or the
// real bridge over "webkit", WebKit's message handler, or "windows", the binding as the Windows
// window gives it (host-double.js).
const CHANNELS = ["contract", "webkit", "windows"];
export const CHANNEL = process.env.KYV_PAGE_CHANNEL ?? "contract";
if (!CHANNELS.includes(CHANNEL)) throw new Error(`KYV_PAGE_CHANNEL: no channel ${CHANNEL}`);
export const PAGE_URL = ORIGIN + "/index.html";

// The bridge as the window hands it to the web view: its version, its token and the page's
// address filled in.
export const bridgeScript = ({ token, pageUrl = PAGE_URL, version = "2.4.0" }) => {
  for (const holder of ["@KYV_BRIDGE_TOKEN@", "@KYV_PAGE_URL@", "@KYV_GUI_VERSION@"]) {
    assert.ok(BRIDGE.includes(holder), `bridge.js has no ${holder}`);
  }
  return BRIDGE.replaceAll("@KYV_BRIDGE_TOKEN@", token)
    .replaceAll("@KYV_PAGE_URL@", pageUrl)
    .replaceAll("@KYV_GUI_VERSION@", version);
};
// Writes the page files into `folder` as the Windows window does, the policy a <meta> element at
// the start of index.html's head, and gives index.html's file: address.
export function writeFilePage(folder) {
  cpSync(DIST, folder, { recursive: true });
  const index = join(folder, "index.html");
  const html = readFileSync(index, "utf8");
  const meta = `<meta http-equiv="Content-Security-Policy" content="${CSP.replaceAll("&", "&amp;").replaceAll('"', "&quot;")}">`;
  assert.match(html, /<head>/);
  writeFileSync(index, html.replace("<head>", "<head>" + meta));
  return pathToFileURL(index).href;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

export async function launch() {
  return chromium.launch({
    executablePath: process.env.KYV_CHROMIUM || "/usr/bin/chromium",
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}

// Writes a screenshot of the window as it settles: fonts loaded, animations at their end (an
// endless one at its start).
export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.evaluate(async () => {
    await document.fonts.ready;
    for (const a of document.getAnimations()) {
      if (a.effect.getComputedTiming().endTime === Infinity) {
        a.currentTime = 0; // the pulse, at full strength
        a.pause();
      } else {
        a.finish();
      }
    }
  });
  return page.screenshot({ path: join(SHOTS, name) });
}

// A route handler answering the release endpoint as the release service does, readable across
// origins; a string body is sent as it is, anything else as JSON.
export const releaseAnswer = (status, body) => (route) =>
  route.fulfill({
    status,
    body: typeof body === "string" ? body : JSON.stringify(body),
    headers: { "content-type": "application/json; charset=utf-8", "access-control-allow-origin": "*" },
  });

// Opens the page. Options: host (the double's config), locale, viewport, reducedMotion,
// scale (device pixel ratio), storage (local-storage entries set before the page runs),
// abortFonts, release (a route handler for the release endpoint; by default it answers
// the running version), clock (install a fake clock
// before the page loads), channel (default CHANNEL), path (where the page is opened, by default
// /index.html), url (the whole address to open instead), files (a folder whose file: addresses
// load from the disk, as in the Windows window), pageUrl (the page's address the bridge is
// told). Returns { page,
// context, host, token, refused, violations, close }.
export async function open(browser, options = {}) {
  const context = await browser.newContext({
    locale: options.locale ?? "en-US",
    viewport: options.viewport ?? { width: 1000, height: 980 },
    deviceScaleFactor: options.scale ?? 1,
    reducedMotion: options.reducedMotion ?? "no-preference",
  });
  const refused = [];
  const served = [];
  const releaseRequests = [];
  await context.route("**/*", async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (url.protocol === "file:" && options.files && fileURLToPath(url).startsWith(options.files + sep)) {
      return route.continue();
    }
    if (url.origin === ORIGIN) {
      const path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, "") || "index.html";
      if (options.abortFonts && path.startsWith("fonts/")) return route.abort("failed");
      let body;
      try {
        body = readFileSync(join(DIST, path));
      } catch {
        return route.fulfill({ status: 404, body: "not found" });
      }
      served.push(path);
      return route.fulfill({
        status: 200,
        body,
        headers: { "content-type": TYPES[extname(path)] ?? "application/octet-stream", "content-security-policy": CSP },
      });
    }
    if (url.href === RELEASES_API) {
      releaseRequests.push({ url: url.href, method: request.method(), headers: await request.allHeaders() });
      return (options.release ?? releaseAnswer(200, { tag_name: "v2.4.0" }))(route);
    }
    refused.push(url.href);
    return route.abort("blockedbyclient");
  });
  const page = await context.newPage();
  const violations = [];
  await page.exposeBinding("__kyvViolation", (_source, text) => violations.push(text));
  const channel = options.channel ?? CHANNEL;
  if (!CHANNELS.includes(channel)) throw new Error(`no channel ${channel}`);
  const token = randomBytes(16).toString("hex");
  const bridge =
    channel === "contract" ? "" : bridgeScript({ token, pageUrl: options.pageUrl, version: options.host?.appVersion });
  await page.addInitScript(
    `document.addEventListener("securitypolicyviolation", (e) =>
       window.__kyvViolation(e.violatedDirective + " " + e.blockedURI));
     window.__kyvHostConfig = ${JSON.stringify({ ...options.host, channel })};
     ${options.storage ? `for (const [k, v] of Object.entries(${JSON.stringify(options.storage)})) localStorage.setItem(k, v);` : ""}
     ${DOUBLE.replaceAll("@KYV_BRIDGE_TOKEN@", token)}
     ${bridge}`,
  );
  if (options.clock) {
    // Installed and paused: time moves only when the test runs it forward.
    await page.clock.install({ time: new Date("2026-03-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-03-01T12:00:01Z"));
  }
  await page.goto(options.url ?? ORIGIN + (options.path ?? "/index.html"));
  const host = new HostControl(page);
  return {
    page,
    context,
    host,
    token,
    served,
    refused,
    releaseRequests,
    violations,
    // Checks that the page reached nothing but its own files and broke no rule of its policy.
    async close() {
      assert.deepEqual(refused, [], "the page asked for something outside its own origin");
      assert.deepEqual(violations, [], "the page broke its content security policy");
      await context.close();
    },
  };
}

// The test's side of the host double.
class HostControl {
  constructor(page) {
    this.page = page;
  }
  calls(command) {
    return this.page.evaluate((c) => window.__kyvHost.of(c), command);
  }
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__kyvHost.emit(e, p), [event, payload]);
  }
  // Emits each payload of a list in order, in one round trip.
  emitAll(event, payloads) {
    return this.page.evaluate(([e, ps]) => ps.forEach((p) => window.__kyvHost.emit(e, p)), [event, payloads]);
  }
  // Delivers [[event, payload], ...] in one task, as one delivery of the real host.
  emitBatch(events) {
    return this.page.evaluate((es) => window.__kyvHost.emitBatch(es), events);
  }
  settle(command, answer) {
    return this.page.evaluate(([c, a]) => window.__kyvHost.settle(c, a), [command, answer]);
  }
  // Waits until `command` has been called `n` times.
  async waitCalls(command, n) {
    await this.page.waitForFunction(([c, k]) => window.__kyvHost.of(c).length >= k, [command, n], {
      timeout: LONG,
      polling: 20,
    });
    return this.calls(command);
  }
  // Waits until the page has subscribed to its three events (its start-up has run).
  ready() {
    return this.page.waitForFunction(() => window.__kyvHost.listening("miner-stopped") > 0, null, {
      timeout: LONG,
      polling: 20,
    });
  }
}

// Waits until `fn` (run in the page) returns something truthy, and returns it.
export async function until(page, fn, arg) {
  const handle = await page.waitForFunction(fn, arg, { timeout: LONG, polling: 20 });
  return handle.jsonValue();
}

export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// The log's lines as { t: has a time stamp, text, cls }.
export const logLines = (page) =>
  page.evaluate(() =>
    [...document.getElementById("log").children].map((line) => {
      const body = line.lastElementChild ?? line;
      return { t: !!line.querySelector(".t"), text: body.textContent, cls: body.className };
    }),
  );

// Waits until the log holds a line with exactly `wanted`, and returns that line.
export async function logged(page, wanted) {
  await until(
    page,
    (w) => [...document.querySelectorAll("#log > div")].some((l) => (l.lastElementChild ?? l).textContent === w),
    wanted,
  );
  return (await logLines(page)).find((l) => l.text === wanted);
}

// Scale benchmark of the HTML profile report in headless Chromium: for each
// profile mix and size it renders a generated full-chip profile (1472
// tiles) and reports the page size per sample, the time until the page has
// drawn, the latency of the common interactions (and the time the range
// summary of the whole profile takes, worked out in the background) and the
// renderer's peak
// memory. Each figure is taken over several fresh page loads (min and
// median; the machine is shared and noisy).
//
//   node bench/profile/render_bench.mjs [BUILD_DIR] [--samples 1000000,10000000]
//        [--mix realistic,unique] [--runs 3] [--dir DIR]
//
// Uses build/bin/report_profile_gen and build/bin/strovan-cli, and
// playwright-core from tests/browser (run npm ci there first) with Debian's
// /usr/bin/chromium.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  const value = args[at + 1];
  args.splice(at, 2);
  return value;
};
const sizes = option("--samples", "1000000,10000000").split(",").map(Number);
const mixes = option("--mix", "realistic,unique").split(",");
const runs = Number(option("--runs", "3"));
const baseDir = option("--dir", tmpdir());
const build = resolve(args[0] || join(root, "build"));
const require = createRequire(join(root, "tests/browser/package.json"));
const { chromium } = require("playwright-core");

const min = (xs) => Math.min(...xs);
const median = (xs) => { const s = xs.slice().sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const figure = (xs, unit, digits = 0) => `min ${min(xs).toFixed(digits)} ${unit}, median ${median(xs).toFixed(digits)} ${unit}`;

// Peak resident memory (VmHWM) of the renderer processes of a browser
// started with `userData`, in MiB.
function rendererPeakMiB(userData) {
  let peak = 0;
  for (const pid of readdirSync("/proc").filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "latin1");
      if (!cmd.includes("--type=renderer")) continue;
      const browserPid = readFileSync(`/proc/${pid}/status`, "latin1").match(/PPid:\s+(\d+)/);
      const parents = [browserPid && browserPid[1]];
      // Renderers are children of the zygote, whose command line names the
      // user data directory only through the browser: match by ancestry.
      let ours = false;
      for (let p = parents[0], depth = 0; p && p !== "1" && depth < 6; depth++) {
        const pc = readFileSync(`/proc/${p}/cmdline`, "latin1");
        if (pc.includes(userData)) { ours = true; break; }
        p = readFileSync(`/proc/${p}/status`, "latin1").match(/PPid:\s+(\d+)/)[1];
      }
      if (!ours) continue;
      const hwm = readFileSync(`/proc/${pid}/status`, "latin1").match(/VmHWM:\s+(\d+) kB/);
      if (hwm) peak = Math.max(peak, Number(hwm[1]) / 1024);
    } catch { /* gone */ }
  }
  return peak;
}

// Interactions, each timed inside the page from the event to the end of its
// synchronous redraw; the search is timed to its (debounced) redraw.
async function interactions(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((r) => setTimeout(r, 0));
    const timeline = document.getElementById("timeline");
    const rect = timeline.getBoundingClientRect();
    const at = (x, y) => ({ clientX: rect.left + x, clientY: rect.top + y, bubbles: true });
    const out = { zoom: [], pan: [], hover: [], select: [], filter: [], search: [], summary: [] };
    const time = (f) => { const t = performance.now(); f(); return performance.now() - t; };
    // The range summary of the whole profile, from opening the section to
    // its tables.
    const summary = document.getElementById("range-summary");
    const opened = performance.now(), drawn = window.ipuProfile.summaries;
    summary.open = true;
    while (window.ipuProfile.summaries === drawn) await new Promise((r) => setTimeout(r, 2));
    out.summary.push(performance.now() - opened);
    summary.open = false;
    await new Promise((r) => summary.addEventListener("toggle", r, { once: true }));
    for (let i = 0; i < 5; i++) {
      out.zoom.push(time(() => document.getElementById("zoom-in").click()));
      await frame();
      out.pan.push(time(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }))));
      await frame();
      out.hover.push(time(() => timeline.dispatchEvent(new MouseEvent("mousemove", at(300 + 37 * i, 200 + 50 * i)))));
      await frame();
      out.select.push(time(() => timeline.dispatchEvent(new MouseEvent("click", at(400 + 11 * i, 300)))));
      await frame();
      const kind = document.getElementById("kind");
      out.filter.push(time(() => { kind.value = i % 2 ? "all" : "compute"; kind.dispatchEvent(new Event("change")); }));
      await frame();
      const search = document.getElementById("search");
      const started = performance.now();
      const before = window.ipuProfile.redraws;
      search.value = "layer" + i;
      search.dispatchEvent(new Event("input"));
      while (window.ipuProfile.redraws === before) await new Promise((r) => setTimeout(r, 2));
      out.search.push(performance.now() - started);
      await frame();
    }
    return out;
  });
}

const work = mkdtempSync(join(baseDir, "strovan-render-bench-"));
try {
  for (const mix of mixes) {
    for (const samples of sizes) {
      const profile = join(work, "profile.bin"), html = join(work, "report.html");
      execFileSync(join(build, "bin/report_profile_gen"), [profile, String(samples), "1472", mix]);
      const t0 = process.hrtime.bigint();
      console.log(`\n${mix} mix, ${samples} samples over 1472 tiles`);
      try {
        execFileSync(join(build, "bin/strovan-cli"), ["profile-render", profile, "-o", html],
                     { env: { ...process.env, STROVAN_LOG: "off" }, stdio: ["ignore", "ignore", "pipe"] });
      } catch (e) {
        // A profile the browser cannot hold is refused: that is its figure.
        console.log(`  profile-render refused it (exit ${e.status}): ${String(e.stderr).trim()}`);
        rmSync(profile);
        continue;
      }
      const renderSeconds = Number(process.hrtime.bigint() - t0) / 1e9;
      rmSync(profile);
      const pageBytes = statSync(html).size;
      console.log(`  profile-render ${renderSeconds.toFixed(2)} s, page ${(pageBytes / 1048576).toFixed(1)} MiB, ` +
                  `${(pageBytes / samples).toFixed(2)} bytes per sample`);
      const drawn = [], memory = [];
      const latency = { zoom: [], pan: [], hover: [], select: [], filter: [], search: [], summary: [] };
      for (let run = 0; run < runs; run++) {
        const userData = join(work, `user-data-${run}`);
        const context = await chromium.launchPersistentContext(userData, {
          executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
          headless: true,
          viewport: { width: 1400, height: 900 },
          args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync"],
        });
        try {
          const page = await context.newPage();
          await page.goto("file://" + html, { timeout: 600000, waitUntil: "commit" });
          await page.waitForSelector("body[data-drawn]", { timeout: 600000 });
          const state = await page.evaluate(() => document.body.getAttribute("data-drawn"));
          if (state !== "true") throw new Error("the page did not draw: " + await page.textContent("#loading"));
          drawn.push(await page.evaluate(() => window.ipuProfile.drawnAt / 1000));
          const l = await interactions(page);
          for (const k of Object.keys(latency)) latency[k].push(...l[k]);
          memory.push(rendererPeakMiB(userData));
        } finally {
          await context.close();
          rmSync(join(work, `user-data-${run}`), { recursive: true, force: true });
        }
      }
      console.log(`  first draw: ${figure(drawn, "s", 2)} after navigation start (${runs} loads)`);
      console.log(`  renderer peak memory: ${figure(memory, "MiB")}`);
      for (const k of Object.keys(latency)) console.log(`  ${k.padEnd(6)}: ${figure(latency[k], "ms", 1)}`);
      rmSync(html);
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

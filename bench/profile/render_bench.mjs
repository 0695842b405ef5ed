// Scale benchmark of profile-render: renders a generated profile (by default
// 1 million samples over 1472 tiles), reports the page size per sample and
// the time until the page has drawn in headless Chromium.
//
//   node bench/profile/render_bench.mjs [BUILD_DIR] [SAMPLES]
//
// Uses build/bin/profile_bench to generate the profile, build/bin/strovan-cli
// to render it, and playwright-core from tests/browser (run npm ci there
// first) with Debian's /usr/bin/chromium.

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const build = resolve(process.argv[2] || join(root, "build"));
const samples = Number(process.argv[3] || 1000000);
const require = createRequire(join(root, "tests/browser/package.json"));
const { chromium } = require("playwright-core");

const work = mkdtempSync(join(tmpdir(), "strovan-render-bench-"));
try {
  const profile = join(work, "profile.bin"), html = join(work, "report.html");
  execFileSync(join(build, "bin/profile_bench"), ["generate", profile, String(samples), "1472"]);
  const t0 = process.hrtime.bigint();
  execFileSync(join(build, "bin/strovan-cli"), ["profile-render", profile, "-o", html],
               { env: { ...process.env, STROVAN_LOG: "off" } });
  const renderSeconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const pageBytes = statSync(html).size;

  const context = await chromium.launchPersistentContext(join(work, "user-data"), {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const results = [];
  for (let run = 0; run < 2; run++) {
    const page = await context.newPage();
    const start = Date.now();
    await page.goto("file://" + html, { timeout: 120000 });
    await page.waitForSelector("body[data-drawn=true]", { timeout: 120000 });
    const wall = (Date.now() - start) / 1000;
    const drawnAt = await page.evaluate(() => window.ipuProfile.drawnAt / 1000);
    // One further redraw (as after a filter change), timed inside the page.
    const redraw = await page.evaluate(() => {
      const t = performance.now();
      const kind = document.getElementById("kind");
      kind.value = "compute";
      kind.dispatchEvent(new Event("change"));
      return (performance.now() - t) / 1000;
    });
    results.push({ wall, drawnAt, redraw });
    await page.close();
  }
  await context.close();
  console.log(`profile: ${samples} samples over 1472 tiles`);
  console.log(`profile-render: ${renderSeconds.toFixed(2)} s, page ${(pageBytes / 1048576).toFixed(1)} MiB, ` +
              `${(pageBytes / samples).toFixed(2)} bytes per sample`);
  results.forEach((r, i) => {
    console.log(`chromium run ${i + 1}: drawn ${r.drawnAt.toFixed(2)} s after navigation start ` +
                `(${r.wall.toFixed(2)} s until seen drawn), filter redraw ${r.redraw.toFixed(2)} s`);
  });
} finally {
  rmSync(work, { recursive: true, force: true });
}

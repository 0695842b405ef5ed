// The HTML profile report at full scale in headless Chromium: a generated
// full-chip profile of 24.5 million samples (beyond what one script string
// of the data could hold) renders, draws and answers.
//
// Environment: STROVAN_CLI, REPORT_PROFILE_GEN (the benchmark's profile
// generator), CHROMIUM (default /usr/bin/chromium), SCALE_SAMPLES (default
// 24500000).

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, rmSync, statSync } from "node:fs";
import { join } from "node:path";
import { useChromium } from "./browser.mjs";

const cli = process.env.STROVAN_CLI;
const generator = process.env.REPORT_PROFILE_GEN;
assert.ok(cli && generator, "STROVAN_CLI and REPORT_PROFILE_GEN must be set");
const samples = Number(process.env.SCALE_SAMPLES || 24500000);

const { work, context } = useChromium("strovan-browser-scale-");

test("a full-chip profile of more than 24 million samples draws", { timeout: 900000 }, async () => {
  const profile = join(work, "big.prof"), html = join(work, "big.html");
  execFileSync(generator, [profile, String(samples), "1472", "realistic"]);
  const out = execFileSync(cli, ["profile-render", profile, "-o", html], { env: { ...process.env, STROVAN_LOG: "off" } });
  assert.equal(out.toString(), `profile=${profile} tiles=1472 output=${html}\n`);
  rmSync(profile);
  assert.ok(statSync(html).size < samples * 8, "at most 8 bytes per sample");
  const page = await context().newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto("file://" + html, { timeout: 600000, waitUntil: "commit" });
  await page.waitForSelector("body[data-drawn]", { timeout: 600000 });
  assert.equal(await page.evaluate(() => document.body.getAttribute("data-drawn")), "true");
  const stats = await page.locator("#stats").textContent();
  assert.match(stats, new RegExp(`^1 472 tiles, ${samples.toLocaleString("en").replace(/,/g, " ")} samples, 0 / [0-9 ]+ range, 1.85 GHz$`));
  // Every tile row has drawn pixels and the flame graph holds all cycles.
  const rowsDrawn = await page.evaluate(() => {
    const c = document.getElementById("timeline");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let rows = 0;
    for (let y = 0; y < c.height; y++) {
      for (let x = 1; x < c.width; x += 7) {
        if (d[(y * c.width + x) * 4 + 3] && d[(y * c.width + x) * 4] !== 0x77) { rows++; break; }
      }
    }
    return rows;
  });
  assert.equal(rowsDrawn, 1472);
  assert.match(await page.locator("#flame").getAttribute("aria-label"), /^[0-9 ]+ total shown$/);
  // Zooming in and selecting a time answer with the samples there.
  await page.locator("h1").click();
  for (let i = 0; i < 8; i++) await page.keyboard.press("+");
  const box = await page.locator("#timeline").boundingBox();
  await page.mouse.click(box.x + 300, box.y + 100);
  const active = await page.evaluate(() => Array.from(document.querySelectorAll("#details .item"))
      .find((i) => i.querySelector(".label").textContent === "Active tiles").querySelector(".value").textContent);
  assert.ok(Number(active.replace(/ /g, "")) > 1000, active);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a profile the browser cannot hold is refused before anything is written", { timeout: 900000 }, async () => {
  // Every step unique (a per-sample counter in the metadata): 27 million
  // samples need more browser memory than a report may use.
  const profile = join(work, "unique.prof"), html = join(work, "unique.html");
  execFileSync(generator, [profile, "27000000", "1472", "unique"]);
  let failure = null;
  try {
    execFileSync(cli, ["profile-render", profile, "-o", html], { env: { ...process.env, STROVAN_LOG: "off" }, stdio: "pipe" });
  } catch (e) {
    failure = e;
  } finally {
    rmSync(profile);
  }
  assert.ok(failure, "profile-render must fail");
  assert.equal(failure.status, 1);
  assert.equal(failure.stdout.toString(), "");
  assert.match(failure.stderr.toString(), new RegExp(
      "^Error: cannot serialize the profile data: the report would need about [0-9]+ MiB of browser memory " +
      "\\(27000000 samples, 27000000 distinct steps, [0-9]+ distinct texts\\); a report may use at most 6144 MiB\n$"));
  assert.equal(existsSync(html), false);
});

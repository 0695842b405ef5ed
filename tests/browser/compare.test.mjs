// The comparison view of the HTML profile report (profile-render --baseline)
// in headless Chromium, on a pair of small profiles whose differences are
// worked out by hand.
//
// Environment: STROVAN_CLI (the program), PROFILE_SCHEMA_DIR (the schemas),
// CHROMIUM (default /usr/bin/chromium).

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { useChromium } from "./browser.mjs";

const cli = process.env.STROVAN_CLI;
const schemaDir = process.env.PROFILE_SCHEMA_DIR;
assert.ok(cli && schemaDir, "STROVAN_CLI and PROFILE_SCHEMA_DIR must be set");

const { work, context } = useChromium("strovan-compare-");

// One tile; samples [start, end, operation, kind]; all in phase 1 epoch 0.
function profileText(clockHz, samples) {
  const list = samples.map(([start, end, operation, kind = "compute"]) =>
      `(startCycle = ${start}, endCycle = ${end}, step = (phase = 1, epoch = 0, kind = ${kind}, ` +
      `operation = ${JSON.stringify(operation)}, kernel = "", metadata = []))`);
  return `(version = 1, clockHz = ${clockHz}, tiles = [(physicalTile = 0, samples = [${list.join(", ")}])])`;
}
let counter = 0;
function writeProfile(clockHz, samples) {
  const path = join(work, `p${counter++}.prof`);
  writeFileSync(path, execFileSync("capnp", ["encode", join(schemaDir, "cycle_profile.capnp"), "Profile"],
                                   { input: profileText(clockHz, samples) }));
  return path;
}
async function openComparison(current, baseline) {
  const html = join(work, `r${counter++}.html`);
  execFileSync(cli, ["profile-render", current, "--baseline", baseline, "-o", html],
               { env: { ...process.env, STROVAN_LOG: "off" } });
  const page = await context().newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto("file://" + html);
  await page.waitForSelector("body[data-drawn=true]");
  await page.waitForSelector("body[data-compare-drawn=true]");
  page.errors = errors;
  return page;
}
async function pixel(page, canvas, x, y) {
  return page.evaluate(([canvas, x, y]) => {
    const d = document.getElementById(canvas).getContext("2d").getImageData(x, y, 1, 1).data;
    return "#" + [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, "0")).join("");
  }, [canvas, Math.floor(x), Math.floor(y)]);
}

// This run: a 300 (was 200, slower), b 100 (was 200, faster), c 200 (was
// 204, within 5 %: unchanged), new 100 (new); gone 100 only in the baseline.
const CURRENT = [[0, 300, "enc/a"], [300, 400, "enc/b"], [400, 600, "enc/c"], [600, 700, "enc/new", "exchange"]];
const BASELINE = [[0, 200, "enc/a"], [200, 400, "enc/b"], [400, 604, "enc/c"], [604, 704, "enc/gone", "exchange"]];
const SLOWER = "#d73027", FASTER = "#1a9850", UNCHANGED = "#bdbdbd";

test("flame graph coloured by difference, with a legend", async () => {
  const page = await openComparison(writeProfile(1e9, CURRENT), writeProfile(1e9, BASELINE));
  const legend = await page.locator("#compare-legend").textContent();
  for (const word of ["slower", "faster", "unchanged"]) assert.match(legend, new RegExp(word));
  const swatches = await page.locator("#compare-legend .swatch").evaluateAll((s) => s.map((e) => getComputedStyle(e).backgroundColor));
  assert.deepEqual(swatches, ["rgb(215, 48, 39)", "rgb(26, 152, 80)", "rgb(189, 189, 189)"]);

  const boxes = await page.evaluate(() => window.__profileCompare.flameBoxes());
  const byLabel = Object.fromEntries(boxes.map((b) => [b.label, b]));
  const expected = {
    "profile": [700, 704, "unchanged"],
    "compute": [600, 604, "unchanged"],
    "exchange": [100, 100, "unchanged"],
    "enc/a": [300, 200, "slower"],
    "enc/b": [100, 200, "faster"],
    "enc/c": [200, 204, "unchanged"],
    "enc/new": [100, 0, "slower"],
    "enc/gone": [0, 100, "faster"],
  };
  for (const [label, [current, baseline, change]] of Object.entries(expected)) {
    const b = byLabel[label];
    assert.ok(b, label);
    assert.deepEqual([b.current, b.baseline, b.change], [current, baseline, change], label);
    // The box is filled in its change colour (sampled away from label and outline).
    const colour = await pixel(page, "compare-flame", b.x + b.w - 4, b.y + 3);
    assert.equal(colour, { slower: SLOWER, faster: FASTER, unchanged: UNCHANGED }[change], label);
  }
  // A box is as wide as the larger of its two values: gone work stays visible.
  assert.ok(Math.abs(byLabel["enc/gone"].w - byLabel["enc/new"].w) < 0.01);
  assert.ok(Math.abs(byLabel["enc/a"].w / byLabel["enc/b"].w - 300 / 200) < 0.01);

  // Hovering tells both figures and the difference.
  await page.locator("#compare-flame").scrollIntoViewIfNeeded();
  const r = await page.locator("#compare-flame").boundingBox();
  const a = byLabel["enc/a"];
  await page.mouse.move(r.x + a.x + a.w / 2, r.y + a.y + a.h / 2);
  assert.equal(await page.locator("#tooltip").innerText(), "enc/a\n200 baseline, 300 this profile\n+100 (slower)");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("table of operations by difference sorts on its headers", async () => {
  const page = await openComparison(writeProfile(1e9, CURRENT), writeProfile(1e9, BASELINE));
  const rows = () => page.locator("#compare-table tr[data-name]").evaluateAll((trs) =>
      trs.map((tr) => [tr.getAttribute("data-name"), tr.children[1].textContent, tr.children[4].textContent, tr.getAttribute("data-change")]));
  // As the query comparison lists them: by absolute difference, ties by name.
  assert.deepEqual(await rows(), [
    ["enc/a", "both", "+100", "slower"],
    ["enc/b", "both", "-100", "faster"],
    ["enc/gone", "gone", "-100", "faster"],
    ["enc/new", "new", "+100", "slower"],
    ["enc/c", "both", "-4", "unchanged"],
  ]);
  await page.locator("#compare-table th[data-key=difference]").click();
  assert.deepEqual((await rows()).map((r) => r[0]), ["enc/a", "enc/new", "enc/c", "enc/b", "enc/gone"]);
  assert.match(await page.locator("#compare-table th[data-key=difference]").textContent(), /▼$/);
  await page.locator("#compare-table th[data-key=difference]").click();
  assert.deepEqual((await rows()).map((r) => r[0]), ["enc/b", "enc/gone", "enc/c", "enc/a", "enc/new"]);
  await page.locator("#compare-table th[data-key=name]").click();
  assert.deepEqual((await rows()).map((r) => r[0]), ["enc/a", "enc/b", "enc/c", "enc/gone", "enc/new"]);
  // Missing figures sort last whatever the direction.
  await page.locator("#compare-table th[data-key=ratio]").click();
  assert.deepEqual((await rows()).map((r) => r[0]).slice(3).sort(), ["enc/gone", "enc/new"]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("both timelines one above the other on one time axis", async () => {
  const page = await openComparison(writeProfile(1e9, CURRENT), writeProfile(1e9, BASELINE));
  const info = await page.evaluate(() => window.__profileCompare.timelines());
  assert.equal(info.end, 704);
  assert.deepEqual([info.currentTiles, info.baselineTiles], [[0], [0]]);
  assert.equal(info.ticks[10].text, "0.70 µs");
  const cur = await page.locator("#compare-current").boundingBox();
  const base = await page.locator("#compare-baseline").boundingBox();
  const axis = await page.locator("#compare-axis").boundingBox();
  assert.equal(cur.x, base.x);
  assert.equal(cur.width, base.width);
  assert.equal(axis.width, cur.width);
  assert.ok(axis.y < cur.y && cur.y + cur.height <= base.y);
  const x = (t) => t / info.end * info.width;
  // At 650 both run their exchange; at 702 only the baseline is still busy.
  assert.equal(await pixel(page, "compare-current", x(650), 0), "#006b3f");
  assert.equal(await pixel(page, "compare-baseline", x(650), 0), "#006b3f");
  assert.equal(await pixel(page, "compare-current", x(702), 0), "#f4f4f4");
  assert.equal(await pixel(page, "compare-baseline", x(702), 0), "#006b3f");
  assert.equal(await pixel(page, "compare-current", x(250), 0), "#b00020");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("profiles of different clocks compare in time", async () => {
  // The baseline's 600 cycles at 2 GHz are this run's 300 at 1 GHz.
  const page = await openComparison(writeProfile(1e9, [[0, 300, "enc/a"]]), writeProfile(2e9, [[0, 600, "enc/a"]]));
  const a = (await page.evaluate(() => window.__profileCompare.flameBoxes())).find((b) => b.label === "enc/a");
  assert.deepEqual([a.current, a.baseline, a.change], [300, 300, "unchanged"]);
  assert.match(await page.locator("#compare-note").textContent(), /clocks differ/);
  assert.equal((await page.evaluate(() => window.__profileCompare.timelines())).end, 300);
  await page.close();
});

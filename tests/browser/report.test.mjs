// The HTML profile report in real headless Chromium: profiles are written in
// Cap'n Proto's text form, encoded with the capnp tool, rendered with
// strovan-cli and opened from disk.
//
// Environment: STROVAN_CLI (the program), PROFILE_SCHEMA_DIR (the schemas),
// CHROMIUM (default /usr/bin/chromium).

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { useChromium } from "./browser.mjs";

const cli = process.env.STROVAN_CLI;
const schemaDir = process.env.PROFILE_SCHEMA_DIR;
assert.ok(cli && schemaDir, "STROVAN_CLI and PROFILE_SCHEMA_DIR must be set");

const { work, context } = useChromium("strovan-browser-");

// ---- profiles ----------------------------------------------------------

function step({ phase = 0, epoch = 0, kind = "compute", operation = "", kernel = "", metadata = [] }) {
  const meta = metadata.map(([n, v]) => `(name = ${JSON.stringify(n)}, value = ${JSON.stringify(v)})`).join(", ");
  return `(phase = ${phase}, epoch = ${epoch}, kind = ${kind}, operation = ${JSON.stringify(operation)}, ` +
      `kernel = ${JSON.stringify(kernel)}, metadata = [${meta}])`;
}

// tiles: [[physicalTile, [[start, end, stepFields], ...]], ...]
function profileText(clockHz, tiles) {
  const body = tiles.map(([physical, samples]) => {
    const list = samples.map(([start, end, s]) => `(startCycle = ${start}, endCycle = ${end}, step = ${step(s)})`);
    return `(physicalTile = ${physical}, samples = [${list.join(", ")}])`;
  });
  return `(version = 1, clockHz = ${clockHz}, tiles = [${body.join(", ")}])`;
}

let counter = 0;
let lastProfile = null;
function renderReport(clockHz, tiles) {
  const name = `p${counter++}`;
  lastProfile = join(work, `${name}.prof`);
  const binary = execFileSync("capnp", ["encode", join(schemaDir, "cycle_profile.capnp"), "Profile"],
                              { input: profileText(clockHz, tiles) });
  writeFileSync(join(work, `${name}.prof`), binary);
  const html = join(work, `${name}.html`);
  execFileSync(cli, ["profile-render", join(work, `${name}.prof`), "-o", html],
               { env: { ...process.env, STROVAN_LOG: "off" } });
  return html;
}
async function openPage(url, drawn = "true") {
  const page = await context().newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  await page.goto(url);
  await page.waitForSelector(`body[data-drawn=${drawn}]`);
  page.errors = errors;
  return page;
}
async function openReport(clockHz, tiles) {
  return openPage("file://" + renderReport(clockHz, tiles));
}

const MATMUL = { phase: 1, kind: "compute", operation: "encoder/qk_matmul", kernel: "MatMul_f32", metadata: [["layer", "0"]] };
const EXCHANGE = { phase: 2, kind: "exchange", operation: "encoder/exchange" };
const SYNC = { phase: 3, kind: "synchronization", operation: "sync" };
const GELU_OFF = { phase: 4, kind: "compute", operation: "encoder/gelu <b>&", kernel: "Gelu_f32",
                   metadata: [["layer", "0"], ["active", "false"], ["", ""]] };
const WAIT = { phase: 4, kind: "idle", operation: "wait" };

// Three tiles listed out of order; 1 820 cycles in all, range end 700.
const MAIN = [
  [64, [[0, 380, MATMUL], [380, 470, EXCHANGE]]],
  [0, [[1000, 1400, MATMUL], [1400, 1460, EXCHANGE], [1460, 1472, SYNC], [1472, 1700, GELU_OFF]]],
  [1, [[50, 490, MATMUL], [490, 540, EXCHANGE], [540, 552, SYNC], [552, 700, WAIT]]],
];

const state = (page) => page.evaluate(() => window.ipuProfile.state());
const boxes = (page) => page.evaluate(() => window.ipuProfile.flameBoxes());
const caption = (page) => page.locator("#flame").getAttribute("aria-label");
async function details(page) {
  return page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll("#details .item"))
      .map((item) => [item.querySelector(".label").textContent, item.querySelector(".value").textContent])));
}
async function flameBox(page, label) {
  const box = (await boxes(page)).find((b) => b.label === label);
  assert.ok(box, `flame node ${label}`);
  const r = await page.locator("#flame").boundingBox();
  return { x: r.x + box.x + Math.min(box.w / 2, 20), y: r.y + box.y + box.h / 2, box };
}
// Page coordinates of time t on tile row `row` of the timeline.
async function timelinePoint(page, t, row) {
  const s = await state(page);
  const r = await page.locator("#timeline").boundingBox();
  const x = r.x + 1 + (t - s.view.start) / (s.view.end - s.view.start) * s.plotWidth;
  return { x, y: r.y + 1 + (row + 0.5) * s.rowScale };
}
// The colour of the timeline pixel at time t on a tile row, as "#rrggbb".
async function timelinePixel(page, t, row) {
  const s = await state(page);
  const x = Math.floor((t - s.view.start) / (s.view.end - s.view.start) * s.plotWidth);
  return page.evaluate(([x, row]) => {
    const d = document.getElementById("timeline").getContext("2d").getImageData(x, row, 1, 1).data;
    return "#" + [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, "0")).join("");
  }, [x, row]);
}

// ---- checks -------------------------------------------------------------

test("statistics line, flame graph total and details without a selection", async () => {
  const page = await openReport(1330000000, MAIN);
  assert.equal(await page.title(), "IPU Profile");
  assert.equal(await page.locator("#stats").textContent(), "3 tiles, 10 samples, 0 / 700 range, 1.33 GHz");
  assert.equal(await caption(page), "1 820 total shown");
  const root = (await boxes(page))[0];
  assert.equal(root.label, "profile");
  assert.equal(root.value, 1820);
  const d = await details(page);
  assert.equal(d["Selected samples"], "10");
  assert.equal(d["Selected total"], "1 820");
  assert.equal(d["Operations"], "5");
  assert.equal(d["Longest range"], "0 / 440");
  assert.equal(d["Longest owner"], "tile 1 encoder/qk_matmul");
  assert.equal(d["Offset"], undefined);
  // The compute step marked active=false is idle in the page.
  const labels = (await boxes(page)).map((b) => b.label);
  assert.ok(labels.includes("idle") && labels.includes("Gelu_f32"));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("clock formats and an empty profile", async () => {
  const cases = [[2500000, "2.5 MHz"], [999999, "999999 Hz"], [0, "clock unknown"]];
  for (const [hz, text] of cases) {
    const page = await openReport(hz, [[5, [[0, 1234567, MATMUL]]]]);
    assert.equal(await page.locator("#stats").textContent(), `1 tiles, 1 samples, 0 / 1 234 567 range, ${text}`);
    await page.close();
  }
  const empty = await openReport(0, [[3, []]]);
  assert.equal(await empty.locator("#stats").textContent(), "1 tiles, 0 samples, 0 / 1 range, clock unknown");
  assert.equal(await caption(empty), "No samples match");
  assert.deepEqual(await boxes(empty), []);
  const d = await details(empty);
  assert.equal(d["Selected samples"], "0");
  assert.equal(d["Longest range"], "none");
  assert.deepEqual(empty.errors, []);
  await empty.close();
});

test("tooltip, click to focus and right click up", async () => {
  const page = await openReport(1330000000, MAIN);
  const compute = await flameBox(page, "compute");
  await page.mouse.move(compute.x, compute.y);
  assert.equal(await page.locator("#tooltip").innerText(), "compute\n1 220 total\n67.03% shown\ncompute");
  await page.mouse.click(compute.x, compute.y);
  assert.deepEqual((await state(page)).focus, { kind: "compute" });
  assert.equal(await caption(page), "1 220 total shown");
  assert.equal((await boxes(page))[0].label, "compute");
  const matmul = await flameBox(page, "encoder/qk_matmul");
  await page.mouse.click(matmul.x, matmul.y);
  const focus = (await state(page)).focus;
  assert.deepEqual(focus, { kind: "compute", kernel: "MatMul_f32", phase: 1, epoch: 0, operation: "encoder/qk_matmul" });
  // With an operation in focus, metadata levels appear below it.
  assert.ok((await boxes(page)).some((b) => b.label === "layer: 0"));
  assert.equal((await details(page))["Selected samples"], "3");
  for (const expected of [{ kind: "compute", kernel: "MatMul_f32", phase: 1, epoch: 0 }, { kind: "compute", kernel: "MatMul_f32" },
                          { kind: "compute" }, null]) {
    await page.mouse.click(compute.x, compute.y, { button: "right" });
    assert.deepEqual((await state(page)).focus, expected);
  }
  assert.equal(await caption(page), "1 820 total shown");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a metadata focus tells apart samples of the same operation", async () => {
  const layer = (value) => ({ ...MATMUL, metadata: [["layer", value]] });
  const page = await openReport(1000000000, [[0, [[0, 100, layer("0")], [100, 300, layer("1")], [300, 400, layer("0")]]]]);
  const op = await flameBox(page, "encoder/qk_matmul");
  await page.mouse.click(op.x, op.y);
  const one = await flameBox(page, "layer: 1");
  await page.mouse.click(one.x, one.y);
  assert.deepEqual((await state(page)).focus.metadata, ["layer: 1"]);
  assert.equal(await caption(page), "200 total shown");
  const d = await details(page);
  assert.equal(d["Selected samples"], "1");
  assert.equal(d["Longest range"], "100 / 300");
  assert.equal(await timelinePixel(page, 50, 0), "#9b9b9b");
  assert.equal(await timelinePixel(page, 250, 0), "#b00020");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("kind filter recolours the timeline and clears the focus", async () => {
  const page = await openReport(1330000000, MAIN);
  // Row 0 is tile 0: matmul over 0-400, exchange over 400-460.
  assert.equal(await timelinePixel(page, 250, 0), "#b00020");
  assert.equal(await timelinePixel(page, 430, 0), "#006b3f");
  assert.equal(await timelinePixel(page, 600, 0), "#ffffff");  // active=false compute is idle
  const compute = await flameBox(page, "compute");
  await page.mouse.click(compute.x, compute.y);
  assert.equal(await timelinePixel(page, 430, 0), "#9b9b9b");
  await page.selectOption("#kind", "exchange");
  assert.equal((await state(page)).focus, null);
  assert.equal(await timelinePixel(page, 200, 0), "#9b9b9b");
  assert.equal(await timelinePixel(page, 430, 0), "#006b3f");
  assert.equal(await caption(page), "200 total shown");
  await page.fill("#search", "  SYNC ");
  await page.selectOption("#kind", "all");
  assert.equal(await caption(page), "24 total shown");
  assert.equal(await timelinePixel(page, 430, 0), "#9b9b9b");
  await page.close();
});

test("zoom keys, buttons, undo and reset", async () => {
  const page = await openReport(1330000000, MAIN);
  await page.locator("h1").click();
  await page.keyboard.press("+");
  let v = (await state(page)).view;
  assert.ok(Math.abs((v.end - v.start) - 700 / 1.35) <= 1, JSON.stringify(v));
  assert.ok(Math.abs((v.start + v.end) / 2 - 350) <= 1);
  await page.keyboard.press("=");
  await page.keyboard.press("-");
  const afterKeys = (await state(page)).view;
  assert.ok(Math.abs((afterKeys.end - afterKeys.start) - 700 / 1.35) <= 2);
  // Keys typed into the search field do not zoom.
  await page.locator("#search").focus();
  await page.keyboard.press("+");
  assert.deepEqual((await state(page)).view, afterKeys);
  await page.locator("h1").click();
  await page.locator("#zoom-in").click();
  const zoomed = (await state(page)).view;
  assert.ok(zoomed.end - zoomed.start < afterKeys.end - afterKeys.start);
  // Right click on the timeline restores the view before the last change.
  const r = await page.locator("#timeline").boundingBox();
  await page.mouse.click(r.x + 50, r.y + 5, { button: "right" });
  assert.deepEqual((await state(page)).view, afterKeys);
  // Shift and wheel zooms around the pointer.
  await page.mouse.move(r.x + 1, r.y + 5);
  await page.keyboard.down("Shift");
  await page.mouse.wheel(0, -100);
  await page.keyboard.up("Shift");
  const wheeled = (await state(page)).view;
  assert.ok(wheeled.end - wheeled.start < afterKeys.end - afterKeys.start);
  assert.equal(wheeled.start, afterKeys.start);
  await page.fill("#search", "matmul");
  await page.locator("h1").click();
  await page.keyboard.press("0");
  let s = await state(page);
  assert.deepEqual(s.view, { start: 0, end: 700 });
  assert.equal(s.search, "");
  assert.equal(await page.inputValue("#search"), "");
  await page.keyboard.press("+");
  await page.keyboard.press("Escape");
  assert.deepEqual((await state(page)).view, { start: 0, end: 700 });
  await page.locator("#zoom-in").click();
  await page.locator("#reset").click();
  s = await state(page);
  assert.deepEqual(s.view, { start: 0, end: 700 });
  assert.equal(s.kind, "all");
  assert.equal(s.selected, null);
  assert.equal(await page.locator("#reset").getAttribute("title"),
               "Reset zoom and selection (0 or Esc); undo zoom (right click)");
  await page.close();
});

test("dragging across the timeline zooms to the dragged range", async () => {
  const page = await openReport(1330000000, MAIN);
  const a = await timelinePoint(page, 100, 1), b = await timelinePoint(page, 300, 2);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, a.y, { steps: 3 });
  await page.mouse.move(b.x, b.y, { steps: 3 });
  await page.mouse.up();
  const s = await state(page);
  assert.ok(Math.abs(s.view.start - 100) <= 1 && Math.abs(s.view.end - 300) <= 1, JSON.stringify(s.view));
  assert.equal(s.selected, null);  // the click that ends a drag selects nothing
  // A movement of a few pixels is a click, not a drag.
  const c = await timelinePoint(page, 200, 0);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x + 3, c.y + 2);
  await page.mouse.up();
  const after = await state(page);
  assert.deepEqual(after.view, s.view);
  assert.ok(Math.abs(after.selected - 200) <= 1);
  // A drag released over the overview zooms and keeps the selected time:
  // the click that ends it lands outside the timeline but is no click.
  const d = await timelinePoint(page, 150, 0), e = await timelinePoint(page, 250, 0);
  const overview = await page.locator("#overview").boundingBox();
  await page.mouse.move(d.x, d.y);
  await page.mouse.down();
  await page.mouse.move(e.x, d.y, { steps: 3 });
  await page.mouse.move(e.x, overview.y + overview.height / 2, { steps: 3 });
  await page.mouse.up();
  const released = await state(page);
  assert.ok(Math.abs(released.view.start - 150) <= 1 && Math.abs(released.view.end - 250) <= 1,
            JSON.stringify(released.view));
  assert.equal(released.selected, after.selected);
  // The next click is a click again.
  await page.locator("#flame-section h2").click();
  assert.equal((await state(page)).selected, null);
  await page.close();
});

test("details panel and tooltip at a selected time", async () => {
  const page = await openReport(1330000000, MAIN);
  const p = await timelinePoint(page, 100, 0);
  await page.mouse.move(p.x, p.y);
  assert.equal(await page.locator("#tooltip").innerText(),
               "tile 0\nMatMul_f32\ncompute phase 1 epoch 0\nrange 0 / 400\nlayer: 0");
  await page.mouse.click(p.x, p.y);
  const t = (await state(page)).selected;
  assert.ok(Math.abs(t - 100) <= 1);
  let d = await details(page);
  assert.equal(d["Offset"], String(t));
  assert.equal(d["Active tiles"], "3");
  assert.equal(d["Active kinds"], "compute 3, exchange 0, synchronization 0, idle 0");
  assert.equal(d["Top active ops"], "encoder/qk_matmul (3)");
  assert.equal(d["Top kernels"], "MatMul_f32 (3)");
  assert.equal(d["Top metadata"], "layer: 0 (3)");
  // Later, the active=false compute step counts as idle; its name is
  // inserted as text.
  const q = await timelinePoint(page, 600, 0);
  await page.mouse.click(q.x, q.y);
  d = await details(page);
  assert.equal(d["Active kinds"], "compute 0, exchange 0, synchronization 0, idle 2");
  assert.equal(d["Top active ops"], "encoder/gelu <b>& (1), wait (1)");
  assert.equal(d["Top metadata"], "active: false (1), layer: 0 (1)");
  await page.mouse.move(q.x, q.y);
  assert.equal(await page.locator("#tooltip").innerText(),
               "tile 0\nGelu_f32\nidle phase 4 epoch 0\nrange 472 / 700\nlayer: 0, active: false");
  // A details link focuses the flame graph on that operation.
  await page.locator("#details a", { hasText: "wait" }).click();
  assert.deepEqual((await state(page)).focus, { operation: "wait" });
  assert.equal(await caption(page), "148 total shown");
  // Clicking the selected time again (within two range units per pixel)
  // clears it; so does a click outside the plots.
  await page.mouse.click(q.x, q.y);
  assert.equal((await state(page)).selected, null);
  await page.mouse.click(q.x, q.y);
  assert.ok((await state(page)).selected !== null);
  await page.mouse.click(q.x + 1, q.y);
  assert.equal((await state(page)).selected, null);
  await page.mouse.click(q.x, q.y);
  await page.locator("#flame-section h2").click();
  assert.equal((await state(page)).selected, null);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// ---- beyond the basic views ---------------------------------------------

test("loading indicator and a page whose data is incomplete", async () => {
  const html = renderReport(1330000000, MAIN);
  let page = await openPage("file://" + html);
  assert.equal(await page.locator("#loading").isVisible(), false);
  assert.equal(await page.evaluate(() => document.getElementById("loading-bar").value), 1);
  assert.equal(await page.locator("script.profile-data").count(), 0);  // decoded once, then dropped
  await page.close();
  // Without its data elements the page says so instead of drawing.
  const broken = join(work, "broken.html");
  writeFileSync(broken, readFileSync(html, "latin1").replace(/<script type="application\/octet-stream"[^]*?<\/script>\n/, ""), "latin1");
  page = await openPage("file://" + broken, "error");
  assert.equal(await page.locator("#load-error").textContent(),
               "The profile data could not be loaded: profile data is incomplete");
  await page.close();
});

test("time axis from the clock, tile labels and slice names", async () => {
  let page = await openReport(1330000000, MAIN);
  const ticks = await page.evaluate(() => window.ipuProfile.axisTicks());
  assert.ok(ticks.length >= 3, JSON.stringify(ticks));
  for (const t of ticks) assert.match(t, /^\d+(\.\d+)? (ns|\u00b5s)$/);
  assert.deepEqual(await page.evaluate(() => window.ipuProfile.tileLabels()), ["tile 0", "tile 1", "tile 64"]);
  const names = await page.evaluate(() => window.ipuProfile.sliceLabels());
  for (const name of ["MatMul_f32", "encoder/exchange"]) assert.ok(names.includes(name), JSON.stringify(names));
  // Hovering the axis shows the cycle under the pointer and its time.
  const axis = await page.locator("#axis").boundingBox();
  const s = await state(page);
  await page.mouse.move(axis.x + 1 + s.plotWidth / 2, axis.y + 8);
  assert.match(await page.locator("#tooltip").innerText(), /^cycle 35\d, 26\d\.\d{3} ns$/);
  await page.close();
  // Without a clock the axis counts cycles.
  page = await openReport(0, MAIN);
  const plain = await page.evaluate(() => window.ipuProfile.axisTicks());
  assert.deepEqual(plain.slice(0, 3), ["0", "100", "200"]);
  await page.close();
});

test("panning with keys, the wheel and modified drags; ctrl and wheel zooms", async () => {
  const page = await openReport(1330000000, MAIN);
  await page.locator("h1").click();
  await page.keyboard.press("+");
  await page.keyboard.press("+");
  const v = (await state(page)).view;
  const len = v.end - v.start;
  await page.keyboard.press("ArrowRight");
  let w = (await state(page)).view;
  assert.equal(w.end - w.start, len);
  assert.ok(Math.abs(w.start - (v.start + 0.2 * len)) <= 1, JSON.stringify([v, w]));
  await page.keyboard.press("a");
  assert.deepEqual((await state(page)).view, v);
  // The wheel pans; with Ctrl it zooms around the pointer.
  const r = await page.locator("#timeline").boundingBox();
  await page.mouse.move(r.x + 200, r.y + 20);
  await page.mouse.wheel(0, 100);
  w = (await state(page)).view;
  assert.equal(w.end - w.start, len);
  assert.ok(w.start > v.start);
  await page.keyboard.down("Control");
  await page.mouse.wheel(0, -100);
  await page.keyboard.up("Control");
  const zoomed = (await state(page)).view;
  assert.ok(zoomed.end - zoomed.start < len);
  // Alt and drag pans (content follows the pointer), as does the middle
  // button; neither selects a time nor zooms.
  const before = zoomed;
  const blen = before.end - before.start;
  await page.keyboard.down("Alt");
  await page.mouse.move(r.x + 600, r.y + 20);
  await page.mouse.down();
  await page.mouse.move(r.x + 400, r.y + 20, { steps: 4 });
  await page.mouse.up();
  await page.keyboard.up("Alt");
  const panned = await state(page);
  assert.equal(panned.view.end - panned.view.start, blen);
  assert.ok(Math.abs(panned.view.start - Math.min(before.start + 200 / panned.plotWidth * blen, 700 - blen)) <= 1,
            JSON.stringify([before, panned.view]));
  assert.equal(panned.selected, null);
  await page.mouse.move(r.x + 400, r.y + 20);
  await page.mouse.down({ button: "middle" });
  await page.mouse.move(r.x + 500, r.y + 20, { steps: 4 });
  await page.mouse.up({ button: "middle" });
  const back = (await state(page)).view;
  assert.equal(back.end - back.start, blen);
  assert.ok(back.start < panned.view.start);
  // A drag is one view change: right click returns to the view before it.
  await page.mouse.click(r.x + 50, r.y + 5, { button: "right" });
  assert.deepEqual((await state(page)).view, panned.view);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("colour modes, row height and compact mode", async () => {
  const page = await openReport(1330000000, MAIN);
  assert.equal(await timelinePixel(page, 100, 0), "#b00020");
  await page.selectOption("#colour", "operation");
  const matmul = await timelinePixel(page, 100, 0), gelu = await timelinePixel(page, 600, 0);
  const exchange = await timelinePixel(page, 430, 0);
  assert.notEqual(matmul, "#b00020");
  assert.notEqual(matmul, gelu);
  assert.notEqual(exchange, "#006b3f");
  assert.equal(await timelinePixel(page, 100, 1), matmul);  // same operation, same colour
  // Kernel colours; a step without a kernel keeps its kind colour.
  await page.selectOption("#colour", "kernel");
  assert.equal(await timelinePixel(page, 430, 0), "#006b3f");
  assert.notEqual(await timelinePixel(page, 100, 0), "#b00020");
  // Filters still grey out what does not match.
  await page.selectOption("#kind", "exchange");
  assert.equal(await timelinePixel(page, 100, 0), "#9b9b9b");
  await page.selectOption("#kind", "all");
  await page.selectOption("#colour", "kind");
  assert.equal(await timelinePixel(page, 100, 0), "#b00020");
  // Vertical zoom and compact rows.
  const rows = (await state(page)).rowScale;
  await page.locator("#rows-more").click();
  assert.ok((await state(page)).rowScale > rows);
  await page.locator("#rows-less").click();
  await page.locator("#rows-less").click();
  assert.ok((await state(page)).rowScale < rows);
  await page.locator("#compact").check();
  assert.equal((await state(page)).rowScale, 1);
  assert.equal((await page.locator("#timeline").boundingBox()).height, 3);
  await page.close();
});

test("clicking a slice shows its full details", async () => {
  const page = await openReport(1330000000, MAIN);
  assert.equal(await page.locator("#slice").isVisible(), false);
  const p = await timelinePoint(page, 100, 0);
  await page.mouse.click(p.x, p.y);
  const fields = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll("#slice td[data-field]"))
      .map((td) => [td.dataset.field, td.textContent])));
  assert.deepEqual(fields, {
    tile: "tile 0", operation: "encoder/qk_matmul", kernel: "MatMul_f32", kind: "compute", phase: "phase 1 epoch 0",
    metadata: "layer: 0", cycles: "range 0 / 400, duration 400",
    time: "0.000 \u00b5s to 0.301 \u00b5s, duration 0.301 \u00b5s",
  });
  // The time is selected as well, as any click on the timeline does.
  assert.ok(Math.abs((await state(page)).selected - 100) <= 1);
  await page.close();
});

test("texts sharing their first bytes, also inside a character, read back whole", async () => {
  // Texts are numbered per sample (metadata, operation, kernel): from the
  // second sample on, each brings one new value.
  const step = (value) => ({ phase: 1, kind: "compute", operation: "op", kernel: "K", metadata: [["n", value]] });
  const steps = ["gr\u00f6\u00dfe.1", "gr\u00f6\u00dfe.2", "gr\u00f6\u00dfe.10", "gr\u00fc\u00dfe"].map(step);
  const page = await openReport(1000000000, [[0, steps.map((s, i) => [100 * i, 100 * i + 100, s])]]);
  for (let i = 0; i < steps.length; i++) {
    const p = await timelinePoint(page, 100 * i + 50, 0);
    await page.mouse.click(p.x, p.y);
    const fields = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll("#slice td[data-field]"))
        .map((td) => [td.dataset.field, td.textContent])));
    assert.equal(fields.metadata, "n: " + steps[i].metadata[0][1]);
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("range summary tables and tile utilisation, sortable", async () => {
  const page = await openReport(1330000000, MAIN);
  await page.locator("#range-summary summary").click();
  const table = (name) => page.evaluate((name) => Array.from(document.querySelectorAll(`table[data-table=${name}] tr`))
      .slice(1).map((tr) => Array.from(tr.children).map((td) => td.textContent)), name);
  await page.waitForSelector("table[data-table=operation]");
  const ops = await table("operation");
  assert.deepEqual(ops[0], ["encoder/qk_matmul", "3", "3", "1", "440", "1 220", "0.917 \u00b5s", "2.77", "407", "400",
                            "400", "440"]);
  assert.equal(ops.length, 5);
  // Over the whole profile the figures are profile-query's.
  const queried = JSON.parse(execFileSync(cli, ["profile-query", lastProfile, "--group-by", "operation", "--json"],
                                          { env: { ...process.env, STROVAN_LOG: "off" } })).groups;
  const byName = Object.fromEntries(ops.map((r) => [r[0], r]));
  assert.equal(queried.length, ops.length);
  for (const g of queried) {
    const r = byName[g.name];
    const number = (text) => Number(text.replace(/ /g, ""));
    assert.deepEqual([1, 2, 3, 4, 5, 9, 10, 11].map((c) => number(r[c])),
                     [g.sampleCount, g.tileCount, g.phaseCount, g.phaseCycles, g.workCycles, g.p50Cycles, g.p95Cycles,
                      g.maximumCycles], g.name);
    assert.equal(r[7], g.averageActiveTiles.toFixed(2), g.name);
  }
  assert.deepEqual((await table("kernel")).map((r) => r[0]), ["MatMul_f32", "Gelu_f32"]);
  assert.deepEqual((await table("phase")).map((r) => [r[0], r[5]]),
                   [["phase 1 epoch 0", "1 220"], ["phase 4 epoch 0", "376"], ["phase 2 epoch 0", "200"], ["phase 3 epoch 0", "24"]]);
  await page.locator("table[data-table=operation] th[data-sort=name]").click();
  assert.deepEqual((await table("operation")).map((r) => r[0]),
                   ["encoder/exchange", "encoder/gelu <b>&", "encoder/qk_matmul", "sync", "wait"]);
  // Zooming in narrows the figures to the samples in view.
  await page.locator("h1").click();
  await page.evaluate(() => { document.getElementById("zoom-in").click(); });
  for (let i = 0; i < 6; i++) await page.locator("#zoom-in").click();
  await page.waitForTimeout(300);
  assert.ok((await table("operation")).length < 5);
  await page.keyboard.press("0");
  // Tiles by busy (not idle) time, most first; then by tile number.
  await page.locator("#tile-summary summary").click();
  await page.waitForSelector("table[data-table=tile]");
  await page.waitForTimeout(300);
  assert.deepEqual((await table("tile")).map((r) => [r[0], r[1]]), [["tile 1", "502"], ["tile 0", "472"], ["tile 64", "470"]]);
  await page.locator("table[data-table=tile] th[data-sort=tile]").click();
  assert.deepEqual((await table("tile")).map((r) => r[0]), ["tile 0", "tile 1", "tile 64"]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("range summary figures equal profile-query's over a larger profile", async () => {
  // Four tiles, steps in several phases and epochs, overlapping and
  // touching intervals, durations with ties.
  const tiles = [];
  for (let t = 0; t < 4; t++) {
    const samples = [];
    let at = 100 * t;
    for (let i = 0; i < 90; i++) {
      const duration = (i * 7 + t * 3) % 23;
      const op = ["a", "b", "c", "d", "e"][(i + t) % 5];
      samples.push([at, at + duration, { phase: (i >> 2) % 9, epoch: i >> 5, kind: ["compute", "exchange"][i % 2],
                                         operation: op, kernel: i % 3 ? "k" + (i % 4) : "" }]);
      at += i % 4 === 0 ? -Math.min(at, 5) : duration + (i % 3);
    }
    tiles.push([t * 10, samples]);
  }
  const page = await openReport(1330000000, tiles);
  await page.locator("#range-summary summary").click();
  await page.waitForSelector("table[data-table=phase]");
  const rows = (name) => page.evaluate((name) => Array.from(document.querySelectorAll(`table[data-table=${name}] tr`))
      .slice(1).map((tr) => Array.from(tr.children).map((td) => td.textContent)), name);
  const number = (text) => Number(text.replace(/ /g, ""));
  for (const [table, groupBy, nameOf] of [["operation", "operation", (g) => g.name],
                                           ["phase", "phase", (g) => `phase ${g.dimensions.phase} epoch ${g.dimensions.epoch}`]]) {
    const queried = JSON.parse(execFileSync(cli, ["profile-query", lastProfile, "--group-by", groupBy, "--limit", "0", "--json"],
                                            { env: { ...process.env, STROVAN_LOG: "off" } })).groups;
    const shown = Object.fromEntries((await rows(table)).map((r) => [r[0], r]));
    assert.deepEqual(Object.keys(shown).sort(), queried.map(nameOf).sort(), table);
    for (const g of queried) {
      const r = shown[nameOf(g)];
      assert.ok(r, nameOf(g));
      assert.deepEqual([1, 2, 3, 4, 5, 9, 10, 11].map((c) => number(r[c])),
                       [g.sampleCount, g.tileCount, g.phaseCount, g.phaseCycles, g.workCycles, g.p50Cycles, g.p95Cycles,
                        g.maximumCycles], nameOf(g));
      assert.equal(r[7], g.averageActiveTiles.toFixed(2), nameOf(g));
    }
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("search steps through matches in operations, kernels and metadata", async () => {
  const page = await openReport(1330000000, MAIN);
  await page.fill("#search", "layer: 0");
  await page.waitForFunction(() => document.getElementById("match-count").textContent === "4 matches");
  const steps = [];
  for (let i = 0; i < 5; i++) {
    await page.locator("#search").press("Enter");
    const m = (await state(page)).match;
    steps.push([m.tile, m.offset]);
  }
  assert.deepEqual(steps, [[0, 0], [1, 0], [64, 0], [0, 472], [0, 0]]);
  await page.locator("#match-prev").click();
  assert.deepEqual((await state(page)).match, { tile: 0, offset: 472 });
  // The match's details are shown.
  assert.equal(await page.locator("#slice td[data-field=operation]").textContent(), "encoder/gelu <b>&");
  // Kernel names match too; nothing matches gives no step.
  await page.fill("#search", "gelu_F32");
  await page.waitForFunction(() => document.getElementById("match-count").textContent === "1 match");
  await page.fill("#search", "no such thing");
  await page.waitForFunction(() => document.getElementById("match-count").textContent === "0 matches");
  await page.locator("#match-next").click();
  assert.equal((await state(page)).match, null);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the view is kept in the address and a link reopens it", async () => {
  let page = await openReport(1330000000, MAIN);
  await page.locator("h1").click();
  await page.keyboard.press("+");
  await page.selectOption("#kind", "compute");
  await page.selectOption("#colour", "kernel");
  const p = await timelinePoint(page, 300, 0);
  await page.mouse.click(p.x, p.y);
  const s = await state(page);
  await page.waitForFunction(() => location.hash.includes("colour=kernel") && location.hash.includes("at="));
  const url = page.url();
  await page.close();
  page = await openPage(url);
  const t = await state(page);
  assert.deepEqual(t.view, s.view);
  assert.equal(t.selected, s.selected);
  assert.equal(t.kind, "compute");
  assert.equal(t.colour, "kernel");
  assert.equal(await page.inputValue("#kind"), "compute");
  await page.close();
});

// Headless Chromium for the report tests: a fresh profile folder in a
// temporary work folder, opened before the tests and removed after them.
// Chromium comes from Debian (CHROMIUM, default /usr/bin/chromium); the flags
// keep it off the network this machine does not have.

import { before, after } from "node:test";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

// Returns { work, context: () => the browser context } for a test file.
export function useChromium(prefix) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  let context;
  before(async () => {
    context = await chromium.launchPersistentContext(join(work, "user-data"), {
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      headless: true,
      viewport: { width: 1280, height: 900 },
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    });
  });
  after(async () => {
    await context?.close();
    rmSync(work, { recursive: true, force: true });
  });
  return { work, context: () => context };
}

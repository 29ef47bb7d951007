// Opens mse.html for each case in Debian's headless Chromium and writes the
// outcomes as JSON.
//
// usage: node mse_probe.mjs BASE_URL OUT.json CASES.json
// CASES.json: [{"name", "src", "type", "mode"}]; a case with "startFile"
// waits until that file exists before it opens (the muxer has begun).
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';

const [baseUrl, outPath, casesPath] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(casesPath, 'utf8'));

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* next */ }
  }
  throw new Error('chromium is not on PATH');
}

const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const browser = await chromium.launch({
  executablePath: findChromium(),
  headless: true,
  // The sandbox cannot start as root; elsewhere it stays on.
  chromiumSandbox: !asRoot,
  args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--autoplay-policy=no-user-gesture-required'],
});
const results = {};
try {
  for (const c of cases) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const logs = [];
    page.on('console', (m) => { if (m.type() === 'error') logs.push(m.text()); });
    page.on('pageerror', (e) => logs.push(String(e)));
    try {
      if (c.startFile) {
        const t0 = Date.now();
        while (!existsSync(c.startFile) && Date.now() - t0 < 30000) await new Promise((r) => setTimeout(r, 10));
      }
      const url = `${baseUrl}/mse.html?src=${encodeURIComponent(c.src)}&type=${encodeURIComponent(c.type)}` +
                  `&mode=${c.mode}`;
      await page.goto(url);
      await page.waitForFunction(() => window.outcome, null, { timeout: 90000, polling: 100 });
      results[c.name] = { ...(await page.evaluate(() => window.outcome)), logs };
    } catch (e) {
      results[c.name] = { how: 'driver', errors: [String(e).split('\n')[0]], logs };
    } finally {
      await context.close();
    }
  }
  writeFileSync(outPath, JSON.stringify(results, null, 1));
} finally {
  await browser.close();
}

// Opens mse.html for each case in Debian's headless Chromium and writes the
// outcomes as JSON.
//
// usage: node mse_probe.mjs BASE_URL OUT.json CASES.json
// CASES.json: [{"name", "src", "type", "mode"}]; a case with "startFile"
// waits until that file exists before it opens (the muxer has begun).
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { launchChromium } from './headless_chromium.mjs';

const [baseUrl, outPath, casesPath] = process.argv.slice(2);
const cases = JSON.parse(readFileSync(casesPath, 'utf8'));

const browser = await launchChromium();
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

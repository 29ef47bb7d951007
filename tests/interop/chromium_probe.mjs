// Plays each MP4 of a list in Debian's headless Chromium and writes one JSON
// record per file: duration, picture size, decoded and dropped frames, every
// frame requestVideoFrameCallback reported, the media error if any.
//
// usage: node chromium_probe.mjs BASE_URL OUT.json PAGES FILE...
// ORVEX_PLAYBACK_RATE (default 1) sets the playback rate of every page.
import { writeFileSync } from 'node:fs';
import { launchChromium } from './headless_chromium.mjs';

const [baseUrl, outPath, pages, ...files] = process.argv.slice(2);

const browser = await launchChromium();

const results = {};
async function probe(file) {
  // A context (a window) of its own per page: pages sharing one window are
  // in the background but one, and get few video frame callbacks.
  const context = await browser.newContext();
  const page = await context.newPage();
  const logs = [];
  page.on('console', (m) => { if (m.type() === 'error') logs.push(m.text()); });
  page.on('pageerror', (e) => logs.push(String(e)));
  try {
    const rate = encodeURIComponent(process.env.ORVEX_PLAYBACK_RATE || '1');
    const url = `${baseUrl}/player.html?src=${encodeURIComponent('media/' + file)}&rate=${rate}`;
    await page.goto(url);
    await page.waitForFunction(() => window.outcome, null, { timeout: 30000, polling: 100 });
    results[file] = { ...(await page.evaluate(() => window.outcome)), logs };
  } catch (e) {
    const partial = await page.evaluate(() => ({
      stuck: true,
      readyState: document.getElementById('v').readyState,
      currentTime: document.getElementById('v').currentTime,
      duration: document.getElementById('v').duration,
    })).catch(() => ({}));
    results[file] = { ...partial, how: 'timeout', driverError: String(e).split('\n')[0], logs };
  } finally {
    await context.close();
  }
}

// PAGES files at a time: playback runs in real time.
const queue = [...files];
async function worker() {
  while (queue.length) await probe(queue.shift());
}
try {
  await Promise.all(Array.from({ length: Math.max(1, Number(pages)) }, worker));
  writeFileSync(outPath, JSON.stringify(results, null, 1));
} finally {
  await browser.close();
}

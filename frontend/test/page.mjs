// The page's tests in Debian's chromium: the browser, and the helpers every
// browser test file drives a page with. Each file starts its own backends, so
// that the files can run side by side.
import { existsSync } from 'node:fs';
import { Backend, quorbellePath } from './backend.mjs';

const chromiumPath = process.env.QB_CHROMIUM || '/usr/bin/chromium';

// The browser, or the end of the test file (exit 77: skipped) where it or the
// backend is missing.
export async function launchBrowser() {
  if (!existsSync(chromiumPath) || !quorbellePath) {
    console.log(`skipped: needs chromium at ${chromiumPath} and QB_QUORBELLE`);
    process.exit(77);
  }
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
}

// The browser and the file's own backend, started before its first test.
export async function startPageWorld() {
  const browser = await launchBrowser();
  const backend = new Backend('main');
  await backend.start();
  return { browser, backend };
}

// Closes the browser and stops every backend of the file (those never started are undefined).
export async function stopPageWorld(browser, ...backends) {
  await browser?.close();
  for (const b of backends) await b?.stop();
}

// A page of a fresh context on backend `of`, with every command it sends
// recorded in order. Unless a test goes through the first run itself, the phrase
// counts as saved, so no welcome screen covers the page.
// Local mode settled on by an earlier test is the node's choice and would keep
// the connection overlay away: the page starts without it unless the test keeps it.
export async function openPageOn(browser, of, { clock = false, firstRun = false, keepLocalMode = false } = {}) {
  if (!firstRun && (await of.has('acknowledge_seed_phrase'))) await of.invoke('acknowledge_seed_phrase');
  if (!keepLocalMode) await of.invoke('set_config_value', { key: 'ui:local_mode', value: 'false' }).catch(() => {});
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const calls = [];
  const listens = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => {
    const m = new URL(r.url()).pathname.match(/^\/invoke\/(.+)$/);
    if (m) calls.push({ cmd: m[1], args: r.postData() ? JSON.parse(r.postData()) : {} });
  });
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    try {
      const msg = JSON.parse(f.payload);
      if (msg.listen) listens.push(msg.listen);
    } catch {}
  }));
  if (clock) await page.clock.install();
  await page.goto(of.url);
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true', null, { timeout: 30_000 });
  return { context, page, calls, listens, errors };
}

export const names = (calls) => calls.map((c) => c.cmd);

// Stops the page's clock a little ahead of its present: the page's time runs on
// while the test reads it, and a pause cannot go back.
export const pauseSoon = async (page) => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 250);

// A round trip through the page's bridge: the requests it started before have
// been seen by then.
export const settle = (page) => page.evaluate(() => window.__quorbelle.invoke('get_app_version').catch(() => null));

// The connection overlay covers the main view in a namespace without a network:
// local mode lets the views behind show. Once chosen it is the node's choice, so
// a page reloaded afterwards starts without the overlay.
export async function pastOverlay(page) {
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  if ((await page.locator('.connection-overlay').count()) === 0) return;
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('button', { name: 'Entendido, continuar' }).click();
  await page.locator('.connection-overlay').waitFor({ state: 'detached' });
}

export async function openInSidebar(page, name) {
  await page.locator('.group-item', { hasText: name }).click();
  await page.locator('.chat-view h2').filter({ hasText: name }).waitFor();
}

export const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Presses the mouse on a control for `ms` of page time, then lets go.
export async function holdOn(page, locator, ms) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(ms);
  await page.mouse.up();
}

// Chat paging benchmark: a group of 10,000 messages in a real backend, the page
// in Debian's chromium. Prints the time from opening the group to the first
// painted page, and the time of each of 20 older pages from the scroll to their
// paint, beside the bare command round trips the page makes for them, and the
// longest main-thread task while paging (Performance API long tasks).
// Run inside a network namespace of its own:
//   QB_QUORBELLE=build/test/desktop/quorbelle scripts/in_netns.sh node frontend/bench/chat_paging.mjs
import { existsSync } from 'node:fs';
import { Backend, quorbellePath } from '../test/backend.mjs';

const chromiumPath = process.env.QB_CHROMIUM || '/usr/bin/chromium';
const MESSAGES = Number(process.env.QB_BENCH_MESSAGES || 10_000);
const PAGES = 20;
const OPENINGS = 5;
if (!existsSync(chromiumPath) || !quorbellePath) {
  console.log(`needs chromium at ${chromiumPath} and QB_QUORBELLE`);
  process.exit(77);
}
const { chromium } = await import('playwright-core');

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (x) => `${x.toFixed(1)} ms`;

const backend = new Backend('bench');
let browser;
try {
  await backend.start();
  await backend.invoke('acknowledge_seed_phrase').catch(() => {});
  const big = await backend.invoke('create_new_group', { name: 'Diez mil', description: '', tags: [] });
  const other = await backend.invoke('create_new_group', { name: 'Vacio', description: '', tags: [] });
  const fillStart = Date.now();
  let next = 0;
  const worker = async () => {
    while (next < MESSAGES) {
      const i = next++;
      await backend.invoke('send_message', { groupId: big.id, text: `mensaje ${i} con algo de texto para que ocupe una linea` });
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
  console.log(`filled ${MESSAGES} messages in ${((Date.now() - fillStart) / 1000).toFixed(1)} s`);

  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(backend.url);
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true', null, { timeout: 30_000 });
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('button', { name: 'Entendido, continuar' }).click();
  await page.locator('.connection-overlay').waitFor({ state: 'detached' });
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: false });
  });

  // Opening: a click on the group in the sidebar until the frame after the first
  // page is in the list (the paint of that frame has happened by the timer).
  const open = (name) => page.evaluate((groupName) => new Promise((resolve) => {
    const item = [...document.querySelectorAll('.group-item')].find((b) => b.querySelector('.group-name')?.textContent === groupName);
    const t0 = performance.now();
    item.click();
    const check = () => {
      const list = document.getElementById('messages-container');
      const n = list ? list.getElementsByClassName('message').length : 0;
      if (performance.now() - t0 > 30_000) {
        resolve(`${groupName} did not open within 30 s`);
        return;
      }
      if (n >= 50 || (groupName === 'Vacio' && list)) {
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
        return;
      }
      requestAnimationFrame(check);
    };
    check();
  }), name);
  const openings = [];
  for (let i = 0; i < OPENINGS; i++) {
    for (const name of ['Vacio', 'Diez mil']) {
      const took = await open(name);
      if (typeof took !== 'number') throw new Error(took);
      if (name !== 'Vacio') openings.push(took);
    }
  }
  // The bare commands the opening waits for, from the same page.
  const bare = await page.evaluate(async (groupId) => {
    const t0 = performance.now();
    await window.__quorbelle.invoke('switch_group', { groupId });
    await window.__quorbelle.invoke('get_messages', { groupId, limit: 50 });
    await window.__quorbelle.invoke('list_groups', {});
    return performance.now() - t0;
  }, big.id);

  // Paging: scroll to the top, until the frame after the page before is in.
  await page.waitForFunction(() => {
    const el = document.getElementById('messages-container');
    return el && el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
  });
  // QB_BENCH_PROFILE: the functions that took the most time of the paging.
  const cdp = process.env.QB_BENCH_PROFILE ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
  }
  const pagingStart = await page.evaluate(() => performance.now());
  const pages = [];
  for (let i = 0; i < PAGES; i++) {
    const took = await page.evaluate(() => new Promise((resolve) => {
      const list = document.getElementById('messages-container');
      const before = list.getElementsByClassName('message').length;
      const t0 = performance.now();
      list.scrollTop = 0;
      const check = () => {
        // The whole page is in once its loading line has gone.
        if (list.getElementsByClassName('message').length > before && !list.querySelector('.loading-older')) {
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
          return;
        }
        if (performance.now() - t0 > 30_000) {
          resolve(`no older page after 30 s (scrollTop ${list.scrollTop}, ${before} messages)`);
          return;
        }
        requestAnimationFrame(check);
      };
      check();
    }));
    if (typeof took !== 'number') throw new Error(`page ${i + 1}: ${took}`);
    pages.push(took);
  }
  const pagingEnd = await page.evaluate(() => performance.now());
  if (cdp) {
    const { profile } = await cdp.send('Profiler.stop');
    const self = new Map();
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const dt = profile.timeDeltas;
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame;
      const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
    });
    console.log([...self].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `${v.toFixed(0)} ms ${k}`).join('\n'));
  }
  const bareBefore = await page.evaluate(async (groupId) => {
    const first = (await window.__quorbelle.invoke('get_messages', { groupId, limit: 50 }))[0];
    const t0 = performance.now();
    await window.__quorbelle.invoke('get_messages_before', { groupId, beforeTimestamp: first.timestamp, beforeId: first.id, limit: 50 });
    return performance.now() - t0;
  }, big.id);
  const loaded = await page.locator('#messages-container .message').count();
  const tasks = (await page.evaluate(() => window.__longTasks)).filter((t) => t.start >= pagingStart && t.start <= pagingEnd);
  const longest = tasks.reduce((m, t) => Math.max(m, t.duration), 0);

  const first = median(openings);
  console.log(`first page of ${MESSAGES} messages: median ${ms(first)} of ${OPENINGS} openings `
    + `(min ${ms(Math.min(...openings))}, max ${ms(Math.max(...openings))}); goal 150 ms: ${(first / 150).toFixed(2)} of it`);
  console.log(`  the commands it waits for, bare from the page: ${ms(bare)}; opening / bare = ${(first / bare).toFixed(2)}`);
  console.log(`${PAGES} older pages (${loaded} messages loaded): median ${ms(median(pages))}, max ${ms(Math.max(...pages))} `
    + `per page; bare get_messages_before ${ms(bareBefore)}; page / bare = ${(median(pages) / bareBefore).toFixed(2)}`);
  if (process.env.QB_BENCH_VERBOSE) console.log('pages:', pages.map((x) => x.toFixed(0)).join(' '), 'tasks:', tasks.map((t) => t.duration.toFixed(0)).join(' '));
  console.log(`long tasks while paging: ${tasks.length}, longest ${ms(longest)}; goal none over 50 ms: ${(longest / 50).toFixed(2)} of it`);
  await context.close();
} finally {
  await browser?.close();
  await backend.stop();
}

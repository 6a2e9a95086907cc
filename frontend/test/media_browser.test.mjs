// The media views in Debian's chromium against two real backends on this
// namespace's loopback: the poster and the viewer, one group between them,
// videos made by ffmpeg here (H.264 and AAC). One world for the whole file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Backend, meshReady, quorbellePath, startPeerOf } from './backend.mjs';
import { formatBytes } from '../src/lib/format.js';
import { holdOn } from './page.mjs';

const chromiumPath = process.env.QB_CHROMIUM || '/usr/bin/chromium';
let haveFfmpeg = true;
try {
  execFileSync('ffmpeg', ['-version'], { stdio: 'ignore' });
} catch {
  haveFfmpeg = false;
}
if (!existsSync(chromiumPath) || !quorbellePath || !haveFfmpeg) {
  console.log(`skipped: needs chromium at ${chromiumPath}, ffmpeg and QB_QUORBELLE`);
  process.exit(77);
}
const { chromium } = await import('playwright-core');

const TWO_MIB = 2_097_152;
let poster;
let viewer;
let browser;
let files;
let groupId;

// A clip of `seconds` with a keyframe every 2 s and noise, so that its size is
// set by the bit rate (8 Mbit/s: about 1 MB per second), whatever ffmpeg's
// encoder makes of the picture.
function makeClip(name, seconds, seed, rate = '8M') {
  const path = join(files, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=24:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=${300 + seed * 50}:duration=${seconds}`,
    '-vf', `noise=alls=60:allf=t,drawtext=text='${seed}':fontsize=64:x=20:y=20`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '48', '-keyint_min', '48', '-sc_threshold', '0',
    '-b:v', rate, '-maxrate', rate, '-bufsize', '4M', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '96k', '-movflags', '+faststart', path]);
  return path;
}

async function waitFor(what, fn, ms = 60_000) {
  const limit = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > limit) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

async function within(what, promise, ms) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms)));
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Posts a file from the poster and waits until the viewer has its message.
async function post(path, mime = 'video/mp4') {
  const record = await poster.invoke('send_media_file', { groupId, filePath: path, mimeType: mime, batchTs: null });
  await waitFor('the message on the viewer', async () => (await viewer.invoke('get_messages', { groupId, limit: 50 }))
    .some((m) => m.id === record.id));
  return record;
}

before(async () => {
  files = mkdtempSync(join(tmpdir(), 'qb-media-page-'));
  // The poster in a network of its own: the rate-limited test holds the link between the two.
  poster = new Backend('poster', { ownNetwork: true });
  await poster.start();
  viewer = await startPeerOf(poster, 'viewer');
  for (const b of [poster, viewer]) await b.invoke('acknowledge_seed_phrase');
  await poster.invoke('set_display_name', { name: 'Ana' });
  const group = await poster.invoke('create_new_group', { name: 'Paseos', description: '', tags: [] });
  groupId = group.id;
  await viewer.invoke('join_group', { groupId });
  await meshReady(poster, viewer, groupId);
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'] });
});

after(async () => {
  await onePage?.context.close();
  await browser?.close();
  await viewer?.stop();
  await poster?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

// The window's own events (its file drags: "drag-over", "drag-leave",
// "drag-drop") reach the page through the same event hub and socket as the
// backend's. A browser has no window to drag files onto, so the test puts those
// frames on the page's real event socket, passed through to the backend, for the
// subscriptions the page made there; everything else flows unchanged.
async function shellEvents(context) {
  const subscribed = new Map(); // event name -> subscription ids
  const asked = new Map(); // seq -> event name
  let pageSide = null;
  await context.routeWebSocket(/\/events$/, (ws) => {
    const server = ws.connectToServer();
    pageSide = ws;
    ws.onMessage((m) => {
      try {
        const msg = JSON.parse(m);
        if (msg.listen) asked.set(msg.seq, msg.listen);
        if (msg.unlisten) subscribed.get(msg.unlisten)?.delete(msg.id);
      } catch {}
      server.send(m);
    });
    server.onMessage((m) => {
      try {
        const msg = JSON.parse(m);
        if (msg.listening !== undefined && asked.has(msg.seq)) {
          const name = asked.get(msg.seq);
          if (!subscribed.has(name)) subscribed.set(name, new Set());
          subscribed.get(name).add(msg.listening);
        }
      } catch {}
      ws.send(m);
    });
  });
  return {
    count: (name) => subscribed.get(name)?.size ?? 0,
    emit(name, payload) {
      const ids = [...(subscribed.get(name) ?? [])];
      for (const id of ids) pageSide.send(JSON.stringify({ event: name, id, payload }));
      return ids.length;
    },
  };
}

// Per page, the console lines of its player ("[HLS..."), each with its time.
const hlsConsole = new WeakMap();

// The viewer's page with every command, media-server request and event it gets
// recorded; past the connection overlay, the group open.
async function viewerPage({ clock = false, init = null, beforeOpen = null, shell = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (init) await context.addInitScript(init);
  const window = shell ? await shellEvents(context) : null;
  const page = await context.newPage();
  const calls = [];
  const media = [];
  const events = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const hlsLines = [];
  hlsConsole.set(page, hlsLines);
  page.on('console', (m) => {
    const text = m.text();
    if (text.startsWith('[HLS')) hlsLines.push(`${new Date().toISOString().slice(11, 23)} ${text}`);
  });
  page.on('request', (r) => {
    const u = new URL(r.url());
    const m = u.pathname.match(/^\/invoke\/(.+)$/);
    if (m) calls.push({ cmd: m[1], args: r.postData() ? JSON.parse(r.postData()) : {}, at: Date.now() });
    else if (u.hostname === 'localhost') media.push(u.pathname + u.search);
  });
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    try {
      const msg = JSON.parse(f.payload);
      if (msg.event) events.push({ event: msg.event, payload: msg.payload, at: Date.now() });
    } catch {}
  }));
  if (clock) await page.clock.install();
  await page.goto(viewer.url);
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true', null, { timeout: 30_000 });
  // Local mode chosen by an earlier page is the node's choice: no overlay then.
  if ((await page.locator('.connection-overlay').count()) > 0) {
    await page.getByTitle('Usar en modo local').click();
    await page.getByRole('button', { name: 'Entendido, continuar' }).click();
  }
  if (beforeOpen) await beforeOpen(page);
  await page.locator('.group-item', { hasText: 'Paseos' }).click();
  await page.locator('.chat-view h2').filter({ hasText: 'Paseos' }).waitFor();
  return { context, page, calls, media, events, errors, window };
}

const callsOf = (calls, cmd) => calls.filter((c) => c.cmd === cmd);

// Stops the page clock a moment ahead of the page's now. On a loaded machine
// that moment can be past before the clock is told; then a later one.
async function standStill(page) {
  for (let ahead = 250; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (!/past/.test(String(e.message)) || ahead >= 8000) throw e;
    }
  }
}

// Waits for the lightbox's video to satisfy `test` (run in the page with the
// element and `arg`); a timeout names the element's state, its buffered ranges
// and the player's console lines, so that it says where playback stalled.
async function videoState(page, what, test, arg = null, ms = 60_000) {
  try {
    await page.waitForFunction(test, arg, { timeout: ms });
  } catch (e) {
    const state = await page.evaluate(() => {
      const v = document.querySelector('.lightbox video');
      if (!v) return null;
      const buffered = [];
      for (let i = 0; i < v.buffered.length; i++) buffered.push([+v.buffered.start(i).toFixed(2), +v.buffered.end(i).toFixed(2)]);
      return { src: v.currentSrc, t: v.currentTime, d: v.duration, paused: v.paused, seeking: v.seeking, ready: v.readyState,
        net: v.networkState, error: v.error?.message ?? v.error?.code ?? null, buffered };
    }).catch((err) => `no state: ${err.message}`);
    const served = viewer.log().split('\n').filter((l) => l.includes('[MEDIA-SERVER]')).slice(-8).join('\n');
    const hls = (hlsConsole.get(page) ?? []).slice(-40).join('\n');
    throw new Error(`${what}: ${e.message} ${JSON.stringify(state)}\n${served}\npage console:\n${hls}`);
  }
}
let hlsVideo = null;

test('a posted video streams on the other page through hls.js: prefetched start, the first segments, a seek far ahead', async () => {
  // Longer than hls.js's 30 s buffer and the three segments asked for ahead, so
  // that the end is asked for only after a seek.
  const path = makeClip('paseo.mp4', 64, 1, '3M');
  hlsVideo = await post(path);
  const cid = hlsVideo.media_cid;
  assert.ok(hlsVideo.hls_manifest && hlsVideo.hls_init_cid && hlsVideo.hls_segment_cids.length >= 6,
    'the poster made an HLS package');
  const segs = hlsVideo.hls_segment_cids;

  const { context, page, calls, media, errors } = await viewerPage();
  const tile = page.locator(`.media-container[data-cid="${cid}"] .media-video-wrap`);
  await tile.waitFor();
  // In view, the tile's prefetch asks for the init segment and the first three,
  // and the arrivals make the item ready.
  await page.locator(`.media-container[data-cid="${cid}"] .media-video-wrap.media-ready-ring`).waitFor({ timeout: 60_000 });
  const prefetched = callsOf(calls, 'fetch_hls_segment').map((c) => c.args);
  assert.deepEqual(prefetched.slice(0, 4), [hlsVideo.hls_init_cid, ...segs.slice(0, 3)]
    .map((c) => ({ cid: c, author: hlsVideo.sender_peer_id })));
  assert.equal(await tile.getAttribute('title'), 'Lista — se abrirá al instante');
  assert.equal(await page.locator(`.media-container[data-cid="${cid}"] .media-video-play.play-ready`).count(), 1);
  // Its start is here and its sender online: it plays, so no chip says "No disponible".
  const chips = page.locator(`.media-container[data-cid="${cid}"] .source-label`);
  await waitFor('the media sources', async () => (await chips.filter({ hasText: '…' }).count()) === 0, 10_000);
  assert.equal(await chips.filter({ hasText: 'No disponible' }).count(), 0);

  const before = calls.length;
  await tile.click();
  const video = page.locator('.lightbox video.lightbox-video');
  await video.waitFor();
  // Playing, through hls.js from the local media server.
  await videoState(page, 'playing', () => {
    const v = document.querySelector('.lightbox video');
    return !!v && !v.paused && v.currentTime > 0.5;
  });
  const opened = calls.slice(before);
  assert.equal(callsOf(opened, 'fetch_media_on_demand').length, 0, 'a video that streams is not fetched whole');
  const hlsPaths = media.filter((p) => p.startsWith(`/hls/${cid}/`));
  assert.ok(hlsPaths.includes(`/hls/${cid}/playlist.m3u8`), hlsPaths.join('\n'));
  assert.ok(hlsPaths.includes(`/hls/${cid}/init_${hlsVideo.hls_init_cid}.mp4`));
  for (const s of segs.slice(0, 3)) assert.ok(hlsPaths.includes(`/hls/${cid}/seg_${s}.m4s`), `segment ${s}`);
  assert.ok(!media.some((p) => p.startsWith(`/hls/${cid}/`) && p.includes('?v=')), 'the playlist never carries a breaker');
  // The start the prefetch brought is here: the player does not ask the swarm for it again.
  const asked = callsOf(opened, 'fetch_hls_segment').map((c) => c.args.cid);
  for (const c of [hlsVideo.hls_init_cid, ...segs.slice(0, 3)]) assert.ok(!asked.includes(c), c);

  // A seek far ahead: the segments from there on are asked for, and playback goes on from there.
  const duration = await video.evaluate((v) => v.duration);
  const target = duration - 6;
  const mark = calls.length;
  await video.evaluate((v, t) => (v.currentTime = t), target);
  await videoState(page, 'playing after the seek', (t) => {
    const v = document.querySelector('.lightbox video');
    return !!v && !v.paused && !v.seeking && v.currentTime > t + 0.5;
  }, target);
  const pos = Math.floor(target / (duration / segs.length));
  const afterSeek = callsOf(calls.slice(mark), 'fetch_hls_segment').map((c) => c.args.cid);
  assert.ok(afterSeek.includes(segs[pos]), `segment ${pos} asked for after the seek`);
  assert.ok(media.includes(`/hls/${cid}/seg_${segs[pos]}.m4s`));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a video that does not stream plays from the partial file after 2 MiB; the breaker; a seek sends its byte offset', async () => {
  const path = makeClip('largo.mp4', 60, 2);
  const size = statSync(path).size;
  const record = await post(path);
  const cid = record.media_cid;
  // The page clock stands still while the chat shows the tile, so no prefetch
  // makes the item ready before it is opened.
  const { context, page, calls, media, events, errors } = await viewerPage({
    clock: true,
    beforeOpen: standStill,
  });
  const tile = page.locator(`.media-container[data-cid="${cid}"] .media-video-wrap`);
  await tile.waitFor();
  // Every line the placeholder shows, however briefly.
  await page.evaluate(() => {
    window.__placeholder = [];
    new MutationObserver(() => {
      const el = document.querySelector('.lightbox-video-placeholder');
      const text = el?.textContent?.trim();
      if (text && window.__placeholder.at(-1) !== text) window.__placeholder.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await tile.click();
  await waitFor('the on-demand fetch', () => callsOf(calls, 'fetch_media_on_demand').length > 0, 10_000);
  assert.deepEqual(callsOf(calls, 'fetch_media_on_demand').map((c) => c.args), [{ cid, groupId, author: record.sender_peer_id }]);

  const video = page.locator('.lightbox video.lightbox-video');
  await video.waitFor({ timeout: 60_000 });
  const lines = await page.evaluate(() => window.__placeholder);
  assert.ok(lines.length > 0, 'the placeholder showed before the video');
  for (const l of lines) assert.match(l, /^(Buscando peers\.\.\.|Recibiendo datos\.\.\.|Descargando: \d+%)$/);
  // Read while the page clock stands, before any reload after an error could raise it again.
  const src = await video.getAttribute('src');
  await page.clock.resume();
  // The placeholder gave way only once 2 MiB had arrived.
  const progress = events.filter((e) => e.event === 'media-progress' && e.payload?.cid === cid);
  assert.ok(progress.length > 0, 'progress was reported');
  const firstShown = events.find((e) => e.event === 'media-progress' && e.payload?.cid === cid && e.payload.bytes_received >= TWO_MIB);
  assert.ok(firstShown, 'a report at or over 2 MiB came before the video showed');
  // Opening raised the breaker once, crossing 2 MiB once more.
  assert.match(src, new RegExp(`^http://localhost:\\d+/media/${cid}\\?v=2$`));
  assert.ok(!media.some((p) => p.startsWith(`/hls/${cid}/`)), 'no HLS for a video chosen to play whole');

  // Scrub mode: a click on its track seeks the element and the download.
  await page.locator('.video-mode-btn').click();
  assert.equal(await page.locator('.video-mode-btn').textContent(), '🤚 Scrub');
  assert.equal(await page.evaluate(() => localStorage.getItem('video-mode')), 'scrub');
  await videoState(page, 'metadata', () => document.querySelector('.lightbox video')?.duration > 0);
  const box = await page.locator('.video-progress-track').boundingBox();
  const mark = calls.length;
  await page.mouse.click(box.x + box.width * 0.9, box.y + box.height / 2);
  const done = events.some((e) => e.event === 'media-ready' && e.payload === cid);
  const seeks = callsOf(calls.slice(mark), 'seek_media_download');
  if (!done) {
    await waitFor('the seek command', () => callsOf(calls.slice(mark), 'seek_media_download').length > 0, 10_000);
    const { args } = callsOf(calls.slice(mark), 'seek_media_download')[0];
    assert.equal(args.cid, cid);
    assert.ok(Math.abs(args.byteOffset - 0.9 * size) < size * 0.01, `${args.byteOffset} of ${size}`);
    await viewer.waitLog(new RegExp(`seek_media_download: cid=${cid.slice(0, 8)}\\S* byte_offset=${args.byteOffset} \\(accepted`));
  } else {
    assert.equal(seeks.length, 0, 'a finished download is not sought');
  }
  const duration = await video.evaluate((v) => v.duration);
  await videoState(page, 'playing from the seek', (t) => {
    const v = document.querySelector('.lightbox video');
    return !!v && !v.seeking && v.currentTime >= t;
  }, duration * 0.9 - 0.5);
  assert.deepEqual(errors, []);
  await context.close();
});

// The link between the two nodes held to 50 Mbit/s (the veth pair into the
// poster's namespace, shaped by tc both ways), and a video of the poster's
// clicked before any of it is here: the first frame, a seek while the file still
// arrives, and a seek once it is whole, each timed; every share the player shows
// while it waits is the one the backend last reported.
test('on a 50 Mbit/s link a peer\'s video starts and seeks within seconds, and its wait shows the share received', async () => {
  const path = makeClip('cuesta.mp4', 30, 3);
  const record = await post(path);
  const cid = record.media_cid;
  poster.shapeLink('50mbit');
  let context;
  try {
    const opened = await viewerPage({ clock: true, beforeOpen: standStill });
    context = opened.context;
    const { page, errors } = opened;
    const tile = page.locator(`.media-container[data-cid="${cid}"] .media-video-wrap`);
    await tile.waitFor();
    await page.evaluate(async (c) => {
      window.__reports = [];
      window.__shares = [];
      window.__whole = false;
      await window.__quorbelle.listen('media-progress', (e) => {
        if (e.payload?.cid === c) window.__reports.push([Date.now(), Number(e.payload.bytes_received), Number(e.payload.total_size)]);
      });
      await window.__quorbelle.listen('media-ready', (e) => e.payload === c && (window.__whole = true));
      window.__steps = {};
      new MutationObserver(() => {
        const v = document.querySelector('.lightbox video');
        if (v && !window.__steps.element) {
          window.__steps.element = Date.now();
          v.addEventListener('loadedmetadata', () => (window.__steps.metadata = Date.now()), { once: true });
          v.addEventListener('loadeddata', () => (window.__steps.frame = Date.now()), { once: true });
        }
        for (const el of document.querySelectorAll('.lightbox-video-placeholder, .lightbox-video-waiting')) {
          const m = /Descargando: (\d+)%/.exec(el.textContent);
          if (m) window.__shares.push([Date.now(), Number(m[1])]);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    }, cid);
    const clicked = Date.now();
    await tile.click();
    await page.clock.resume();
    const pageClicked = await page.evaluate(() => Date.now()) - (Date.now() - clicked);
    await videoState(page, 'the first frame', () => {
      const v = document.querySelector('.lightbox video');
      return !!v && v.readyState >= 2 && v.currentTime > 0;
    });
    const firstFrame = Date.now() - clicked;
    const video = page.locator('.lightbox video.lightbox-video');
    const duration = await video.evaluate((v) => v.duration);
    const arriving = !(await page.evaluate(() => window.__whole));

    const seekTo = async (f) => {
      const target = duration * f;
      const t0 = Date.now();
      await video.evaluate((v, t) => (v.currentTime = t), target);
      await videoState(page, `the frame at ${Math.round(f * 100)}%`, (t) => {
        const v = document.querySelector('.lightbox video');
        return !!v && !v.seeking && v.readyState >= 2 && v.currentTime >= t;
      }, target);
      return Date.now() - t0;
    };
    const seekArriving = await seekTo(0.7);
    await page.waitForFunction(() => window.__whole, null, { timeout: 120_000 });
    const seekWhole = await seekTo(0.2);
    console.log(`50 Mbit/s: first frame ${firstFrame} ms after the click; a seek to 70 % ${seekArriving} ms`
      + ` (${arriving ? 'while the file arrived' : 'the file was already whole'}); a seek in the whole file ${seekWhole} ms`
      + ' (goals 2,000, 2,000 and 500 ms)');
    assert.ok(arriving, 'the first frame came before the whole file');
    assert.ok(firstFrame < 10_000 && seekArriving < 10_000 && seekWhole < 5_000, `${firstFrame} ${seekArriving} ${seekWhole}`);

    // Each share shown is a reported one, never behind what was reported half a
    // second before it nor ahead of what came up to half a second after (the
    // page's subscription and the test's take each report as frames of their own).
    const { reports, shares } = await page.evaluate(() => ({ reports: window.__reports, shares: window.__shares }));
    assert.ok(reports.length > 0 && shares.length > 0, `${reports.length} reports, ${shares.length} shares shown`);
    const share = ([, got, total]) => (total > 0 ? Math.floor((100 * got) / total) : 0);
    for (const [at, shown] of shares) {
      const floor = Math.max(0, ...reports.filter(([t]) => t <= at - 500).map(share));
      const ceiling = Math.max(0, ...reports.filter(([t]) => t <= at + 500).map(share));
      assert.ok(shown >= floor && shown <= ceiling && reports.some((r) => share(r) === shown),
        `shown ${shown}% at ${at}; reported ${floor}% half a second before, ${ceiling}% up to half a second after`);
    }
    const steps = await page.evaluate(() => ({ ...window.__steps, report: window.__reports[0]?.[0],
      twoMiB: window.__reports.find(([, got]) => got >= 2 * 1024 * 1024)?.[0] }));
    console.log('from the click, ms: ' + ['report', 'twoMiB', 'element', 'metadata', 'frame']
      .map((k) => `${k} ${steps[k] ? steps[k] - pageClicked : '-'}`).join(', '));
    console.log(`shares shown: ${[...new Set(shares.map(([, p]) => p))].join(', ')} %; reports ${reports.length}`);
    assert.deepEqual(errors, []);
  } finally {
    poster.shapeLink(null);
    await context?.close();
  }
});

function makePicture(name, width, height, seed) {
  const path = join(files, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=1`,
    '-vf', `drawtext=text='${seed}':fontsize=48:x=10:y=10`, '-frames:v', '1', path]);
  return path;
}

const tileCids = (page) => page.locator('#gallery-masonry .gallery-item').evaluateAll((els) => els.map((e) => e.dataset.cid));

test('the gallery filters and sorts; the lightbox steps by keys without wrapping, zooms by wheel and closes on Escape', async () => {
  const small = await post(makePicture('pequena.png', 320, 200, 7), 'image/png');
  const big = await post(makePicture('grande.png', 1280, 800, 8), 'image/png');
  const { context, page, errors } = await viewerPage();
  await page.getByRole('button', { name: '📷 Galeria' }).click();
  await page.locator('#gallery-masonry').waitFor();
  const all = await viewer.invoke('get_group_media', { groupId });
  const distinct = [...new Set(all.map((m) => m.media_cid))];
  assert.equal(await page.locator('.gallery-count').textContent(), `${distinct.length}/${all.length} archivos`);
  assert.ok(distinct.includes(small.media_cid) && distinct.includes(big.media_cid));

  await page.getByRole('button', { name: 'Fotos', exact: true }).click();
  const pictures = all.filter((m) => m.media_type.startsWith('image/'));
  assert.deepEqual(new Set(await tileCids(page)), new Set(pictures.map((m) => m.media_cid)));
  await page.getByRole('button', { name: 'Videos', exact: true }).click();
  assert.ok((await tileCids(page)).every((c) => all.find((m) => m.media_cid === c).media_type.startsWith('video/')));
  await page.getByRole('button', { name: 'Todo', exact: true }).click();

  // Sort by size, largest first; a click outside the menu closes it and keeps the sort.
  await page.locator('.sort-trigger').click();
  await page.locator('.sort-cat-row', { hasText: 'Tamano' }).hover();
  await page.getByRole('button', { name: 'Mayor' }).click();
  assert.equal(await page.locator('.sort-dropdown').count(), 0);
  const bySize = distinct.map((c) => all.find((m) => m.media_cid === c)).sort((a, b) => b.media_size - a.media_size).map((m) => m.media_cid);
  assert.deepEqual(await tileCids(page), bySize);
  await page.locator('.sort-trigger').click();
  await page.locator('.sort-dropdown').waitFor();
  await page.locator('.gallery-count').click();
  assert.equal(await page.locator('.sort-dropdown').count(), 0);
  assert.deepEqual(await tileCids(page), bySize);

  // The two pictures: the lightbox over the displayed list.
  await page.getByRole('button', { name: 'Fotos', exact: true }).click();
  const shown = await tileCids(page);
  await page.locator(`#gallery-masonry .gallery-item[data-cid="${shown[0]}"]`).click();
  const info = page.locator('.lightbox-info');
  await info.filter({ hasText: ' · 1 / 2' }).waitFor();
  assert.equal(await page.locator('.lightbox-nav.prev').count(), 0);
  await page.keyboard.press('ArrowRight');
  await info.filter({ hasText: ' · 2 / 2' }).waitFor();
  assert.match(await page.locator('img.lightbox-media').getAttribute('src'), new RegExp(`/media/${shown[1]}`));
  await page.keyboard.press('ArrowRight');
  await info.filter({ hasText: ' · 2 / 2' }).waitFor();
  assert.equal(await page.locator('.lightbox-nav.next').count(), 0);
  await page.keyboard.press('ArrowLeft');
  await info.filter({ hasText: ' · 1 / 2' }).waitFor();
  // The wheel: up zooms in by 15 %, down out, never below 20 %.
  const img = page.locator('img.lightbox-media');
  const box = await img.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -100);
  await page.locator('.lightbox-reset-zoom', { hasText: '115%' }).waitFor();
  assert.match(await img.getAttribute('class'), /grabbable/);
  for (let i = 0; i < 8; i++) await page.mouse.wheel(0, 100);
  await page.locator('.lightbox-reset-zoom', { hasText: '20%' }).waitFor();
  await page.mouse.wheel(0, 100);
  await page.locator('.lightbox-reset-zoom', { hasText: '20%' }).waitFor();
  await page.locator('.lightbox-reset-zoom').click();
  assert.equal(await page.locator('.lightbox-reset-zoom').count(), 0);
  await page.keyboard.press('Escape');
  await page.locator('.lightbox').waitFor({ state: 'detached' });
  // The page under the lightbox is rendered again.
  assert.equal(await page.locator('.app-layout.lb-hidden').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the chat\'s selection: "Crear album" from a picture\'s menu, a second picture ticked, the album made from both and opened in the Media area', async () => {
  const one = await post(makePicture('elegida_1.png', 240, 160, 31), 'image/png');
  const two = await post(makePicture('elegida_2.png', 240, 160, 32), 'image/png');
  const { context, page, calls, errors } = await viewerPage();
  const item = (cid) => page.locator(`#messages-container .media-container[data-cid="${cid}"]`).first();
  await item(two.media_cid).waitFor();
  await item(one.media_cid).click({ button: 'right' });
  await page.getByRole('button', { name: /Crear album/ }).click();
  await page.locator('.select-toolbar').getByText('1 seleccionado', { exact: true }).waitFor();
  assert.match(await item(one.media_cid).getAttribute('class'), /media-selected/);
  // A click in selection mode ticks instead of opening the lightbox.
  await item(two.media_cid).click();
  await page.locator('.select-toolbar').getByText('2 seleccionados', { exact: true }).waitFor();
  assert.equal(await page.locator('.lightbox').count(), 0);
  const create = page.locator('.select-toolbar').getByRole('button', { name: 'Crear album' });
  assert.equal(await create.isDisabled(), true);
  await page.getByPlaceholder('Nombre del album').fill('  Elegidas  ');
  await create.click();
  await page.locator('.media-area .aeh-name', { hasText: 'Elegidas' }).waitFor();
  await page.locator('.media-area .aeh-count', { hasText: '2 archivos' }).waitFor();
  const asked = callsOf(calls, 'create_album_from_cids');
  assert.deepEqual(asked.map((c) => c.args), [{ albumName: 'Elegidas', cids: [one.media_cid, two.media_cid] }]);
  const album = (await viewer.invoke('get_shared_albums')).find((a) => a.name === 'Elegidas');
  assert.ok(album);
  const held = (await viewer.invoke('get_shared_files', { limit: 500, offset: 0, groupId: null }))
    .filter((f) => f.album_id === album.id).map((f) => f.cid).sort();
  assert.deepEqual(held, [one.media_cid, two.media_cid].sort());
  assert.deepEqual(errors, []);
  await context.close();
  // The files go back to loose, as the tests after this one find the library.
  await viewer.invoke('delete_shared_album', { albumId: album.id });
});

test('scrub mode on the page clock: the long press switches full screen, the 8 px lock, vertical only past 4 × |dx|', async () => {
  assert.ok(hlsVideo, 'the streaming test posted its video first');
  const cid = hlsVideo.media_cid;
  const { context, page, errors } = await viewerPage({
    clock: true,
    init: () => localStorage.setItem('video-mode', 'scrub'),
  });
  const tile = page.locator(`.media-container[data-cid="${cid}"] .media-video-wrap.media-ready-ring`);
  await tile.waitFor({ timeout: 60_000 });
  await tile.click();
  assert.equal(await page.locator('.video-mode-btn').textContent(), '🤚 Scrub');
  await videoState(page, 'metadata', () => document.querySelector('.lightbox video')?.duration > 0);
  await standStill(page);
  const area = page.locator('.lightbox-video-area');
  const box = await area.boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const ring = page.locator('.fs-circle-feedback');

  // A press held still: the ring at 150 ms, full screen at 700 ms, playback untouched.
  const wasPaused = await page.evaluate(() => document.querySelector('.lightbox video').paused);
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.clock.runFor(149);
  assert.equal(await ring.count(), 0);
  await page.clock.runFor(1);
  await ring.waitFor();
  await page.clock.runFor(550);
  await page.locator('.lightbox.is-fullscreen').waitFor();
  assert.equal(await ring.count(), 0);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => document.querySelector('.lightbox video').paused), wasPaused);
  // Escape in full screen leaves it and keeps the lightbox.
  await page.keyboard.press('Escape');
  await page.locator('.lightbox:not(.is-fullscreen)').waitFor();
  assert.equal(await page.locator('.lightbox').count(), 1);

  // Within 8 px nothing moves; 9 right and 40 down is vertical: the volume follows.
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx + 8, cy - 8);
  assert.equal(await page.locator('.vol-indicator, .scrub-pct-pill').count(), 0);
  await page.mouse.move(cx + 9, cy + 40);
  await page.locator('.vol-indicator').waitFor();
  const vol = await page.evaluate(() => document.querySelector('.lightbox video').volume);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => localStorage.getItem('video-volume')), String(vol));
  await page.clock.runFor(600);
  await page.locator('.vol-indicator').waitFor({ state: 'detached' });

  // 9 right and 30 down is horizontal: the video pauses and the percentage shows.
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx + 9, cy + 30);
  await page.locator('.scrub-pct-pill').waitFor();
  assert.equal(await page.evaluate(() => document.querySelector('.lightbox video').paused), true);
  await page.mouse.up();
  assert.equal(await page.locator('.scrub-pct-pill').count(), 0);
  // A click on the backdrop right after a moved gesture does not close the lightbox.
  await page.mouse.click(5, 5);
  assert.equal(await page.locator('.lightbox').count(), 1);
  await page.clock.runFor(300);
  await page.mouse.click(5, 5);
  await page.locator('.lightbox').waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('the Media area pages its files by 80 as the grid nears its end, and an album holds what is dragged onto it', async () => {
  // 85 small distinct pictures, shared in one call.
  const dir = mkdtempSync(join(files, 'fotos-'));
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=navy:size=96x64:rate=25', '-vf', "drawtext=text='%{n}':fontsize=40:fontcolor=white:x=8:y=8", '-frames:v', '85',
    join(dir, 'foto_%03d.png')]);
  const paths = Array.from({ length: 85 }, (_, i) => join(dir, `foto_${String(i + 1).padStart(3, '0')}.png`));
  const added = await viewer.invoke('share_files', { paths });
  assert.equal(new Set(added.map((f) => f.cid)).size, 85);
  const total = Number(await viewer.invoke('get_shared_files_count', {}));
  assert.ok(total >= 85 && total < 160, String(total));
  const { context, page, calls, errors } = await viewerPage();
  const mark = calls.length;
  await page.getByRole('button', { name: 'Almacenamiento' }).click();
  const grid = page.locator('#shared-masonry');
  await grid.waitFor();
  const tiles = grid.locator('.gallery-item');
  // Every owner's files: the pictures shared here and the group's media.
  await page.locator('.loose-drop-zone .gf-owner-all').click();
  assert.equal(await page.evaluate(() => localStorage.getItem('shared-owner')), 'all');
  const listed = (await viewer.invoke('get_shared_files', { limit: 1000, offset: 0 })).length;
  assert.ok(listed > 80, String(listed));
  await page.waitForFunction(() => document.querySelectorAll('#shared-masonry .gallery-item').length === 80);
  const first = callsOf(calls.slice(mark), 'get_shared_files').map((c) => c.args);
  assert.deepEqual(first, [{ limit: 80, offset: 0 }]);
  await page.locator('.gallery-count', { hasText: `${total} archivos` }).first().waitFor();

  // Scrolled near its end, the grid asks for the next page from 80; a short page ends the paging.
  await grid.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await page.waitForFunction((n) => document.querySelectorAll('#shared-masonry .gallery-item').length === n, listed);
  await grid.evaluate((el) => el.scrollTo(0, 0));
  await grid.evaluate((el) => el.scrollTo(0, el.scrollHeight));
  const pages = callsOf(calls.slice(mark), 'get_shared_files').map((c) => c.args);
  assert.deepEqual(pages, [{ limit: 80, offset: 0 }, { limit: 80, offset: 80 }]);
  assert.equal(await tiles.count(), listed);

  // A new album, then a tile dragged onto its card: 8 px of travel start the drag.
  await page.locator('.create-open').click();
  await page.locator('.create-album-input').fill('  Notas  ');
  await page.keyboard.press('Enter');
  const card = page.locator('.albums-grid .album-stack:not(.create-album-card)', { hasText: 'Notas' });
  await card.waitFor();
  const albums = await viewer.invoke('get_shared_albums', {});
  const album = albums.find((a) => a.name === 'Notas');
  assert.ok(album, JSON.stringify(albums));
  await grid.evaluate((el) => el.scrollTo(0, 0));
  const tile = tiles.first();
  const cid = await tile.getAttribute('data-cid');
  const from = await tile.boundingBox();
  await page.mouse.move(from.x + 20, from.y + 20);
  await page.mouse.down();
  await page.mouse.move(from.x + 24, from.y + 24);
  assert.equal(await page.locator('.drag-float').count(), 0);
  await page.mouse.move(from.x + 25, from.y + 25);
  await page.locator('.drag-float').waitFor();
  const to = await card.boundingBox();
  await page.mouse.move(to.x + to.width / 2, to.y + 30, { steps: 5 });
  await card.locator('.album-drop-hint', { hasText: 'Soltar aquí' }).waitFor();
  await page.mouse.up();
  await card.locator('.album-count', { hasText: '1 archivos' }).waitFor();
  const moved = (await viewer.invoke('get_shared_files', {})).find((f) => f.cid === cid);
  assert.equal(moved.album_id, album.id);
  // Opened, the album lists it; the loose grid no longer does.
  await card.click();
  await page.locator('.album-zone .aeh-name', { hasText: 'Notas' }).waitFor();
  assert.deepEqual(await page.locator('#album-masonry .gallery-item').evaluateAll((els) => els.map((e) => e.dataset.cid)), [cid]);
  assert.deepEqual(errors, []);
  await context.close();
});

const centreOf = async (locator) => {
  const b = await locator.boundingBox();
  return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };
};

// Every state the upload strip takes ("hidden" while it is not drawn): its
// classes and its text, recorded by the page itself so that no short state is
// missed between two looks of the test.
function recordStrip(page) {
  return page.evaluate(() => {
    window.__strip = [];
    const note = () => {
      const el = document.querySelector('.upload-strip-wrap');
      const state = el
        ? `${[...el.classList].filter((c) => !c.startsWith('svelte-')).join(' ')}|${el.querySelector('.upload-strip').textContent.replace(/\s+/g, ' ').trim()}`
        : 'hidden';
      if (window.__strip.at(-1) !== state) window.__strip.push(state);
    };
    note();
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

// Holds the backend at the open of `path` for as long as the test wants: a
// write lease on the file (taken by perl, which Debian always has, since node
// has no fcntl) makes another process's open wait until the lease is let go.
// `asked` settles once an open waits on it; `release` lets it through. The
// kernel lets the open through by itself after /proc/sys/fs/lease-break-time
// (45 s by default), far beyond what the test holds it for.
function holdFile(path) {
  const script = `
    $| = 1;
    open(my $fh, '+<', $ARGV[0]) or die "open: $!";
    $SIG{IO} = sub { print "asked\\n" };
    fcntl($fh, 1024, 1) or die "lease: $!";   # F_SETLEASE, F_WRLCK
    print "held\\n";
    my $line = <STDIN>;
    fcntl($fh, 1024, 2) or die "unlease: $!"; # F_SETLEASE, F_UNLCK
    print "free\\n";`;
  const child = spawn('perl', ['-e', script, path], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const seen = (word) => new Promise((resolve, reject) => {
    lines.on('line', (l) => l === word && resolve());
    child.once('exit', (code) => reject(new Error(`the lease on ${path} ended (${code}) before "${word}"`)));
  });
  const held = seen('held');
  const asked = seen('asked');
  const freed = seen('free');
  for (const p of [held, asked, freed]) p.catch(() => {});
  return {
    held,
    asked,
    async release() {
      if (child.exitCode === null) child.stdin.end('\n');
      await freed.catch(() => {});
    },
  };
}

test('files dropped on the chat go up one after the other: the estimate on the page clock, a cancel that stops the batch, a batch that ends as one album', async (run) => {
  const big = makeClip('subida.mp4', 30, 3);
  const bigSize = statSync(big).size;
  const first = makePicture('uno.png', 400, 300, 11);
  const upper = join(files, 'DOS.PNG');
  copyFileSync(makePicture('dos.png', 400, 300, 12), upper);
  const third = makePicture('tres.png', 400, 300, 13);
  const { context, page, calls, events, errors, window: shell } = await viewerPage({ clock: true, shell: true });
  await waitFor('the chat following the window drags', () => shell.count('drag-drop') === 1 && shell.count('drag-over') === 1, 10_000);

  // The hover outline follows the pointer over the list and the composer only.
  const inList = await centreOf(page.locator('#messages-container'));
  const inInput = await centreOf(page.locator('.input-area'));
  const outside = await centreOf(page.locator('.sidebar'));
  const hovered = page.locator('#messages-container.drag-over');
  shell.emit('drag-over', { position: inList });
  await hovered.waitFor();
  shell.emit('drag-over', { position: outside });
  await hovered.waitFor({ state: 'detached' });
  shell.emit('drag-over', { position: inInput });
  await hovered.waitFor();
  shell.emit('drag-leave', null);
  await hovered.waitFor({ state: 'detached' });
  // A drop beside the chat, or of no path, sends nothing.
  shell.emit('drag-drop', { paths: [big], position: outside });
  shell.emit('drag-drop', { paths: [], position: inList });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(callsOf(calls, 'send_media_file').length, 0);

  // From here the page clock stands: the estimate moves only when the test says.
  // The backend's read of the big file waits on the test, so the upload is still
  // running, whatever the machine's speed, when the cancel reaches it.
  await standStill(page);
  const pageNow = await page.evaluate(() => Date.now());
  await recordStrip(page);
  // The sizes of the upload lists the page has handled: this subscription is
  // served after the page's own, which was made first, on the same socket.
  await page.evaluate(() => {
    window.__uploadLists = [];
    return window.__quorbelle.listen('upload-progress', (e) => window.__uploadLists.push(e.payload.length)).then(() => true);
  });
  const hold = holdFile(big);
  run.after(() => hold.release());
  await within('the lease on the big file', hold.held, 10_000);
  shell.emit('drag-drop', { paths: [big, first], position: inList });
  await waitFor('the first send', () => callsOf(calls, 'send_media_file').length === 1, 10_000);
  const stamp = Math.floor(pageNow / 1000);
  assert.deepEqual(callsOf(calls, 'send_media_file')[0].args, { groupId, filePath: big, mimeType: 'video/mp4', batchTs: stamp });
  const listed = await waitFor('the upload listed', () => events.find((e) => e.event === 'upload-progress' && e.payload?.length)?.payload[0], 30_000);
  assert.equal(listed.filename, 'subida.mp4');
  assert.equal(listed.bytes_total, bigSize);
  const name = page.locator('.upload-strip-name');
  await within("the backend's open of the big file", hold.asked, 30_000);
  await name.filter({ hasText: /^subida\.mp4 · 0%$/ }).waitFor();
  assert.equal(await page.locator('.upload-strip-count').textContent(), '1 / 2');
  assert.equal(await page.locator('.attach-btn').isDisabled(), true);
  assert.equal(await page.locator('.attach-btn .hourglass-loading').count(), 1);
  // The estimate: expected time 400 ms per MiB (within 0.8 to 30 s); a quarter
  // of it in, 1 − (3/4)² of 90 %; past it, 90 % until the upload ends. The 80 ms
  // tick redraws it, so the clock moves by whole ticks.
  const expected = Math.min(30_000, Math.max(800, Math.round((bigSize / 1_048_576) * 400)));
  const ticks = Math.round(expected / 4 / 80);
  const t = Math.min(1, (ticks * 80) / expected);
  const estimate = Math.min(90, Math.round((1 - (1 - t) ** 2) * 90));
  await page.clock.runFor(ticks * 80);
  await name.filter({ hasText: new RegExp(`^subida\\.mp4 · ${estimate}%$`) }).waitFor();
  assert.equal(await page.locator('.upload-strip-bar').evaluate((el) => el.style.width), `${estimate}%`);
  await page.clock.runFor(expected);
  await name.filter({ hasText: /^subida\.mp4 · 90%$/ }).waitFor();

  // Cancel: the backend's upload stops, the second file is never sent.
  const cancelAnswer = page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/cancel_upload');
  await page.locator('.upload-strip-cancel').click();
  await page.locator('.upload-strip-wrap', { hasText: 'Cancelando…' }).waitFor();
  assert.equal(await page.locator('.upload-strip-cancel, .upload-strip-count').count(), 0);
  assert.deepEqual(callsOf(calls, 'cancel_upload').map((c) => c.args), [{ uploadId: listed.upload_id }]);
  assert.equal((await cancelAnswer).ok(), true);
  await hold.release();
  await page.locator('.upload-strip-wrap.cancelled', { hasText: '✕ Cancelado' }).waitFor({ timeout: 60_000 }).catch(async (e) => {
    const seenStates = await page.evaluate(() => window.__strip);
    const progress = events.filter((ev) => ev.event === 'upload-progress').map((ev) => `${ev.at} ${JSON.stringify(ev.payload).slice(0, 80)}`);
    const replies = callsOf(calls, 'send_media_file').map((c) => c.at);
    throw new Error(`${e.message}\nstrip: ${seenStates.join(' / ')}\nprogress: ${progress.join('\n')}\nsends at ${replies}`);
  });
  await viewer.waitLog(new RegExp(`\\[UPLOAD\\] Preparing end: id=${listed.upload_id} ok=false`));
  assert.equal(callsOf(calls, 'send_media_file').length, 1);
  assert.ok(!(await viewer.invoke('get_messages', { groupId, limit: 50 })).some((m) => m.media_filename === 'subida.mp4'));
  // The backend ends an upload with the command's empty list at once and, when
  // its progress pump listed the upload at one of its half-second ticks, the
  // pump's empty list within half a second; each one restarts the hide timer, so
  // the clock moves once the page has handled what will come. An upload shorter
  // than a tick has only the command's lists: the one at its start and the empty
  // one. Both kinds are sent under the upload table's lock, so every list of the
  // pump's that names the upload is handled before the command's empty one.
  await page.waitForFunction(() => {
    const lists = window.__uploadLists;
    const pumpListed = lists.filter((n) => n > 0).length >= 2;
    return lists.filter((n) => n === 0).length >= (pumpListed ? 2 : 1);
  }, null, { timeout: 10_000 }).catch(async (e) => {
    const handled = await page.evaluate(() => window.__uploadLists);
    const framed = events.filter((ev) => ev.event === 'upload-progress').map((ev) => `${ev.at} ${JSON.stringify(ev.payload).slice(0, 60)}`);
    throw new Error(`${e.message}\nlists the page handled: ${handled.join(' ')}\nframes: ${framed.join('\n')}`);
  });
  await page.clock.runFor(1199);
  assert.equal(await page.locator('.upload-strip-wrap').count(), 1);
  await page.clock.runFor(1);
  await page.locator('.upload-strip-wrap').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.attach-btn').isDisabled(), false);
  const cancelled = await page.evaluate(() => window.__strip);
  assert.deepEqual(cancelled.slice(-3).map((s) => s.split('|')[1]), ['Cancelando…', '✕ Cancelado', undefined]);
  assert.equal(cancelled.at(-1), 'hidden');

  // A batch that goes through: an extension in capitals is sent, one not of the
  // sixteen is skipped, the two share one stamp and show as one album message.
  const mark = calls.length;
  // Earlier posts of one second in this group show as albums of their own.
  const albumsBefore = await page.locator('.album-grid.album-2').count();
  await recordStrip(page);
  shell.emit('drag-drop', { paths: [upper, join(files, 'nota.heic'), third], position: inInput });
  await page.locator('.upload-strip-wrap.done', { hasText: '✓ Listo' }).waitFor({ timeout: 60_000 });
  const sent = callsOf(calls.slice(mark), 'send_media_file').map((c) => c.args);
  const stamp2 = Math.floor((await page.evaluate(() => Date.now())) / 1000);
  assert.deepEqual(sent, [
    { groupId, filePath: upper, mimeType: 'image/png', batchTs: stamp2 },
    { groupId, filePath: third, mimeType: 'image/png', batchTs: stamp2 },
  ]);
  const states = await page.evaluate(() => window.__strip);
  const shown = states.slice(states.findIndex((s) => s !== 'hidden'));
  assert.ok(!shown.includes('hidden'), `the strip stayed between the two files: ${shown.join(' / ')}`);
  assert.ok(shown.some((s) => s.includes('1 / 2')) && shown.some((s) => s.includes('2 / 2')), shown.join(' / '));
  const mine = (await viewer.invoke('get_messages', { groupId, limit: 50 })).filter((m) => m.timestamp === stamp2 && m.is_own);
  assert.deepEqual(mine.map((m) => m.media_filename).sort(), ['DOS.PNG', 'tres.png']);
  // The sent album; the local one shown while it went up can still stand beside
  // it for a moment, and must be gone in the end.
  const album = page.locator('.album-grid.album-2', { hasText: 'Enviado' });
  await album.waitFor();
  assert.deepEqual(new Set(await album.locator('.media-container').evaluateAll((els) => els.map((e) => e.dataset.cid))),
    new Set(mine.map((m) => m.media_cid)));
  // Hidden 1,200 ms after the last empty list; the pump's own empty list, which
  // comes only when one of its ticks saw an upload, may still be on its way.
  await waitFor('the strip hidden', async () => {
    await page.clock.runFor(1200);
    return (await page.locator('.upload-strip-wrap').count()) === 0;
  }, 20_000);
  // The page clock moves on meanwhile: what replaces the local album can wait
  // on one of the page's timers.
  await waitFor('one album message of two', async () => {
    await page.clock.runFor(250);
    return (await page.locator('.album-grid.album-2').count()) === albumsBefore + 1;
  }, 20_000)
    .catch(async (e) => {
      const shown = await page.locator('.message.batch').evaluateAll((els) => els.map((el) => [...el.querySelectorAll('.media-container')]
        .map((c) => c.dataset.cid?.slice(0, 8)).join('+') + ` ${el.querySelector('.album-grid')?.className}`));
      const listedNow = (await viewer.invoke('get_messages', { groupId, limit: 50 })).filter((m) => m.timestamp === stamp2)
        .map((m) => `${m.id.slice(0, 8)} ${m.media_cid?.slice(0, 8)} ${m.media_filename}`);
      throw new Error(`${e.message}\nalbums: ${shown.join(' / ')}\nstored: ${listedNow.join(' / ')}`);
    });
  assert.deepEqual(errors, []);
  await context.close();
});

test('files dropped from the window onto an album card go into that album, found by the card under the drop; elsewhere they stay loose', async () => {
  const made = ['playa_1.png', 'playa_2.png', 'suelta.png'].map((n, i) => makePicture(n, 200, 150, 21 + i));
  for (const name of ['Playa', 'Monte']) await viewer.invoke('create_shared_album', { name });
  const { context, page, calls, errors, window: shell } = await viewerPage({ shell: true });
  await page.getByRole('button', { name: 'Almacenamiento' }).click();
  await page.locator('.shared-area .albums-grid').waitFor();
  // Only the area follows the drags while it is shown (the chat's listener left with the chat).
  await waitFor('the area following the window drags', () => shell.count('drag-drop') === 1 && shell.count('drag-over') === 1, 10_000);
  const albums = await viewer.invoke('get_shared_albums', {});
  const cards = page.locator('.albums-grid .album-stack:not(.create-album-card)');
  await waitFor('the album cards', async () => (await cards.count()) === albums.length, 10_000);
  const target = albums.find((a) => a.name === 'Monte');
  const card = cards.nth(albums.indexOf(target));
  assert.equal(await card.locator('.album-name').textContent(), 'Monte');
  const other = cards.nth(albums.findIndex((a) => a.name === 'Playa'));
  const onCard = await centreOf(card);
  const onOther = await centreOf(other);
  const onNewCard = await centreOf(page.locator('.create-album-card'));
  const onLoose = await centreOf(page.locator('.loose-drop-zone .shared-toolbar'));
  const lit = page.locator('.album-stack.drag-over');
  const litName = async () => ((await lit.count()) === 1 ? lit.locator('.album-name').textContent() : (await lit.count()) === 0 ? null : 'several');

  // The card under the pointer, and only it, is the drop target.
  const cases = [
    [onCard, 'Monte'],
    [onNewCard, null],
    [onOther, 'Playa'],
    [onLoose, null],
    [onCard, 'Monte'],
  ];
  for (const [position, want] of cases) {
    shell.emit('drag-over', { position });
    await waitFor(`the target at ${JSON.stringify(position)}`, async () => (await litName()) === want, 5_000);
    if (want) await lit.locator('.album-drop-hint', { hasText: 'Soltar aquí' }).waitFor();
  }
  shell.emit('drag-over', { position: onCard });
  await lit.waitFor();
  shell.emit('drag-leave', null);
  await lit.waitFor({ state: 'detached' });

  // Dropped on the card: shared, then put into that album one after the other.
  const mark = calls.length;
  shell.emit('drag-drop', { paths: made.slice(0, 2), position: onCard });
  await card.locator('.album-count', { hasText: '2 archivos' }).waitFor({ timeout: 30_000 });
  assert.equal(await lit.count(), 0);
  const dropped = calls.slice(mark);
  assert.deepEqual(callsOf(dropped, 'share_files').map((c) => c.args), [{ paths: made.slice(0, 2) }]);
  const placed = callsOf(dropped, 'set_file_album').map((c) => c.args);
  assert.equal(placed.length, 2);
  assert.ok(placed.every((a) => a.albumId === target.id), JSON.stringify(placed));
  const listedFiles = await viewer.invoke('get_shared_files', { limit: 1000, offset: 0 });
  const inAlbum = listedFiles.filter((f) => f.album_id === target.id).map((f) => f.cid);
  assert.deepEqual(new Set(inAlbum), new Set(placed.map((a) => a.cid)));
  assert.ok(dropped.findIndex((c) => c.cmd === 'set_file_album') > dropped.findIndex((c) => c.cmd === 'share_files'));

  // Dropped beside the cards: shared, in no album.
  const mark2 = calls.length;
  shell.emit('drag-drop', { paths: [made[2]], position: onLoose });
  await waitFor('the loose file shared', () => callsOf(calls.slice(mark2), 'get_shared_files_count').length > 0, 30_000);
  assert.deepEqual(callsOf(calls.slice(mark2), 'share_files').map((c) => c.args), [{ paths: [made[2]] }]);
  assert.equal(callsOf(calls.slice(mark2), 'set_file_album').length, 0);
  const loose = (await viewer.invoke('get_shared_files', { limit: 1000, offset: 0 })).find((f) => f.filename === 'suelta.png');
  assert.ok(loose && !loose.album_id, JSON.stringify(loose));

  // Once the area is left it no longer takes drops.
  await page.locator('.group-item', { hasText: 'Paseos' }).click();
  await page.locator('.chat-view h2').filter({ hasText: 'Paseos' }).waitFor();
  await waitFor('the chat following the drags again', () => shell.count('drag-drop') === 1, 10_000);
  const mark3 = calls.length;
  shell.emit('drag-drop', { paths: [made[2]], position: await centreOf(page.locator('.sidebar')) });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(callsOf(calls.slice(mark3), 'share_files').length, 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a picture whose file is held back: on-demand fetches 2 s after the first load failure and 4 s after the second, on the page clock; it shows once the file arrives', async () => {
  // No thumbnail of its own (the backend makes none of a BMP), so the chat shows
  // the media server's large thumbnail of the file itself.
  const path = join(files, 'retrato.bmp');
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=1', '-frames:v', '1', path]);
  const record = await post(path, 'image/bmp');
  const cid = record.media_cid;
  assert.ok(!record.thumb_cid && !record.thumb_data_b64, 'the picture has no thumbnail of its own');
  const seen = (await viewer.invoke('get_messages', { groupId, limit: 50 })).find((m) => m.id === record.id);
  assert.equal(seen.media_on_disk, false);

  const { context, page, calls, events, errors } = await viewerPage({
    clock: true,
    beforeOpen: standStill,
  });
  const img = page.locator(`.media-container[data-cid="${cid}"] img.media-img`);
  const failed = () => img.evaluate((el) => el.complete && el.naturalWidth === 0);
  const fetches = () => callsOf(calls, 'fetch_media_on_demand').filter((c) => c.args.cid === cid);
  await img.waitFor();
  await waitFor('the first load failure', failed, 30_000);
  assert.match(await img.getAttribute('src'), new RegExp(`/thumb_hq/${cid}$`));

  // The poster stands still: what the viewer asks of it now is not answered yet.
  const signal = (sig) => process.kill(-poster.child.pid, sig);
  signal('SIGSTOP');
  try {
    await page.clock.runFor(1999);
    assert.equal(fetches().length, 0);
    await page.clock.runFor(1);
    await waitFor('the first retry', () => fetches().length === 1, 5_000);
    assert.deepEqual(fetches()[0].args, { cid, groupId, author: null });
    // The chat is built again (another view and back): its picture fails once more.
    await page.getByRole('button', { name: 'Almacenamiento' }).click();
    await page.locator('.shared-area').waitFor();
    await page.locator('.group-item', { hasText: 'Paseos' }).click();
    await img.waitFor();
    await waitFor('the second load failure', failed, 30_000);
    await page.clock.runFor(3999);
    assert.equal(fetches().length, 1);
    await page.clock.runFor(1);
    await waitFor('the second retry', () => fetches().length === 2, 5_000);
    assert.ok(!events.some((e) => e.event === 'media-ready' && e.payload === cid));
    assert.equal(await failed(), true);
  } finally {
    signal('SIGCONT');
  }
  // Let go, the file arrives, its breaker changes the address and the picture loads.
  await waitFor('the file on the viewer', () => events.some((e) => e.event === 'media-ready' && e.payload === cid), 60_000);
  await page.waitForFunction((c) => {
    const el = document.querySelector(`.media-container[data-cid="${c}"] img.media-img`);
    return el && /\?v=\d+$/.test(el.src) && el.complete && el.naturalWidth === 160;
  }, cid, { timeout: 30_000 });
  assert.equal(fetches().length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

// ---- The gallery's import, the chat's selection, the media menu, the backup tray
// and the storage use dialog. The last one deletes media: these stay at the end.

// Whether the point at the middle of the element hits the element itself (or a
// child of it) rather than whatever lies over it.
async function reachable(locator) {
  await locator.scrollIntoViewIfNeeded();
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (el === hit || el.contains(hit));
  });
}

// The view at both window sizes; `check` runs at each, and when QB_PAGE_SHOTS
// names a folder each is saved there to be looked at. The window is left at the
// larger size.
const shotDir = process.env.QB_PAGE_SHOTS;
async function atBothSizes(page, name, check = async () => {}) {
  for (const [width, height] of [[800, 600], [1280, 800]]) {
    await page.setViewportSize({ width, height });
    await check(`${width}x${height}`);
    if (!shotDir) continue;
    mkdirSync(shotDir, { recursive: true });
    await page.screenshot({ path: join(shotDir, `${name}-${width}x${height}.png`) });
  }
}

// One page of the viewer's for the tests below, opened by the first of them
// (beside a chat of this many media a page takes seconds to open), with the page
// clock installed and running. Each test starts in the group's chat with the
// records of commands and errors emptied. A test that does not get to its end
// leaves the page unmarked, and the next one opens a fresh page.
let onePage = null;
const leftClean = () => (onePage.clean = true);
async function oneViewerPage() {
  if (onePage && !onePage.clean) {
    await onePage.context.close();
    onePage = null;
  }
  onePage ??= await viewerPage({ clock: true });
  onePage.clean = false;
  const { page, calls, errors } = onePage;
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('.group-item', { hasText: 'Paseos' }).click();
  await page.locator('.chat-view h2').filter({ hasText: 'Paseos' }).waitFor();
  calls.length = 0;
  errors.length = 0;
  return onePage;
}

const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Whether the element's text lies on one line, wholly inside the window.
const oneLine = (locator) => locator.evaluate((el) => {
  const range = document.createRange();
  range.selectNodeContents(el);
  const rects = [...range.getClientRects()].filter((r) => r.width > 0);
  return rects.length > 0 && new Set(rects.map((r) => Math.round(r.top))).size === 1
    && rects.every((r) => r.left >= 0 && r.right <= window.innerWidth);
});

const heldCids = async (albumId) => (await viewer.invoke('get_shared_files', { limit: 1000, offset: 0 }))
  .filter((f) => f.album_id === albumId).map((f) => f.cid);
const albumGrid = (page) => page.locator('#album-masonry .gallery-item').evaluateAll((els) => els.map((e) => e.dataset.cid));

test('the gallery\'s "Toda la media" card counts the group\'s media; its import makes the album of it, opened in the Media area', async () => {
  // The same picture twice and another one: the card counts messages, the album content ids.
  const first = await post(makePicture('importada_1.png', 240, 160, 71), 'image/png');
  await post(makePicture('importada_2.png', 240, 160, 72), 'image/png');
  await viewer.invoke('share_media_to_groups', { mediaCid: first.media_cid, targetGroupIds: [groupId] });
  const all = await viewer.invoke('get_group_media', { groupId });
  const distinct = [...new Set(all.map((m) => m.media_cid))];
  assert.ok(distinct.length >= 2 && all.length > distinct.length, `${all.length} items, ${distinct.length} distinct`);
  const { page, calls, errors } = await oneViewerPage();
  await page.getByRole('button', { name: '📷 Galeria' }).click();
  await page.locator('#gallery-masonry').waitFor();
  const card = page.locator('.gallery-group-album');
  const importButton = page.getByRole('button', { name: '📥 Importar a tus albums' });
  assert.equal(await card.locator('.album-name').textContent(), 'Toda la media');
  assert.equal(await card.locator('.album-count').textContent(), `${all.length} archivos`);
  assert.equal(await importButton.count(), 0);
  // The card's click selects it and shows the import; a second click takes both back.
  await card.click();
  await importButton.waitFor();
  assert.match(await card.getAttribute('class'), /selected/);
  await card.click();
  await importButton.waitFor({ state: 'detached' });
  await card.click();
  await atBothSizes(page, 'gallery-import', async (at) => {
    assert.equal(await reachable(importButton), true, `the import at ${at}`);
  });

  // The area loads its first page of files again after the import.
  const reloaded = page.waitForResponse((r) => r.url().endsWith('/invoke/get_shared_files'));
  await importButton.click();
  await page.locator('.media-area .album-zone .aeh-name', { hasText: 'Paseos' }).waitFor();
  assert.deepEqual(callsOf(calls, 'create_album_from_group').map((c) => c.args), [{ groupId, albumName: 'Paseos' }]);
  const album = (await viewer.invoke('get_shared_albums')).find((a) => a.name === 'Paseos');
  assert.ok(album);
  // Every content id of the group once, and the area shows the same.
  const held = await heldCids(album.id);
  assert.deepEqual(new Set(held), new Set(distinct));
  assert.equal(held.length, distinct.length);
  // The album zone shows those of them among the loaded files (the first 80 of
  // the library: earlier tests shared more).
  const firstPage = (await (await reloaded).json()).ok;
  const loaded = held.filter((c) => firstPage.some((f) => f.cid === c && f.album_id === album.id));
  assert.ok(loaded.length >= 1, `${firstPage.length} files loaded`);
  await page.locator('.album-zone .aeh-count', { hasText: `${loaded.length} archivos` }).waitFor();
  await page.waitForFunction((n) => document.querySelectorAll('#album-masonry .gallery-item').length === n, loaded.length);
  assert.deepEqual(new Set(await albumGrid(page)), new Set(loaded));
  assert.equal(await page.locator('.gallery-area').count(), 0);
  await atBothSizes(page, 'gallery-import-album');
  assert.deepEqual(errors, []);
  leftClean();
  await viewer.invoke('delete_shared_album', { albumId: album.id });
});

test('the chat\'s selection mode: every item takes a box, the toolbar shows while something is ticked, "Cancelar" ends it, Enter in the name makes the album', async () => {
  const one = await post(makePicture('marcada_1.png', 240, 160, 41), 'image/png');
  const two = await post(makePicture('marcada_2.png', 240, 160, 42), 'image/png');
  const { page, calls, errors } = await oneViewerPage();
  const item = (cid) => page.locator(`#messages-container .media-container[data-cid="${cid}"]`).first();
  const toolbar = page.locator('.select-toolbar');
  const boxes = page.locator('#messages-container .media-container .select-check');
  const name = page.getByPlaceholder('Nombre del album');
  const startFrom = async (cid) => {
    await item(cid).click({ button: 'right' });
    await page.locator('.media-ctx-menu').getByRole('button', { name: /Crear album/ }).click();
    await toolbar.getByText('1 seleccionado', { exact: true }).waitFor();
  };
  await item(two.media_cid).waitFor();
  assert.equal(await boxes.count(), 0);

  await startFrom(one.media_cid);
  const items = await page.locator('#messages-container .media-container').count();
  assert.equal(await page.locator('#messages-container .media-container.media-selectable').count(), items);
  assert.equal(await boxes.count(), items);
  assert.equal(await item(one.media_cid).locator('.select-check.checked').textContent(), '✓');
  assert.equal(await page.locator('#messages-container .select-check.checked').count(), 1);
  await atBothSizes(page, 'chat-selection', async (at) => {
    for (const control of [name, toolbar.getByRole('button', { name: 'Cancelar' })]) {
      assert.equal(await reachable(control), true, `a selection control at ${at}`);
    }
    // The name field shows its placeholder whole.
    assert.ok(await name.evaluate((el) => {
      const style = getComputedStyle(el);
      const pen = document.createElement('canvas').getContext('2d');
      pen.font = style.font;
      return pen.measureText(el.placeholder).width + parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) <= el.clientWidth;
    }), `the name field cuts its placeholder at ${at}: ${await toolbar.evaluate((el) => [...el.children].map((c) => c.getBoundingClientRect().width).join(' '))}`);
    // Whole words on one line each, inside the window; the header's member count too.
    for (const text of [toolbar.locator('> span'), toolbar.getByRole('button', { name: 'Crear album' }),
      toolbar.getByRole('button', { name: 'Cancelar' }), page.locator('.chat-header .members-badge')]) {
      assert.equal(await oneLine(text), true, `"${await text.textContent()}" runs over lines at ${at}`);
    }
  });

  // Unticking the last one hides the toolbar; the boxes stay and the next click ticks.
  await item(one.media_cid).click();
  await toolbar.waitFor({ state: 'detached' });
  assert.equal(await boxes.count(), items);
  assert.equal(await page.locator('#messages-container .select-check.checked').count(), 0);
  await item(two.media_cid).click();
  await toolbar.getByText('1 seleccionado', { exact: true }).waitFor();
  await item(one.media_cid).click();
  await toolbar.getByText('2 seleccionados', { exact: true }).waitFor();
  assert.equal(await page.locator('.lightbox').count(), 0);
  // A blank name makes nothing.
  await name.fill('   ');
  await name.press('Enter');
  assert.equal(await toolbar.getByRole('button', { name: 'Crear album' }).isDisabled(), true);
  await page.evaluate(() => window.__quorbelle.invoke('get_app_version').catch(() => null));
  assert.equal(callsOf(calls, 'create_album_from_cids').length, 0);

  // "Cancelar": no boxes, and a click opens the lightbox again.
  await toolbar.getByRole('button', { name: 'Cancelar' }).click();
  await toolbar.waitFor({ state: 'detached' });
  assert.equal(await boxes.count(), 0);
  await item(one.media_cid).click();
  await page.locator('.lightbox').waitFor();
  await page.keyboard.press('Escape');
  await page.locator('.lightbox').waitFor({ state: 'detached' });

  // Started again: nothing of before is kept; Enter with a name makes the album
  // of the ticked items, in the order ticked.
  await startFrom(two.media_cid);
  assert.equal(await name.inputValue(), '');
  await item(one.media_cid).click();
  await toolbar.getByText('2 seleccionados', { exact: true }).waitFor();
  await name.fill('  Marcadas ');
  await name.press('Enter');
  await page.locator('.media-area .album-zone .aeh-name', { hasText: 'Marcadas' }).waitFor();
  assert.deepEqual(callsOf(calls, 'create_album_from_cids').map((c) => c.args),
    [{ albumName: 'Marcadas', cids: [two.media_cid, one.media_cid] }]);
  const album = (await viewer.invoke('get_shared_albums')).find((a) => a.name === 'Marcadas');
  assert.ok(album);
  assert.deepEqual(new Set(await heldCids(album.id)), new Set([one.media_cid, two.media_cid]));
  await page.waitForFunction(() => document.querySelectorAll('#album-masonry .gallery-item').length === 2);
  assert.deepEqual(new Set(await albumGrid(page)), new Set([one.media_cid, two.media_cid]));
  // Back in the chat the mode is over.
  await page.locator('.group-item', { hasText: 'Paseos' }).click();
  await item(one.media_cid).waitFor();
  assert.equal(await boxes.count(), 0);
  assert.equal(await toolbar.count(), 0);
  assert.deepEqual(errors, []);
  leftClean();
  await viewer.invoke('delete_shared_album', { albumId: album.id });
});

test('the media menu: "Ver en grupos" lists the groups that hold the item as the backend does, opens one and joins another; "Compartir" posts it into the groups chosen', async () => {
  const picture = await post(makePicture('compartida.png', 240, 160, 51), 'image/png');
  const cid = picture.media_cid;
  const copyA = await viewer.invoke('create_new_group', { name: 'Copias A', description: '', tags: [] });
  const copyB = await viewer.invoke('create_new_group', { name: 'Copias B', description: '', tags: [] });
  // A group that holds the picture and that the user has left since.
  const left = await viewer.invoke('create_new_group', { name: 'Dejado', description: '', tags: [] });
  await viewer.invoke('share_media_to_groups', { mediaCid: cid, targetGroupIds: [left.id] });
  await viewer.invoke('leave_group', { groupId: left.id });
  const { page, calls, errors } = await oneViewerPage();
  const item = page.locator(`#messages-container .media-container[data-cid="${cid}"]`).first();
  const menuBox = page.locator('.media-ctx-menu');
  // Opened at the middle of the item; the menu hangs below the pointer, or
  // stands on it in the window's lower part.
  let pointer = null;
  const openMenu = async () => {
    // The chat can still move (pictures taking their size, the list keeping to
    // its end) between a measure and a click: the pointer is taken once the item
    // stands still for a frame, and the click goes exactly there.
    let b = await item.boundingBox();
    for (let i = 0; i < 100; ++i) {
      await frame(page);
      const again = await item.boundingBox();
      if (again.x === b.x && again.y === b.y && again.width === b.width && again.height === b.height) break;
      b = again;
    }
    pointer = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    await page.mouse.click(pointer.x, pointer.y, { button: 'right' });
    await menuBox.waitFor();
  };
  const anchored = async (what) => {
    await frame(page);
    const m = await menuBox.boundingBox();
    const { width, height } = page.viewportSize();
    assert.ok(Math.abs(m.x - Math.min(pointer.x, width - 220)) <= 1, `${what}: left at ${m.x} for ${pointer.x}`);
    const edge = pointer.y > 0.45 * height ? m.y + m.height : m.y;
    assert.ok(Math.abs(edge - pointer.y) <= 1, `${what}: ${m.y}..${m.y + m.height} for a pointer at ${pointer.y}`);
  };
  // What the view lists, as header and item texts, against the backend's answer.
  const groupsView = async () => {
    await menuBox.locator('.media-ctx-item.muted', { hasText: 'Buscando...' }).waitFor({ state: 'detached' });
    return menuBox.locator('.media-ctx-header, .media-ctx-item').evaluateAll((els) => els.map((e) => e.textContent.trim()));
  };
  const expectedView = (refs) => {
    const joined = refs.filter((g) => g.is_joined);
    const remote = refs.filter((g) => !g.is_joined);
    return [...(joined.length ? ['Tus grupos', ...joined.map((g) => g.group_name)] : []),
      ...(remote.length ? ['En la red', ...remote.map((g) => `${g.group_name}Unirse`)] : [])];
  };
  await item.waitFor();
  // Low in the window, so that the menu opens upwards.
  await item.evaluate((el) => el.scrollIntoView({ block: 'end' }));
  await openMenu();
  await anchored('the menu');
  // Another user's picture: "Responder", no "Eliminar".
  assert.equal(await menuBox.getByRole('button', { name: /Responder/ }).count(), 1);
  assert.equal(await menuBox.getByRole('button', { name: /Eliminar/ }).count(), 0);
  await atBothSizes(page, 'media-menu');
  await menuBox.getByRole('button', { name: /Ver en grupos/ }).click();
  const refs = await viewer.invoke('get_media_groups', { cid });
  assert.deepEqual(refs.map((g) => [g.group_id, g.is_joined]).sort(), [[groupId, true], [left.id, false]].sort());
  assert.deepEqual(await groupsView(), expectedView(refs));
  assert.deepEqual(callsOf(calls, 'get_media_groups').map((c) => c.args), [{ cid }]);
  await anchored('the groups view');
  const current = menuBox.locator('.media-ctx-item.active');
  assert.equal(await current.textContent(), 'Paseos');
  assert.equal(await current.locator('.media-ctx-dot.dot-current').count(), 1);
  assert.equal(await menuBox.locator('.media-ctx-item .dot-remote').count(), 1);
  await atBothSizes(page, 'media-menu-groups', async (at) => {
    assert.equal(await reachable(menuBox.locator('.media-ctx-join')), true, `"Unirse" at ${at}`);
  });

  // "Unirse": joined as from the directory, and its chat opens.
  await menuBox.locator('.media-ctx-item', { hasText: 'Dejado' }).click();
  await page.locator('.chat-view h2').filter({ hasText: 'Dejado' }).waitFor({ timeout: 30_000 });
  assert.deepEqual(callsOf(calls, 'join_group').map((c) => c.args), [{ groupId: left.id }]);
  assert.ok((await viewer.invoke('list_groups')).some((g) => g.id === left.id));
  await page.locator('.sidebar .group-item', { hasText: 'Dejado' }).waitFor();
  // There, the same picture's groups are all the user's now; one opens the other chat.
  const there = page.locator(`#messages-container .media-container[data-cid="${cid}"]`).first();
  await there.click({ button: 'right' });
  await menuBox.getByRole('button', { name: /Ver en grupos/ }).click();
  const now = await viewer.invoke('get_media_groups', { cid });
  assert.ok(now.every((g) => g.is_joined), JSON.stringify(now));
  assert.deepEqual(await groupsView(), expectedView(now));
  assert.equal(await menuBox.locator('.media-ctx-item.active').textContent(), 'Dejado');
  await menuBox.locator('.media-ctx-item', { hasText: 'Paseos' }).click();
  await page.locator('.chat-view h2').filter({ hasText: 'Paseos' }).waitFor();
  assert.equal(await menuBox.count(), 0);

  // "Compartir": the user's groups but the open one, in the sidebar's order.
  await item.waitFor();
  await openMenu();
  await menuBox.getByRole('button', { name: /Compartir/ }).click();
  const share = page.locator('.share-modal');
  await share.waitFor();
  assert.equal(await share.locator('.share-modal-head span').textContent(), 'Compartir en grupos en los que te has unido');
  const mine = (await viewer.invoke('list_groups')).filter((g) => g.id !== groupId).map((g) => g.name);
  assert.deepEqual(await share.locator('.share-modal-name').allTextContents(), mine);
  const send = share.locator('.share-modal-send');
  assert.equal(await send.count(), 0);
  const choose = (n) => share.locator('.share-modal-item', { has: page.locator('.share-modal-name').getByText(n, { exact: true }) });
  await choose('Copias B').click();
  await send.filter({ hasText: 'Enviar a 1 grupo' }).waitFor();
  await choose('Copias A').click();
  await send.filter({ hasText: 'Enviar a 2 grupos' }).waitFor();
  assert.deepEqual(await share.locator('.share-modal-item.selected .share-modal-name').allTextContents(),
    mine.filter((n) => n === 'Copias A' || n === 'Copias B'));
  assert.equal(await share.locator('.share-modal-check').count(), 2);
  await atBothSizes(page, 'media-share', async (at) => {
    assert.equal(await reachable(share.locator('.share-modal-close')), true, `the share dialog's × at ${at}`);
    assert.equal(await reachable(send), true, `the send button at ${at}`);
  });
  await send.click();
  await share.waitFor({ state: 'detached' });
  assert.deepEqual(callsOf(calls, 'share_media_to_groups').map((c) => c.args), [{ mediaCid: cid, targetGroupIds: [copyB.id, copyA.id] }]);
  for (const g of [copyA, copyB]) {
    const posted = await viewer.invoke('get_messages', { groupId: g.id, limit: 10 });
    assert.equal(posted.filter((m) => m.media_cid === cid).length, 1, g.name);
  }
  // The × closes the dialog with nothing sent.
  await openMenu();
  await menuBox.getByRole('button', { name: /Compartir/ }).click();
  await share.waitFor();
  await share.locator('.share-modal-close').click();
  await share.waitFor({ state: 'detached' });
  assert.equal(callsOf(calls, 'share_media_to_groups').length, 1);
  assert.deepEqual(errors, []);
  leftClean();
});

test('the backup tray lists what get_backup_queue answers by state; the header pill counts what is not yet safe', async () => {
  const { page, calls, errors } = await oneViewerPage();
  const pill = page.locator('.chat-header .backup-pill');
  const answered = page.waitForResponse((r) => r.url().endsWith('/invoke/get_backup_queue'));
  const mark = calls.length;
  await page.locator('.chat-header .backup-btn').click();
  const tray = page.locator('.bk-tray');
  await tray.waitFor();
  // Opening the tray asks again; what it shows is that answer.
  const queue = (await (await answered).json()).ok;
  assert.ok(callsOf(calls.slice(mark), 'get_backup_queue').length >= 1);
  assert.ok(Array.isArray(queue), JSON.stringify(queue));
  await page.evaluate(() => window.__quorbelle.invoke('get_app_version').catch(() => null));
  const notSafe = queue.filter((i) => i.status === 'copying' || i.status === 'pending').length;
  const notDone = queue.filter((i) => i.status !== 'done').length;
  if (notDone) assert.equal(await pill.textContent(), String(notDone));
  else assert.equal(await pill.count(), 0);
  assert.equal(await tray.locator('.bk-sub').textContent(),
    notSafe === 0 ? 'Todo a salvo' : `${notSafe} ${notSafe === 1 ? 'pieza pendiente' : 'piezas pendientes'} de respaldo`);
  const sections = [['copying', 'Copiándose ahora'], ['done', 'Con copia'], ['pending', 'Pendiente']]
    .map(([status, title]) => [title, queue.filter((i) => i.status === status)]).filter(([, list]) => list.length);
  const shown = await tray.locator('.bk-group').evaluateAll((groups) => groups.map((g) => ({
    title: g.querySelector('.bk-group-title').firstChild.textContent.trim(),
    count: g.querySelector('.bk-gc').textContent,
    cards: [...g.querySelectorAll('.bk-card')].map((c) => ({
      name: c.querySelector('.bk-name').textContent,
      full: c.querySelectorAll('.bk-pip.full').length,
      tag: c.querySelector('.bk-tag').textContent.trim(),
    })),
  })));
  const tagOf = (i) => (i.status === 'copying' ? 'copiándose…' : i.status === 'done' ? '✓ con copia en la red'
    : Number(i.replicas) ? `${i.replicas}/3 · asegurando` : 'esperando un nodo');
  assert.deepEqual(shown, sections.map(([title, list]) => ({
    title, count: String(list.length),
    cards: list.map((i) => ({ name: i.filename || 'media', full: Math.min(3, Number(i.replicas) || 0), tag: tagOf(i) })),
  })));
  if (queue.length === 0) {
    await tray.getByText('Todo tu material está respaldado').waitFor();
    await tray.getByText('Lo que envíes aparecerá aquí hasta que los nodos lo aseguren, y luego desaparecerá solo.').waitFor();
  }
  assert.equal(await tray.locator('.bk-foot').textContent(), 'En segundo plano · se actualiza solo');
  await atBothSizes(page, 'backup-tray-queue', async (at) => {
    assert.equal(await reachable(tray.locator('.bk-x')), true, `the tray's ✕ at ${at}`);
  });
  await tray.locator('.bk-x').click();
  await tray.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  leftClean();
});

// After a move of the media folder, the settings show the space and the files
// the new folder holds (the type notes beside the files and the folder's own
// mark left out): the segments of the videos, the thumbnails, the library's
// pictures that no group holds. Then the media go back to the default folder.
test('after a move of the media folder the settings show the space and the number of files the new folder holds', async () => {
  await viewer.invoke('send_media_file', { groupId, filePath: makePicture('movida.png', 300, 200, 63), mimeType: 'image/png', batchTs: null });
  const dest = join(viewer.home, 'otra-carpeta');
  mkdirSync(dest);
  await viewer.invoke('set_media_path', { path: dest });
  const moved = await viewer.invoke('migrate_media', {});
  assert.equal(moved.errors, 0, JSON.stringify(moved));
  const held = readdirSync(dest, { recursive: true }).map((f) => join(dest, f))
    .filter((f) => statSync(f).isFile() && !f.endsWith('.mime') && !f.split('/').pop().startsWith('.'));
  const bytes = held.reduce((sum, f) => sum + statSync(f).size, 0);
  assert.ok(held.length >= 2, `${held.length} files moved`);
  const { page } = await oneViewerPage();
  await page.getByRole('button', { name: '⚙ Ajustes' }).click();
  const card = page.locator('.storage-card');
  await card.locator('.card-value', { hasText: /\d/ }).waitFor();
  const breakdown = await viewer.invoke('get_media_storage_breakdown', {});
  assert.deepEqual([breakdown.total_files, breakdown.total_bytes], [held.length, bytes]);
  assert.equal(await card.locator('.card-value').textContent(), formatBytes(bytes));
  assert.match(await card.locator('.card-sub').textContent(), new RegExp(`^${held.length} archivos en `));
  await page.getByRole('button', { name: '⚙ Ajustes' }).click();
  await page.locator('.settings-view').waitFor({ state: 'detached' });
  assert.equal((await viewer.invoke('migrate_media_to_default', {})).errors, 0);
  await viewer.invoke('reset_media_path', {});
});

test('the storage use dialog shows get_media_storage_breakdown group by group; a short press hints, a 1.2 s hold deletes a group\'s media, then everything (page clock)', async () => {
  // A group of the user's own with a picture no other group holds.
  const own = await viewer.invoke('create_new_group', { name: 'Borrable', description: '', tags: [] });
  await viewer.invoke('send_media_file', { groupId: own.id, filePath: makePicture('borrable.png', 300, 200, 61), mimeType: 'image/png', batchTs: null });
  // And one in the shared group that no album of the library holds.
  const loose = await viewer.invoke('send_media_file', { groupId, filePath: makePicture('suelta_final.png', 300, 200, 62), mimeType: 'image/png', batchTs: null });
  assert.equal((await viewer.invoke('get_messages', { groupId, limit: 50 })).find((m) => m.id === loose.id)?.media_on_disk, true);
  const { page, calls, errors } = await oneViewerPage();
  await page.getByRole('button', { name: '⚙ Ajustes' }).click();
  await page.locator('.storage-card').click();
  const dialog = page.locator('.storage-usage-dialog');
  await dialog.waitFor();
  // What the dialog shows, read back as the backend's record would be drawn.
  const drawn = () => dialog.evaluate((d) => ({
    total: d.querySelector('.total')?.textContent ?? null,
    sub: d.querySelector('.total-card .sub')?.textContent ?? null,
    all: !!d.querySelector('.total-card .hold-delete'),
    rows: [...d.querySelectorAll('.group-row')].map((r) => ({
      avatar: r.querySelector('.avatar').textContent,
      name: r.querySelector('.name').textContent,
      files: r.querySelector('.info .sub').textContent,
      bar: r.querySelector('.bar span').style.width,
      size: r.querySelector('.size').textContent,
    })),
    empty: !!d.querySelector('.modal-body > .muted'),
  }));
  const expected = (b) => {
    const first = Number(b.groups[0]?.bytes ?? 0);
    return {
      total: formatBytes(b.total_bytes),
      sub: `${b.total_files} archivos · ${b.total_groups} grupos`,
      all: Number(b.total_files) > 0,
      rows: b.groups.map((g) => ({
        avatar: g.name ? g.name[0].toUpperCase() : '?',
        name: g.name || g.id.slice(0, 8),
        files: `${g.file_count} archivos`,
        bar: `${first === 0 ? 0 : Math.max(2, Math.round((Number(g.bytes) * 100) / first))}%`,
        size: formatBytes(g.bytes),
      })),
      empty: b.groups.length === 0,
    };
  };
  // The backend's record is read again at each look: a deletion answers once
  // its last file is gone, and the page asks for the record only then.
  const matches = async () => {
    let b = null;
    await waitFor('the dialog to match the breakdown', async () => {
      b = await viewer.invoke('get_media_storage_breakdown', {});
      return JSON.stringify(await drawn()) === JSON.stringify(expected(b));
    }, 10_000).catch(async (e) => {
      throw new Error(`${e.message}\nshown ${JSON.stringify(await drawn())}\nheld  ${JSON.stringify(expected(b))}`);
    });
    return b;
  };
  const before = await matches();
  assert.ok(before.groups.length >= 2, JSON.stringify(before));
  const index = before.groups.findIndex((g) => g.id === own.id);
  assert.ok(index >= 0 && before.groups[index].file_count === 1, JSON.stringify(before.groups));
  await atBothSizes(page, 'storage-usage', async (at) => {
    assert.equal(await reachable(dialog.locator('.modal-header .close-btn')), true, `✕ at ${at}`);
  });

  // Held on the group's row: released at 300 ms, its hint for 2.5 s; at 500 ms nothing.
  await standStill(page);
  const row = dialog.locator('.group-row').nth(index);
  const button = row.locator('.hold-delete');
  const hint = row.locator('.hint');
  const deletions = () => calls.filter((c) => c.cmd === 'delete_group_media' || c.cmd === 'delete_all_media');
  await row.hover();
  await holdOn(page, button, 300);
  assert.equal(await hint.textContent(), '⚠ Mantén pulsado');
  await page.clock.runFor(2499);
  assert.equal(await hint.count(), 1);
  await page.clock.runFor(1);
  await hint.waitFor({ state: 'detached' });
  await holdOn(page, button, 500);
  assert.equal(await hint.count(), 0);
  assert.deepEqual(deletions(), []);
  // Held 1.2 s: that group's media goes, and the dialog follows the backend.
  await holdOn(page, button, 1250);
  await waitFor('the deletion', () => deletions().length === 1, 10_000);
  assert.deepEqual(deletions().map((c) => [c.cmd, c.args]), [['delete_group_media', { groupId: own.id }]]);
  const after = await waitFor('the group\'s media gone', async () => {
    const b = await viewer.invoke('get_media_storage_breakdown', {});
    return b.groups.some((g) => g.id === own.id) ? null : b;
  }, 10_000);
  assert.ok(after.total_files < before.total_files);
  await matches();

  // "Eliminar todo": the same hint at a short press, then every stored copy goes
  // but those of the user's library (the Media area's files).
  const all = dialog.locator('.total-card .hold-delete');
  await holdOn(page, all, 200);
  await dialog.locator('.total-card .hint', { hasText: '⚠ Mantén pulsado para eliminar' }).waitFor();
  await holdOn(page, all, 1250);
  await waitFor('everything deleted', () => deletions().length === 2, 10_000);
  assert.deepEqual(deletions()[1].args, {});
  assert.equal(deletions()[1].cmd, 'delete_all_media');
  const onDisk = async () => (await viewer.invoke('get_messages', { groupId, limit: 50 })).find((m) => m.id === loose.id)?.media_on_disk;
  await waitFor('the loose picture\'s copy gone', async () => (await onDisk()) === false, 10_000);
  const none = await matches();
  assert.ok(none.total_files < after.total_files, `${none.total_files} of ${after.total_files} files left`);
  await atBothSizes(page, 'storage-usage-after');
  // A click beside the dialog closes it.
  await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
  await dialog.waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
});

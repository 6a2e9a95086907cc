// The media views in Debian's chromium against two real backends on this
// namespace's loopback: the poster and the viewer, one group between them,
// videos made by ffmpeg here (H.264 and AAC). One world for the whole file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Backend, quorbellePath, startPeerOf } from './backend.mjs';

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

async function meshReady(from, to, group) {
  const limit = Date.now() + 40_000;
  for (let i = 0; Date.now() < limit; i++) {
    const sent = await from.invoke('send_message', { groupId: group, text: `calentando ${i}` });
    const until = Date.now() + 3000;
    while (Date.now() < until) {
      if ((await to.invoke('get_messages', { groupId: group, limit: 50 })).some((m) => m.id === sent.id)) return;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('no message crossed between the two users');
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
  poster = new Backend('poster');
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
  await browser?.close();
  await viewer?.stop();
  await poster?.stop();
  if (files) rmSync(files, { recursive: true, force: true });
});

// The viewer's page with every command, media-server request and event it gets
// recorded; past the connection overlay, the group open.
async function viewerPage({ clock = false, init = null, beforeOpen = null } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const calls = [];
  const media = [];
  const events = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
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
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('button', { name: 'Entendido, continuar' }).click();
  if (beforeOpen) await beforeOpen(page);
  await page.locator('.group-item', { hasText: 'Paseos' }).click();
  await page.locator('.chat-view h2').filter({ hasText: 'Paseos' }).waitFor();
  return { context, page, calls, media, events, errors };
}

const callsOf = (calls, cmd) => calls.filter((c) => c.cmd === cmd);

// Waits for the lightbox's video to satisfy `test` (run in the page with the
// element and `arg`); a timeout names the element's state.
async function videoState(page, what, test, arg = null, ms = 60_000) {
  try {
    await page.waitForFunction(test, arg, { timeout: ms });
  } catch (e) {
    const state = await page.evaluate(() => {
      const v = document.querySelector('.lightbox video');
      return v ? { src: v.currentSrc, t: v.currentTime, d: v.duration, paused: v.paused, seeking: v.seeking, ready: v.readyState,
        net: v.networkState, error: v.error?.message ?? v.error?.code ?? null } : null;
    });
    const served = viewer.log().split('\n').filter((l) => l.includes('[MEDIA-SERVER]')).slice(-8).join('\n');
    throw new Error(`${what}: ${e.message} ${JSON.stringify(state)}\n${served}`);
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
  // The player asked the backend for the same start.
  const asked = callsOf(opened, 'fetch_hls_segment').map((c) => c.args.cid);
  for (const c of [hlsVideo.hls_init_cid, ...segs.slice(0, 3)]) assert.ok(asked.includes(c), c);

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
    beforeOpen: async (p) => p.clock.pauseAt((await p.evaluate(() => Date.now())) + 250),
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
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 250);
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

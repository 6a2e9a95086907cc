// Video playback benchmark: two real backends in one network namespace, a
// 1080p H.264 + AAC clip made by ffmpeg posted on one, played on the other's
// page in Debian's chromium. Prints, for the clip opened before its start was
// prefetched (played from the partial file while it downloads) and for one
// opened after (streamed through hls.js), the time from the click to the first
// decoded frame and from a seek 60 s ahead to the first frame there (for the
// partial file a click on the scrub track, while the file still downloads), and
// the same for the first clip once it is held whole.
// The namespace's loopback between the two nodes is held to QB_BENCH_RATE (a
// tc rate, 40mbit by default), so that the partial file is still arriving when
// the seek comes; the page's own traffic to the viewer's bridge and media
// server is not held, as on a real computer. Only this namespace is touched.
// The stream is measured after the partial file is whole, on a free link.
// QB_BENCH_TRACE=<file> writes there the page's media requests and answers,
// the video's events and both nodes' logs, on one clock from the start.
// Run inside a network namespace of its own:
//   QB_QUORBELLE=build/test/desktop/quorbelle scripts/in_netns.sh node frontend/bench/media_playback.mjs
// or `ninja -C build/test frontend_media_benchmark`.
import { existsSync, mkdtempSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Backend, quorbellePath, startPeerOf } from '../test/backend.mjs';

const chromiumPath = process.env.QB_CHROMIUM || '/usr/bin/chromium';
const SECONDS = Number(process.env.QB_BENCH_SECONDS || 90);
// The clip played while it downloads is longer (about 130 MiB, some 30 s at
// 40mbit), so that the seek comes while the download still runs.
const PARTIAL_SECONDS = Number(process.env.QB_BENCH_PARTIAL_SECONDS || 180);
const RATE = process.env.QB_BENCH_RATE || '40mbit';
if (!existsSync(chromiumPath) || !quorbellePath) {
  console.log(`needs chromium at ${chromiumPath} and QB_QUORBELLE`);
  process.exit(77);
}
const { chromium } = await import('playwright-core');

const files = mkdtempSync(join(tmpdir(), 'qb-media-bench-'));
function clip(name, seed, seconds) {
  const path = join(files, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=1920x1080:rate=30:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=${400 + seed}:duration=${seconds}`,
    '-vf', `drawtext=text='${seed}':fontsize=96:x=40:y=40`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '60', '-keyint_min', '60', '-sc_threshold', '0',
    '-b:v', '6M', '-maxrate', '6M', '-bufsize', '6M', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '128k',
    '-movflags', '+faststart', path]);
  return path;
}

// Holds the loopback to RATE, except for the TCP ports in `free` (either end),
// which go through a class of their own. Refuses unless it runs in a network
// namespace other than its parent's with nothing but a loopback (the one
// scripts/in_netns.sh makes), so that the machine's own loopback is never slowed.
function throttleLoopback(free) {
  let own = false;
  try {
    const links = execFileSync('ip', ['-o', 'link', 'show'], { encoding: 'utf8' }).trim().split('\n');
    own = readlinkSync('/proc/self/ns/net') !== readlinkSync(`/proc/${process.ppid}/ns/net`)
      && links.length === 1 && /^\d+: lo:/.test(links[0]);
  } catch {}
  if (!own) throw new Error('not in a network namespace of its own: run through scripts/in_netns.sh');
  const tc = (...args) => execFileSync('tc', args, { stdio: ['ignore', 'ignore', 'inherit'] });
  // Class 1:20 (every packet unless a filter says otherwise) is held to RATE;
  // 1:10 runs far faster than anything here needs.
  tc('qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '20');
  tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', '10gbit', 'burst', '16mb', 'cburst', '16mb', 'quantum', '200000');
  tc('class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:20', 'htb', 'rate', RATE, 'ceil', RATE, 'burst', '256kb', 'quantum', '200000');
  for (const port of free) {
    for (const end of ['sport', 'dport']) {
      tc('filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32', 'match', 'ip', end, String(port), '0xffff', 'flowid', '1:10');
      tc('filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ipv6', 'prio', '2', 'u32', 'match', 'ip6', end, String(port), '0xffff', 'flowid', '1:10');
    }
  }
}

async function until(what, fn, ms = 120_000) {
  const limit = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > limit) throw new Error(`no ${what} after ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The time (on this process's clock: the page's may stand still) from `act`
// to the first decoded frame of the lightbox's video at or past `atLeast`
// seconds of media time. Every lightbox video reports its frames as soon as it
// exists.
let frameWaiter = null;
const traceStart = performance.now();
const traced = [];
const trace = (what) => process.env.QB_BENCH_TRACE && traced.push(`${(performance.now() - traceStart).toFixed(0).padStart(7)} ${what}`);
async function watchFrames(page) {
  await page.exposeFunction('__benchFrame', (mediaTime) => frameWaiter?.(mediaTime));
  await page.exposeFunction('__benchTrace', (what) => trace(what));
  await page.evaluate(() => {
    const watch = (v) => {
      if (v.__benchWatch) return;
      v.__benchWatch = true;
      for (const e of ['loadstart', 'loadedmetadata', 'loadeddata', 'canplay', 'playing', 'waiting', 'stalled', 'seeking', 'seeked', 'error', 'emptied']) {
        v.addEventListener(e, () => window.__benchTrace(`video ${e} t=${v.currentTime.toFixed(2)} ready=${v.readyState} src=${v.currentSrc.slice(-12)}`));
      }
      const next = () => v.requestVideoFrameCallback((_now, meta) => {
        window.__benchFrame(meta.mediaTime);
        next();
      });
      next();
    };
    new MutationObserver(() => document.querySelectorAll('.lightbox video').forEach(watch))
      .observe(document.body, { subtree: true, childList: true });
  });
}
async function toFrame(act, atLeast) {
  let done;
  const arrived = new Promise((resolve) => (done = resolve));
  const start = performance.now();
  frameWaiter = (t) => {
    if (t >= atLeast) {
      trace(`frame ${t.toFixed(2)}`);
      done(performance.now());
    }
  };
  await act();
  const at = await Promise.race([arrived, new Promise((_, reject) => setTimeout(() => reject(new Error('no frame')), 180_000))]);
  frameWaiter = null;
  return at - start;
}

const poster = new Backend('bench-poster');
let viewer;
let browser;
try {
  // Made before the backends start: a bridge connection left idle that long
  // would be closed under the first command.
  const made = Date.now();
  const paths = [clip('partial.mp4', 1, PARTIAL_SECONDS), clip('stream.mp4', 2, SECONDS)];
  console.log(`1080p clips of ${PARTIAL_SECONDS} s and ${SECONDS} s made in ${((Date.now() - made) / 1000).toFixed(1)} s`);
  await poster.start();
  viewer = await startPeerOf(poster, 'bench-viewer');
  for (const b of [poster, viewer]) await b.invoke('acknowledge_seed_phrase');
  const group = await poster.invoke('create_new_group', { name: 'Cine', description: '', tags: [] });
  await viewer.invoke('join_group', { groupId: group.id });
  await until('gossip between the two', async () => {
    const sent = await poster.invoke('send_message', { groupId: group.id, text: 'hola' });
    await new Promise((r) => setTimeout(r, 1000));
    return (await viewer.invoke('get_messages', { groupId: group.id, limit: 50 })).some((m) => m.id === sent.id);
  });
  const records = [];
  for (const path of paths) {
    // Media of one sender and one second show as one album, whose tiles are not
    // the chat's video tiles: each clip goes out in a second of its own.
    if (records.length) await new Promise((r) => setTimeout(r, 1100));
    const r = await poster.invoke('send_media_file', { groupId: group.id, filePath: path, mimeType: 'video/mp4', batchTs: null });
    await until('the message on the viewer', async () => (await viewer.invoke('get_messages', { groupId: group.id, limit: 50 }))
      .some((m) => m.id === r.id));
    records.push(r);
  }
  for (const r of records) {
    console.log(`${r.media_filename}: ${(r.media_size / 1048576).toFixed(1)} MiB, ${r.hls_segment_cids?.length ?? 0} HLS segments`);
  }

  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required'] });
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  // Scrub mode from the start: its track seeks the way the user does.
  await context.addInitScript(() => localStorage.setItem('video-mode', 'scrub'));
  const page = await context.newPage();
  // The backend's download reports, as the page gets them.
  const progress = new Map();
  const ready = new Set();
  const readyAt = new Map();
  page.on('websocket', (ws) => ws.on('framereceived', (f) => {
    try {
      const msg = JSON.parse(f.payload);
      if (msg.event === 'media-progress' && msg.payload?.cid) {
        progress.set(msg.payload.cid, msg.payload);
        trace(`progress ${msg.payload.cid.slice(0, 8)} ${msg.payload.bytes_received}`);
      }
      if (msg.event === 'media-ready' && !ready.has(msg.payload)) {
        ready.add(msg.payload);
        readyAt.set(msg.payload, performance.now());
      }
    } catch {}
  }));
  page.on('request', (r) => r.url().includes('/media/') && trace(`GET ${r.url().slice(-20)} ${r.headers().range ?? ''}`));
  page.on('response', (r) => r.url().includes('/media/') && trace(`${r.status()} ${r.url().slice(-20)} ${r.headers()['content-range'] ?? ''} ${r.headers()['content-length'] ?? ''}`));
  page.on('requestfinished', (r) => r.url().includes('/media/') && trace(`done ${r.url().slice(-20)}`));
  page.on('requestfailed', (r) => r.url().includes('/media/') && trace(`failed ${r.url().slice(-20)} ${r.failure()?.errorText}`));
  await page.clock.install();
  await page.goto(viewer.url);
  await watchFrames(page);
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true', null, { timeout: 30_000 });
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('button', { name: 'Entendido, continuar' }).click();
  // The page clock stands while the first clip is opened: no prefetch runs before.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 250);
  await page.locator('.group-item', { hasText: 'Cine' }).click();
  const tileOf = (r) => page.locator(`.media-container[data-cid="${r.media_cid}"] .media-video-wrap`);
  await tileOf(records[0]).waitFor();
  // Held from here on: the tiles' thumbnails came over the free link, since the
  // standing page clock retries none that is late.
  const pagePorts = [Number(new URL(viewer.url).port), Number(await viewer.invoke('get_media_server_port', {}))];
  throttleLoopback(pagePorts);
  console.log(`loopback between the nodes held to ${RATE}; the page's ports ${pagePorts.join(' and ')} are not`);

  const results = [];
  const clickedAt = performance.now();
  trace('click');
  const first = await toFrame(() => tileOf(records[0]).click(), 0);
  const atFirst = progress.get(records[0].media_cid);
  const firstNote = ready.has(records[0].media_cid)
    ? 'whole file there'
    : `${((atFirst?.bytes_received ?? 0) / 1048576).toFixed(1)} of ${((atFirst?.total_size ?? 0) / 1048576).toFixed(1)} MiB there`;
  await page.clock.resume();
  // A seek 60 s ahead, as the user makes it: a click on the scrub mode's track,
  // which also points the download at that byte.
  await until('the metadata', () => page.evaluate(() => document.querySelector('.lightbox video')?.duration > 0));
  const [now, duration] = await page.evaluate(() => {
    const v = document.querySelector('.lightbox video');
    return [v.currentTime, v.duration];
  });
  const cid = records[0].media_cid;
  const had = progress.get(cid);
  const downloading = !ready.has(cid) && !!had && had.total_size > 0;
  const haveFraction = downloading ? had.bytes_received / had.total_size : 1;
  const fraction = Math.min(0.95, (now + 60) / duration);
  const track = await page.locator('.video-progress-track').boundingBox();
  const seekPartial = await toFrame(() => page.mouse.click(track.x + track.width * fraction, track.y + track.height / 2),
    fraction * duration - 1);
  const partialAtSeek = downloading && !ready.has(cid);
  results.push(['partial file', first, seekPartial]);
  await page.keyboard.press('Escape');
  // The stream is measured once the first file is whole, so that the two do
  // not share the held link.
  await until('the first file whole', () => ready.has(cid), 600_000);
  const wholeAfter = readyAt.get(cid) - clickedAt;

  // The same video again, now held whole: played from the file on disk.
  const whole = await toFrame(() => tileOf(records[0]).click(), 0);
  await until('the metadata', () => page.evaluate(() => document.querySelector('.lightbox video')?.duration > 0));
  const seekWhole = await toFrame(() => page.evaluate(() => {
    const v = document.querySelector('.lightbox video');
    v.currentTime = Math.min(v.duration - 1, v.currentTime + 60);
  }), 58);
  results.push(['file held whole', whole, seekWhole]);
  await page.keyboard.press('Escape');

  await page.locator(`.media-container[data-cid="${records[1].media_cid}"] .media-video-wrap.media-ready-ring`).waitFor({ timeout: 120_000 });
  const second = await toFrame(() => tileOf(records[1]).click(), 0);
  const seekStream = await toFrame(() => page.evaluate(() => {
    const v = document.querySelector('.lightbox video');
    v.currentTime = Math.min(v.duration - 1, v.currentTime + 60);
  }), 58);
  results.push(['hls.js stream', second, seekStream]);

  console.log('\n  opened as                click -> first frame   seek -> frame');
  for (const [name, a, b] of results) {
    console.log(`  ${name.padEnd(22)} ${a.toFixed(0).padStart(10)} ms ${b.toFixed(0).padStart(11)} ms`);
  }
  console.log(`\n  partial file: first frame with ${firstNote}; seek to ${(fraction * 100).toFixed(0)} % `
    + `(${(fraction * duration - now).toFixed(0)} s ahead) with ${(haveFraction * 100).toFixed(0)} % downloaded; `
    + `still partial at the seek: ${partialAtSeek ? 'yes' : 'no'}; whole ${(wholeAfter / 1000).toFixed(1)} s after the click`);
  console.log(`  seek/click ratio: partial ${(results[0][2] / results[0][1]).toFixed(2)}, stream ${(results[2][2] / results[2][1]).toFixed(2)}`);
  await context.close();
} finally {
  if (process.env.QB_BENCH_TRACE) {
    writeFileSync(process.env.QB_BENCH_TRACE, `${traced.join('\n')}\n--- viewer\n${viewer?.log() ?? ''}\n--- poster\n${poster.log()}`);
  }
  await browser?.close();
  await viewer?.stop();
  await poster.stop();
  rmSync(files, { recursive: true, force: true });
}

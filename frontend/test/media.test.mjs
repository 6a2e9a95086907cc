// The media views' rules: URLs and the cache breaker, readiness, the video
// choices, gestures, badges, the prefetch queue and the upload estimate.
import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import {
  mediaUrl, thumbUrl, thumbHqUrl, playlistUrl, thumbSource, isReady, crossesGate, wantsHls, canPlay, placeholderText,
  seekOffset, segmentCidOf, entriesFrom, gestureAxis, volumeAfterDrag, zoomAfterWheel, startIndex, healthBars,
  backupBadge, sourceChips, prefetchTasks, mimeOfName, isMediaPath, baseName, uploadEstimate, stripPercent, galleryList,
  shareLink, mediaMenuPlace, waitingText, SegmentAsks, TWO_MIB,
} from '../src/lib/media_rules.js';
import { MediaPrefetchQueue } from '../src/lib/prefetch.js';
import { applyVideoVolume, saveVideoVolume, storeVideoVolume } from '../src/lib/prefs.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);

test('URL forms carry the cache breaker, except the playlist, and are empty without a port or CID', () => {
  assert.equal(mediaUrl(4000, A, {}), `http://localhost:4000/media/${A}`);
  assert.equal(mediaUrl(4000, A, { [A]: 2 }), `http://localhost:4000/media/${A}?v=2`);
  assert.equal(thumbUrl(4000, A, { [A]: 1 }), `http://localhost:4000/thumb/${A}?v=1`);
  assert.equal(thumbHqUrl(4000, A, { [A]: 0 }), `http://localhost:4000/thumb_hq/${A}`);
  assert.equal(playlistUrl(4000, A, { [A]: 3 }), `http://localhost:4000/hls/${A}/playlist.m3u8`);
  for (const f of [mediaUrl, thumbUrl, thumbHqUrl, playlistUrl]) {
    assert.equal(f(0, A, {}), '');
    assert.equal(f(4000, '', {}), '');
  }
});

test('a tile\'s picture: the inline thumbnail, the thumbnail CID, then the large or small server thumbnail', () => {
  const port = 4000;
  assert.equal(thumbSource({ media_cid: A, thumb_data_b64: 'QQ==', thumb_cid: B }, port, {}), 'data:image/jpeg;base64,QQ==');
  assert.equal(thumbSource({ media_cid: A, thumb_cid: B }, port, {}), `http://localhost:4000/media/${B}`);
  assert.equal(thumbSource({ media_cid: A }, port, {}), `http://localhost:4000/thumb_hq/${A}`);
  // The gallery's tile size decides between the two server thumbnails.
  assert.equal(thumbSource({ media_cid: A }, port, {}, 170), `http://localhost:4000/thumb/${A}`);
  assert.equal(thumbSource({ media_cid: A }, port, {}, 180), `http://localhost:4000/thumb_hq/${A}`);
});

test('readiness: on disk, start-ready, reported ready, or an HLS video whose start segments are all here', () => {
  const segs = ['', 's1', 's2', 's3', 's4'];
  const video = { media_cid: A, media_type: 'video/mp4', hls_init_cid: 'i', hls_segment_cids: segs };
  const cases = [
    [{ media_cid: A, media_on_disk: true }, {}, true],
    [{ media_cid: A, media_start_ready: true }, {}, true],
    [{ media_cid: A }, { [A]: true }, true],
    [{ media_on_disk: true }, {}, false],
    [video, { i: true, s1: true, s2: true }, false],
    [video, { i: true, s1: true, s2: true, s3: true }, true],
    [video, { s1: true, s2: true, s3: true }, false],
    [{ ...video, hls_segment_cids: ['', ''] }, { i: true }, false],
    [{ ...video, media_type: 'image/png' }, { i: true, s1: true, s2: true, s3: true }, false],
  ];
  for (const [item, ready, want] of cases) assert.equal(isReady(item, ready), want, JSON.stringify([item, ready]));
});

test('the 2 MiB gate: crossed once by a series of progress reports', () => {
  const series = [1_000_000, 2_500_000, 3_000_000];
  let prev;
  let raised = 0;
  for (const n of series) {
    const next = { bytes_received: n, total_size: 5_000_000 };
    if (crossesGate(prev, next)) raised += 1;
    prev = next;
  }
  assert.equal(raised, 1);
  assert.equal(crossesGate(undefined, { bytes_received: TWO_MIB }), true);
  assert.equal(crossesGate({ bytes_received: TWO_MIB - 1 }, { bytes_received: TWO_MIB }), true);
  assert.equal(crossesGate({ bytes_received: TWO_MIB }, { bytes_received: TWO_MIB + 10 }), false);
});

test('the lightbox video: HLS or plain, when it can play, and the placeholder line', () => {
  const item = { media_cid: A, media_type: 'video/mp4', hls_manifest: '#EXTM3U', hls_init_cid: 'i', hls_segment_cids: ['s1'], media_available: true };
  // Not ready and still available somewhere: the plain file, once enough of it is here.
  assert.equal(wantsHls(item, {}), false);
  assert.equal(wantsHls({ ...item, media_available: false }, {}), true);
  assert.equal(wantsHls(item, { i: true, s1: true }), true);
  assert.equal(wantsHls({ ...item, media_on_disk: true }, { i: true, s1: true }), false);
  assert.equal(wantsHls({ ...item, hls_manifest: '' }, { i: true, s1: true }), false);
  assert.equal(canPlay(item, false, {}, undefined), false);
  assert.equal(canPlay(item, false, {}, { bytes_received: TWO_MIB - 1, total_size: 0 }), false);
  assert.equal(canPlay(item, false, {}, { bytes_received: TWO_MIB, total_size: 0 }), true);
  assert.equal(canPlay(item, false, {}, { bytes_received: 1000, total_size: 1000 }), true);
  assert.equal(canPlay(item, true, { i: true, s1: true }, undefined), true);
  assert.equal(canPlay(item, false, { [A]: true }, undefined), true);
  assert.equal(placeholderText(undefined), 'Buscando peers...');
  assert.equal(placeholderText({ bytes_received: 5, total_size: 0 }), 'Recibiendo datos...');
  assert.equal(placeholderText({ bytes_received: 999, total_size: 10_000 }), 'Descargando: 9%');
});

test('a seek moves the download to the same fraction of the file, only while one runs', () => {
  assert.equal(seekOffset(30, 60, { total_size: 10_000_000 }, 0), 5_000_000);
  assert.equal(seekOffset(30, 60, { total_size: 0 }, 8_000), 4_000);
  assert.equal(seekOffset(30, 60, undefined, 8_000), null);
  assert.equal(seekOffset(30, NaN, { total_size: 100 }, 0), null);
  assert.equal(seekOffset(30, 60, { total_size: 0 }, 0), null);
});

test('segment CIDs in URLs and the entries ahead', () => {
  assert.equal(segmentCidOf(`http://localhost:1/hls/${A}/seg_0af3.m4s`), '0af3');
  assert.equal(segmentCidOf(`http://localhost:1/hls/${A}/init_${B}.mp4?x=1`), B);
  assert.equal(segmentCidOf(`http://localhost:1/hls/${A}/playlist.m3u8`), null);
  assert.equal(segmentCidOf('seg_XYZ.m4s'), null);
  assert.deepEqual(entriesFrom(['a', 'b', 'c', 'd', 'e'], 3, 3), ['d', 'e']);
  assert.deepEqual(entriesFrom(['a', 'b'], 5, 4), []);
});

test('scrub gestures: the 8 px lock, vertical only when |dy| > 4|dx|, the volume of a drag', () => {
  const cases = [[8, 8, null], [0, -8, null], [9, 40, 'vertical'], [9, 30, 'horizontal'], [9, 36, 'horizontal'],
    [9, 37, 'vertical'], [-2, 9, 'vertical'], [9, 0, 'horizontal'], [0, 9, 'vertical'], [-9, -40, 'vertical']];
  for (const [dx, dy, want] of cases) assert.equal(gestureAxis(dx, dy), want, `${dx},${dy}`);
  assert.equal(volumeAfterDrag(0, -150), 1);
  assert.equal(volumeAfterDrag(0.5, 75), 0);
  assert.equal(volumeAfterDrag(0.5, 300), 0);
});

test('the wheel zoom steps by 0.15 within 0.2 and 5', () => {
  assert.equal(zoomAfterWheel(0.2, 100), 0.2);
  assert.equal(zoomAfterWheel(5, -100), 5);
  assert.ok(Math.abs(zoomAfterWheel(1, -1) - 1.15) < 1e-9);
  assert.ok(Math.abs(zoomAfterWheel(1, 1) - 0.85) < 1e-9);
});

test('the lightbox starts at the item, else at its CID, else at the first entry', () => {
  const x = { media_cid: A };
  const list = [{ media_cid: B }, { media_cid: A }, x];
  assert.equal(startIndex(list, x), 2);
  assert.equal(startIndex(list, { media_cid: A }), 1);
  assert.equal(startIndex(list, { media_cid: 'c' }), 0);
});

test('health bars, backup badge and source chips', () => {
  assert.deepEqual(healthBars(undefined), { pulse: true, lit: 0, colour: null, title: '' });
  assert.equal(healthBars({ replicas: 0 }), null);
  assert.deepEqual(healthBars({ replicas: 1, includes_self: true }),
    { pulse: false, lit: 1, colour: '#f97316', title: 'Solo tú mantienes esta media' });
  assert.equal(healthBars({ replicas: 1, includes_self: false }).title, '1 usuario mantienen esta media');
  assert.deepEqual(healthBars({ replicas: 4, includes_self: true }),
    { pulse: false, lit: 2, colour: '#eab308', title: '4 usuarios mantienen esta media (incluido tú)' });
  assert.equal(healthBars({ replicas: 5 }).colour, '#22c55e');

  assert.deepEqual(backupBadge(A, false, { [A]: 3 }, { [A]: 1 }), { kind: 'safe', label: 'Seguro', title: 'Respaldo en 3 nodos (firmado)' });
  assert.deepEqual(backupBadge(A, false, {}, { [A]: 2 }), { kind: 'net', label: 'En red · 2', title: 'Respaldo en 2 nodos (según los Lethes)' });
  assert.deepEqual(backupBadge(A, false, {}, { [A]: 1 }), { kind: 'net', label: 'En red', title: 'Respaldo en 1 nodo (según los Lethes)' });
  assert.equal(backupBadge(A, true, {}, {}).label, 'Enviado');
  assert.equal(backupBadge(A, false, {}, {}), null);
  assert.equal(backupBadge('', true, {}, {}), null);

  assert.deepEqual(sourceChips(A, { bytes_received: 1, total_size: 3 }, {}, {}, {}, {}), [{ cls: 'p2p', text: 'P2P 33%' }]);
  assert.deepEqual(sourceChips(A, undefined, {}, {}, {}, {}), [{ cls: 'loading', text: '…' }]);
  assert.deepEqual(sourceChips(A, undefined, { [A]: { in_disk: true } }, {}, {}, {}), [{ cls: 'local', text: 'Local' }]);
  assert.deepEqual(sourceChips(A, undefined, { [A]: { in_disk: false } }, {}, {}, {}), [{ cls: 'nodata', text: 'No disponible' }]);
  assert.deepEqual(sourceChips(A, undefined, { [A]: { in_disk: false } }, { [A]: 'lethe' }, {}, {}), []);
  assert.deepEqual(sourceChips(A, undefined, { [A]: { in_disk: false } }, {}, { [A]: 1 }, {}), []);
  // Its sender is online (or the stream is here): it plays, so it is not "No disponible".
  assert.deepEqual(sourceChips(A, undefined, { [A]: { in_disk: false } }, {}, {}, {}, true), []);
});

test('the waiting player says the share received: of the stream\'s segments, or of the file\'s bytes', () => {
  const item = { hls_segment_cids: ['s1', 's2', 's3', 's4'] };
  assert.equal(waitingText(item, true, undefined, {}, {}), 'Descargando: 0%');
  assert.equal(waitingText(item, true, undefined, { s1: true }, { s3: { in_disk: true } }), 'Descargando: 50%');
  assert.equal(waitingText({ hls_segment_cids: [] }, true, undefined, {}, {}), '');
  const entry = { bytes_received: 100 * 1024 * 1024, total_size: 138 * 1024 * 1024 };
  assert.equal(waitingText({}, false, entry, {}, {}), placeholderText(entry));
  assert.match(waitingText({}, false, entry, {}, {}), /72%/);
  assert.equal(waitingText({}, false, undefined, {}, {}), '');
});

test('segment asks: the needed one at once, one more on its way at a time, a seek replaces the queue', () => {
  const asked = [];
  let t = 0;
  const timers = [];
  const asks = new SegmentAsks((c) => asked.push(c), {
    now: () => t, later: (f, ms) => timers.push([t + ms, f]), held: (c) => c === 'held',
  });
  asks.want(['s1', 's2', 's3']);
  assert.deepEqual(asked, ['s1']);
  asks.arrived('s1');
  assert.deepEqual(asked, ['s1', 's2']);
  // A seek: its segment goes out at once although s2 is still on its way.
  asks.want(['s7', 's8', 'held', 's9']);
  assert.deepEqual(asked, ['s1', 's2', 's7']);
  asks.arrived('s2');
  asks.arrived('s7');
  // s8 goes; "held" is on disk and is not asked; s9 waits for s8.
  assert.deepEqual(asked, ['s1', 's2', 's7', 's8']);
  asks.arrived('s8');
  assert.deepEqual(asked, ['s1', 's2', 's7', 's8', 's9']);
  // Asked again after a failure; an unanswered ask stops counting after its patience.
  asks.retry('s9');
  asks.want(['s9', 's10']);
  assert.deepEqual(asked.slice(-1), ['s9']);
  t = 5000;
  timers.splice(0).forEach(([, f]) => f());
  assert.deepEqual(asked.slice(-2), ['s9', 's10']);
  asks.close();
});

test('prefetch tasks: the thumbnail when needed, the picture, or a video\'s init and three first segments', () => {
  const segs = Array.from({ length: 10 }, (_, i) => `s${i + 1}`);
  const video = { media_cid: A, media_type: 'video/mp4', hls_manifest: 'x', hls_init_cid: 'i', hls_segment_cids: segs,
    thumb_cid: 't', sender_peer_id: 'P' };
  assert.deepEqual(prefetchTasks(video).map((t) => [t.cmd, t.args.cid, t.args.author]), [
    ['prefetch_media', 't', 'P'], ['fetch_hls_segment', 'i', 'P'], ['fetch_hls_segment', 's1', 'P'],
    ['fetch_hls_segment', 's2', 'P'], ['fetch_hls_segment', 's3', 'P']]);
  assert.deepEqual(prefetchTasks({ ...video, thumb_data_b64: 'QQ==' }).length, 4);
  assert.deepEqual(prefetchTasks({ media_cid: A, media_type: 'image/png' }), [{ cmd: 'prefetch_media', args: { cid: A, author: null } }]);
  assert.deepEqual(prefetchTasks({ media_cid: A, media_type: 'video/mp4' }), []);
  assert.deepEqual(prefetchTasks({ media_cid: A, media_type: 'application/pdf' }), []);
});

// A stand-in for the page's IntersectionObserver that the test moves by hand.
function fakeObserver() {
  const box = { watched: new Set(), callback: null, disconnected: false };
  box.make = (_root, callback) => {
    box.callback = callback;
    return {
      observe: (el) => box.watched.add(el),
      unobserve: (el) => box.watched.delete(el),
      disconnect: () => (box.disconnected = true),
    };
  };
  box.show = (el, inside = true) => box.callback([{ target: el, isIntersecting: inside }]);
  return box;
}

test('prefetch: 250 ms in view, one job per CID, three jobs at most, a tile that leaves before its job is dropped', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    const obs = fakeObserver();
    const calls = [];
    const pending = [];
    const run = (cmd, args) => new Promise((resolve) => {
      calls.push([cmd, args.cid]);
      pending.push(resolve);
    });
    const q = new MediaPrefetchQueue(null, { isReady: (it) => it.ready === true, run, observe: obs.make });
    const pic = (cid, extra = {}) => ({ media_cid: cid, media_type: 'image/jpeg', ...extra });
    const els = ['e1', 'e2', 'e3', 'e4', 'e5', 'e6'].map((name) => ({ name }));
    const items = [pic('c1'), pic('c1'), pic('c2'), pic('c3'), pic('c4'), pic('c5', { ready: true })];
    els.forEach((el, i) => q.register(el, items[i]));
    assert.equal(obs.watched.size, 6);

    // Two tiles of one CID within a second: one job.
    obs.show(els[0]);
    mock.timers.tick(249);
    assert.deepEqual(calls, []);
    mock.timers.tick(1);
    assert.deepEqual(calls, [['prefetch_media', 'c1']]);
    mock.timers.tick(400);
    obs.show(els[1]);
    mock.timers.tick(250);
    assert.equal(calls.length, 1);

    // Three more: two start (three jobs in all), the last waits; a ready item never queues.
    for (const el of els.slice(2)) obs.show(el);
    mock.timers.tick(250);
    assert.deepEqual(calls.map((c) => c[1]), ['c1', 'c2', 'c3']);
    // c4 leaves the view while it waits: it goes from the queue.
    obs.show(els[4], false);
    pending[0]();
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(calls.map((c) => c[1]), ['c1', 'c2', 'c3']);
    // Back in view, it is queued again (it left before its job started).
    obs.show(els[4]);
    mock.timers.tick(250);
    assert.deepEqual(calls.map((c) => c[1]), ['c1', 'c2', 'c3', 'c4']);

    // A removed tile's pending timer goes with it; closing stops the watching.
    const late = { name: 'late' };
    q.register(late, pic('c9'));
    obs.show(late);
    q.unregister(late);
    mock.timers.tick(500);
    assert.equal(calls.length, 4);
    q.close();
    assert.equal(obs.disconnected, true);
  } finally {
    mock.timers.reset();
  }
});

test('a job runs its tasks in order and stops at the first failure', async () => {
  const obs = fakeObserver();
  const calls = [];
  const run = async (cmd, args) => {
    calls.push(args.cid);
    if (args.cid === 'i') throw new Error('no peer');
  };
  const q = new MediaPrefetchQueue(null, { isReady: () => false, run, observe: obs.make });
  q.enqueue({ media_cid: A, media_type: 'video/mp4', hls_manifest: 'x', hls_init_cid: 'i', hls_segment_cids: ['s1', 's2'], thumb_cid: 't' });
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(calls, ['t', 'i']);
  assert.equal(q.running, 0);
  q.close();
});

test('one volume memory: unmuted changes are kept, a hand-set silence restores a muted video, odd text changes nothing', () => {
  const storage = new Map();
  const ls = { getItem: (k) => (storage.has(k) ? storage.get(k) : null), setItem: (k, v) => storage.set(k, String(v)) };
  const video = { volume: 0.4, muted: false };
  saveVideoVolume(ls, video);
  assert.equal(storage.get('video-volume'), '0.4');
  video.muted = true;
  video.volume = 0.9;
  saveVideoVolume(ls, video);
  assert.equal(storage.get('video-volume'), '0.4');
  storeVideoVolume(ls, 0);
  const other = { volume: 1, muted: false };
  applyVideoVolume(ls, other);
  assert.deepEqual(other, { volume: 0, muted: true });
  storage.set('video-volume', 'alto');
  const third = { volume: 0.7, muted: false };
  applyVideoVolume(ls, third);
  assert.deepEqual(third, { volume: 0.7, muted: false });
});

test('file types by extension and the dropped paths that are sent', () => {
  assert.equal(mimeOfName('FOTO.PNG'), 'image/png');
  assert.equal(mimeOfName('clip.3gp'), 'video/3gpp');
  assert.equal(mimeOfName('a.b.mkv'), 'video/x-matroska');
  assert.equal(mimeOfName('nota.heic'), 'application/octet-stream');
  assert.equal(mimeOfName('sin_punto'), 'application/octet-stream');
  assert.equal(isMediaPath('/tmp/FOTO.PNG'), true);
  assert.equal(isMediaPath('/tmp/foto.heic'), false);
  assert.equal(baseName('C:\\Users\\ana\\v.mp4'), 'v.mp4');
  assert.equal(baseName('/tmp/dir/'), 'file');
});

test('the upload estimate climbs fast, slows, and stays at 90 % until the upload ends', () => {
  assert.equal(uploadEstimate(0, 400), 68);
  assert.equal(uploadEstimate(undefined, 800), 90);
  assert.equal(uploadEstimate(1_048_576, 400), 68);
  // 100 MiB: 40,000 ms clamped to 30,000.
  assert.equal(uploadEstimate(100 * 1_048_576, 15_000), 68);
  assert.equal(uploadEstimate(100 * 1_048_576, 60_000), 90);
  assert.equal(uploadEstimate(1_048_576, 0), 0);
  const ups = [{ upload_id: 'u1', bytes_total: 0 }, { upload_id: 'u2', bytes_total: 0 }];
  assert.equal(stripPercent(ups, { u1: 0, u2: 400 }, 800, false), 79);
  assert.equal(stripPercent([], {}, 800, false), 0);
  assert.equal(stripPercent(ups, {}, 800, true), 100);
});

test('the gallery list: one tile per CID, kind filter, sorts that keep the order of equal keys', () => {
  const media = [
    { media_cid: 'x', media_type: 'image/png', timestamp: 5, media_size: 10 },
    { media_cid: 'y', media_type: 'video/mp4', timestamp: 7 },
    { media_cid: 'x', media_type: 'image/png', timestamp: 9, media_size: 99 },
    { media_cid: 'z', media_type: 'image/jpeg', timestamp: 5, media_size: 30 },
  ];
  const cids = (l) => l.map((m) => m.media_cid);
  assert.deepEqual(cids(galleryList(media, 'all', 'date_desc')), ['y', 'x', 'z']);
  assert.deepEqual(cids(galleryList(media, 'all', 'date_asc')), ['x', 'z', 'y']);
  assert.deepEqual(cids(galleryList(media, 'all', 'size_desc')), ['z', 'x', 'y']);
  assert.deepEqual(cids(galleryList(media, 'all', 'size_asc')), ['y', 'x', 'z']);
  assert.deepEqual(cids(galleryList(media, 'video', 'date_desc')), ['y']);
  assert.deepEqual(cids(galleryList([media[1]], 'image', 'date_desc')), []);
});

test('share links and the media menu\'s place', () => {
  assert.equal(shareLink([], 'c'), null);
  assert.equal(shareLink(['10.0.0.5:8080/'], 'c'), 'http://10.0.0.5:8080/s/c');
  assert.equal(shareLink(['https://nerve.example/'], 'c'), 'https://nerve.example/s/c');
  assert.deepEqual(mediaMenuPlace(990, 100, 1000, 800), { x: 780, y: 100, flipUp: false });
  assert.equal(mediaMenuPlace(10, 368, 1000, 800).flipUp, true);
  assert.equal(mediaMenuPlace(10, 360, 1000, 800).flipUp, false);
});

// The page's pure helpers: formatting, slider steps, the link rule, the timing
// gates and the subscription loop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatBytes, formatMb, nerveLimitLabel, letheCapacityLabel, stepIndex, NERVE_STEPS, LETHE_STEPS, scoreColour,
  httpsOrFallback, endsInMediaFolder, movedText,
} from '../src/lib/format.js';
import { subscribeAll, leading, trailing } from '../src/lib/timing.js';

test('formatBytes and the nerve dialog megabytes', () => {
  const cases = [[0, '0 B'], [1023, '1023 B'], [1536, '1.5 KB'], [1024 ** 2 * 5.25, '5.3 MB'], [1024 ** 3 * 2, '2.00 GB']];
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, String(n));
  assert.equal(formatMb(700), '700 MB');
  assert.equal(formatMb(1536), '1.5 GB');
});

test('slider steps and their labels', () => {
  assert.deepEqual(NERVE_STEPS.map(nerveLimitLabel), ['100 MB', '250 MB', '500 MB', '1 GB', '2 GB', '5 GB', '10 GB',
    '20 GB', '50 GB', '100 GB', '200 GB', '500 GB', '1 TB', '2 TB', '3 TB', '5 TB', '10 TB', 'Todo el espacio disponible']);
  assert.deepEqual(LETHE_STEPS.map(letheCapacityLabel), ['10 GB', '25 GB', '50 GB', '100 GB', '250 GB', '500 GB',
    '1000 GB', '2.4 TB', '4.9 TB', '9.8 TB', 'Todo el espacio disponible']);
  // A value that is not a step: its own label, the fallback position.
  assert.equal(nerveLimitLabel(700), '700 MB');
  assert.equal(stepIndex(NERVE_STEPS, 700, 3), 3);
  assert.equal(stepIndex(LETHE_STEPS, 0, 2), LETHE_STEPS.length - 1);
  assert.equal(letheCapacityLabel(2048), '2 TB');
});

test('score colours at their thresholds', () => {
  assert.equal(scoreColour(0.5), '#22c55e');
  assert.equal(scoreColour(0.49), '#eab308');
  assert.equal(scoreColour(0.2), '#eab308');
  assert.equal(scoreColour(0.19), '#ef4444');
});

test('a link from a node is followed only when it is https', () => {
  const fallback = 'https://t.me/support';
  const cases = [
    ['https://t.me/quorbelle_new', 'https://t.me/quorbelle_new'],
    ['http://t.me/x', fallback],
    ['javascript:alert(1)', fallback],
    ['JAVASCRIPT:alert(1)', fallback],
    ['data:text/html,<b>x</b>', fallback],
    ['file:///etc/passwd', fallback],
    ['//evil.example/x', fallback],
    ['', fallback],
    [null, fallback],
    [42, fallback],
  ];
  for (const [target, want] of cases) assert.equal(httpsOrFallback(target, fallback), want, String(target));
});

test('a custom media folder named media needs no reorganisation', () => {
  for (const p of ['/data/Media', '/data/media/', 'D:\\Fotos\\MEDIA\\', 'D:\\media']) assert.equal(endsInMediaFolder(p), true, p);
  for (const p of ['/data/fotos', '/data/mymedia', 'D:\\media2', '']) assert.equal(endsInMediaFolder(p), false, p);
  assert.equal(movedText('Listo: ', { moved: 3, skipped: 0, errors: 2 }), 'Listo: 3 movidos, 2 errores');
  assert.equal(movedText('Listo: ', { moved: 1, skipped: 4, errors: 0 }, 'omitidos'), 'Listo: 1 movidos, 4 omitidos');
});

test('one failed subscription does not stop the later ones; each failure is reported', async () => {
  const registered = [];
  const reported = [];
  let asked = 0;
  const listen = async (name) => {
    if (name === 'b') throw 'listen refused';
    registered.push(name);
    return () => {};
  };
  const table = [['a', () => {}], ['b', () => {}], [async () => { asked += 1; }], ['c', () => {}], ['d', () => {}]];
  const stops = await subscribeAll(listen, table, (name, e) => reported.push([name, e]));
  assert.deepEqual(registered, ['a', 'c', 'd']);
  assert.deepEqual(reported, [['b', 'listen refused']]);
  assert.equal(asked, 1);
  assert.equal(stops.length, 3);
});

test('the leading gate fires once per window, the trailing one after the last call', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let lead = 0;
  let trail = 0;
  const l = leading(400, () => (lead += 1));
  const r = trailing(250, () => (trail += 1));
  for (let i = 0; i < 10; i++) {
    l();
    r();
    t.mock.timers.tick(100);
  }
  t.mock.timers.tick(250);
  assert.equal(lead, 3);  // fired at 400, 800 and 1200 ms after the first call of each window
  assert.equal(trail, 1);
});

// A storage with the web view's interface over a map, refusing writes when full.
function storage(entries = {}, full = false) {
  const m = new Map(Object.entries(entries));
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => {
      if (full) throw new Error('QuotaExceededError');
      m.set(k, String(v));
    },
    map: m,
  };
}

test('the six local-storage keys: defaults, odd values and what is written', async () => {
  const prefs = await import('../src/lib/prefs.js');
  assert.deepEqual(prefs.readStartPrefs(storage()), {
    videoMode: 'standard', galleryLayout: 'uniform', galleryShowInfo: true, sharedShowInfo: true, sharedOwner: 'mine',
  });
  assert.deepEqual(prefs.readStartPrefs(storage({
    'video-mode': 'scrub', 'gallery-layout': 'masonry', 'gallery-show-info': 'false', 'shared-show-info': 'false',
    'shared-owner': 'others',
  })), { videoMode: 'scrub', galleryLayout: 'masonry', galleryShowInfo: false, sharedShowInfo: false, sharedOwner: 'others' });
  assert.deepEqual(prefs.readStartPrefs(storage({
    'video-mode': 'Scrub', 'gallery-layout': 'grid', 'gallery-show-info': 'no', 'shared-owner': 'everyone',
  })), { videoMode: 'standard', galleryLayout: 'uniform', galleryShowInfo: true, sharedShowInfo: true, sharedOwner: 'mine' });
  assert.deepEqual(prefs.readStartPrefs(null).sharedOwner, 'mine');

  for (const [raw, want] of [['0.35', 0.35], ['0', 0], ['1', 1], ['1.5', null], ['-0.1', null], ['abc', null], ['', null]]) {
    assert.equal(prefs.readVideoVolume(storage({ 'video-volume': raw })), want, raw);
  }
  const video = { volume: 1, muted: false };
  prefs.applyVideoVolume(storage({ 'video-volume': '0' }), video);
  assert.deepEqual(video, { volume: 0, muted: true });
  const left = { volume: 0.8, muted: false };
  prefs.applyVideoVolume(storage({ 'video-volume': 'loud' }), left);
  assert.deepEqual(left, { volume: 0.8, muted: false });

  const s = storage();
  prefs.saveVideoVolume(s, { volume: 0.5, muted: false });
  prefs.saveVideoVolume(s, { volume: 0.9, muted: true });
  prefs.saveVideoMode(s, 'scrub');
  prefs.saveGalleryLayout(s, 'masonry');
  prefs.saveGalleryShowInfo(s, false);
  prefs.saveSharedShowInfo(s, true);
  prefs.saveSharedOwner(s, 'all');
  assert.deepEqual(Object.fromEntries(s.map), {
    'video-volume': '0.5', 'video-mode': 'scrub', 'gallery-layout': 'masonry', 'gallery-show-info': 'false',
    'shared-show-info': 'true', 'shared-owner': 'all',
  });
  // A full storage keeps the page going.
  prefs.saveSharedOwner(storage({}, true), 'all');
});

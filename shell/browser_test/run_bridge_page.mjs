// Loads the embedded page from the bridge test server in Debian's chromium and
// calls invoke and listen from the page, as the interface does. Exit 77: skipped.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

const args = process.argv.slice(2);
const server = args[args.indexOf('--server') + 1];
const chromiumPath = process.env.QB_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromiumPath)) {
  console.log(`skipped: no chromium at ${chromiumPath}`);
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('skipped: playwright-core is not installed (run scripts/setup.sh)');
  process.exit(77);
}

const child = spawn(server, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  const lines = createInterface({ input: child.stdout });
  lines.once('line', resolve);
  child.once('exit', (code) => reject(new Error(`server exited ${code}`)));
});
const origin = new URL(url).origin;
const limit = setTimeout(() => {
  console.error('browser test took too long');
  child.kill();
  process.exit(1);
}, 240_000);

// "rebind.test" resolves to the bridge's own address, as a DNS rebinding attack
// would make a name of the attacker's resolve.
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--host-resolver-rules=MAP rebind.test 127.0.0.1'],
});
// Another local page on another port: the kind of page that must not reach the bridge.
const otherPage = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<!doctype html><title>other</title>');
});
await new Promise((resolve) => otherPage.listen(0, '127.0.0.1', resolve));
const otherOrigin = `http://127.0.0.1:${otherPage.address().port}`;
const token = new URL(url).searchParams.get('token');
const port = new URL(url).port;
let failed = 0;
let passed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed += 1;
    console.log(`ok ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`FAIL ${name}: ${e.stack || e}`);
  }
}

try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(url);
  await page.waitForFunction(() => window.__quorbelle !== undefined);

  await check('page loads with its title and mount point', async () => {
    assert.equal(await page.title(), 'Quorbelle');
    assert.equal(await page.locator('#app').count(), 1);
  });

  await check('invoke answers a value and rejects with the error string', async () => {
    const r = await page.evaluate(() => window.__quorbelle.invoke('echo', { groupId: 'ab', n: [1, 2] }));
    assert.deepEqual(r, { groupId: 'ab', n: [1, 2] });
    assert.deepEqual(await page.evaluate(() => window.__quorbelle.invoke('echo')), {});
    const err = await page.evaluate(() => window.__quorbelle.invoke('fail', {}).then(() => 'resolved', (e) => e));
    assert.equal(err, 'UPLOAD_CANCELLED');
    const many = await page.evaluate(() =>
      Promise.all([...Array(20).keys()].map((i) => window.__quorbelle.invoke('echo', { i }))));
    assert.deepEqual(many.map((m) => m.i), [...Array(20).keys()]);
  });

  await check('events reach every listener in order; unsubscribe stops them', async () => {
    const second = await context.newPage();
    await second.goto(origin + '/');  // the cookie set by the first load carries the token
    await second.waitForFunction(() => window.__quorbelle !== undefined);
    const subscribe = (p) => p.evaluate(async () => {
      window.got = { a: [], b: [] };
      window.stopA = await window.__quorbelle.listen('new-message', (e) => window.got.a.push(e.payload));
      window.stopB = await window.__quorbelle.listen('new-message', (e) => window.got.b.push(e.payload));
    });
    await subscribe(page);
    await subscribe(second);
    assert.equal(await page.evaluate(() => window.__quorbelle.invoke('emit', { event: 'new-message', count: 300 })), 300);
    const want = [...Array(300).keys()];
    for (const p of [page, second]) {
      await p.waitForFunction(() => window.got.a.length >= 300 && window.got.b.length >= 300);
      const got = await p.evaluate(() => window.got);
      assert.deepEqual(got.a, want);
      assert.deepEqual(got.b, want);
    }
    await page.evaluate(() => { window.stopA(); window.got = { a: [], b: [] }; });
    await page.evaluate(() => window.__quorbelle.invoke('emit', { event: 'new-message', count: 5 }));
    await page.waitForFunction(() => window.got.b.length >= 5);
    await second.waitForFunction(() => window.got.a.length >= 305);
    // A round trip after the emit: anything still to come for the dropped one would be here.
    await page.evaluate(() => window.__quorbelle.invoke('echo', {}));
    assert.deepEqual(await page.evaluate(() => window.got.a), []);
    await second.close();
  });

  await check('every event of the page reaches its own listeners only', async () => {
    const names = ['new-message', 'message-deleted', 'group-deleted', 'groups-changed', 'directory-updated',
      'group-members-updated', 'moderation-updated', 'tombstone-created', 'reputation-updated', 'thumbs-batch',
      'media-progress', 'media-ready', 'media-source', 'upload-progress', 'migrate-progress',
      'storage-volume-status', 'backup-push-started', 'backup-updated', 'health-updated', 'attestations-batch',
      'lethe-fragment-stored', 'peers-changed', 'network-stats', 'nostr-status', 'nostr-peers-discovered',
      'nerve-discovered'];
    await page.evaluate(async (all) => {
      window.byName = {};
      window.stops = [];
      for (const n of all) {
        window.byName[n] = [];
        window.stops.push(await window.__quorbelle.listen(n, (e) => window.byName[n].push([e.event, e.payload])));
      }
    }, names);
    // A progress or count event replaces the one still queued for the page, so of
    // two emitted at once the page may see only the second.
    const folded = ['upload-progress', 'migrate-progress', 'peers-changed', 'nostr-status', 'nostr-peers-discovered'];
    for (const n of names) await page.evaluate((e) => window.__quorbelle.invoke('emit', { event: e, count: 2 }), n);
    await page.waitForFunction(([all, fold]) => all.every((n) => {
      const g = window.byName[n];
      return g.length >= 2 || (fold.includes(n) && g.length === 1 && g[0][1] === 1);
    }), [names, folded]);
    await page.evaluate(() => window.__quorbelle.invoke('echo', {}));
    const got = await page.evaluate(() => { window.stops.forEach((stop) => stop()); return window.byName; });
    for (const n of names) {
      if (folded.includes(n) && got[n].length === 1) assert.deepEqual(got[n], [[n, 1]], n);
      else assert.deepEqual(got[n], [[n, 0], [n, 1]], n);
    }
  });

  await check('a page that falls too far behind gets its subscriptions back and reloads', async () => {
    await page.evaluate(async () => {
      window.lag = { got: [], back: 0, blocked: false };
      window.lagHook = window.__quorbelle.onResubscribed(() => { window.lag.back += 1; });
      window.lagStop = await window.__quorbelle.listen('bridge-lag-test', (e) => {
        // A page busy for 2 s on the first event, while the node sends 20,000 more.
        if (!window.lag.blocked) {
          window.lag.blocked = true;
          const until = Date.now() + 2000;
          while (Date.now() < until) { /* busy */ }
        }
        window.lag.got.push(typeof e.payload === 'number' ? e.payload : -1);
      });
    });
    await page.evaluate(() => window.__quorbelle.invoke('emit', { event: 'bridge-lag-test', count: 20000, pad: 1024 }));
    await page.waitForFunction(() => window.lag.back >= 1, null, { timeout: 30_000 });
    const before = await page.evaluate(() => { const n = window.lag.got.length; window.lag.got = []; return n; });
    assert.ok(before < 20000, `the page fell behind yet got all ${before} events`);
    await page.evaluate(() => window.__quorbelle.invoke('emit', { event: 'bridge-lag-test', count: 3 }));
    await page.waitForFunction(() => window.lag.got.length >= 3);
    await page.evaluate(() => window.__quorbelle.invoke('echo', {}));
    assert.deepEqual(await page.evaluate(() => window.lag.got), [0, 1, 2]);
    // A dropped subscription stays dropped across the next loss.
    await page.evaluate(() => { window.lagStop(); window.lagHook(); window.lag.got = []; });
    await page.evaluate(() => window.__quorbelle.invoke('emit', { event: 'bridge-lag-test', count: 2 }));
    await page.evaluate(() => window.__quorbelle.invoke('echo', {}));
    assert.deepEqual(await page.evaluate(() => window.lag.got), []);
  });

  await check('the content security policy blocks other origins', async () => {
    const blocked = await page.evaluate(async () => {
      const seen = new Promise((resolve) =>
        document.addEventListener('securitypolicyviolation', (e) => resolve([e.effectiveDirective, e.blockedURI]), { once: true }));
      fetch('http://127.0.0.1:9/x').catch(() => {});
      return seen;
    });
    assert.deepEqual(blocked, ['connect-src', 'http://127.0.0.1:9/x']);
  });

  await check('a browser without the token is refused', async () => {
    const stranger = await browser.newContext();
    const p = await stranger.newPage();
    const res = await p.goto(origin + '/');
    assert.equal(res.status(), 401);
    await stranger.close();
  });

  await check('another local page is refused even with the token (Origin)', async () => {
    const stranger = await browser.newContext();
    const p = await stranger.newPage();
    await p.goto(otherOrigin + '/');
    const target = `${origin}/invoke/get_app_version?token=${token}`;
    const answered = p.waitForResponse((r) => r.url() === target);
    // A simple no-cors POST goes out without a preflight; the bridge must refuse it.
    await p.evaluate((t) => { fetch(t, { method: 'POST', mode: 'no-cors', body: '{}' }).catch(() => {}); }, target);
    assert.equal((await answered).status(), 403);
    const socket = await p.evaluate((u) => new Promise((resolve) => {
      const ws = new WebSocket(u);
      ws.onopen = () => resolve('opened');
      ws.onerror = () => resolve('refused');
    }), `ws://127.0.0.1:${port}/events?token=${token}`);
    assert.equal(socket, 'refused');
    await stranger.close();
  });

  await check('a rebound host name is refused even with the token (Host)', async () => {
    const stranger = await browser.newContext();
    const p = await stranger.newPage();
    const res = await p.goto(`http://rebind.test:${port}/?token=${token}`);
    assert.equal(res.status(), 403);
    assert.equal(await p.evaluate(() => window.__quorbelle), undefined);
    const socket = await p.evaluate((u) => new Promise((resolve) => {
      const ws = new WebSocket(u);
      ws.onopen = () => resolve('opened');
      ws.onerror = () => resolve('refused');
    }), `ws://rebind.test:${port}/events?token=${token}`);
    assert.equal(socket, 'refused');
    await stranger.close();
  });

  await check('no page errors', async () => assert.deepEqual(pageErrors, []));
} finally {
  await browser.close();
  otherPage.close();
  child.stdin.end();
  clearTimeout(limit);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);

// The page in Debian's chromium against the real quorbelle backend, one backend
// shared by every test of this file (a second one joins for the peer test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { Backend, quorbellePath, startPeerOf } from './backend.mjs';
import { peerIdOfPhrase } from './peer_id.mjs';

const chromiumPath = process.env.QB_CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromiumPath) || !quorbellePath) {
  console.log(`skipped: needs chromium at ${chromiumPath} and QB_QUORBELLE`);
  process.exit(77);
}
const { chromium } = await import('playwright-core');

// A phrase with a known peer id: the BIP-39 test vector of sixteen zero bytes.
const KNOWN_PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';

let backend;
let browser;
// The other user, started by the first test that needs one.
let peer;

before(async () => {
  backend = new Backend('main');
  await backend.start();
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  await peer?.stop();
  await backend?.stop();
});

// A page of a fresh context, with every command it sends recorded in order.
// Unless a test goes through the first run itself, the phrase counts as saved,
// so no welcome screen covers the page.
// Local mode settled on by an earlier test is the node's choice and would keep
// the connection overlay away: the page starts without it unless the test keeps it.
async function openPage({ clock = false, firstRun = false, of = backend, keepLocalMode = false } = {}) {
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

const names = (calls) => calls.map((c) => c.cmd);

// Stops the page's clock a little ahead of its present: the page's time runs on
// while the test reads it, and a pause cannot go back.
const pauseSoon = async (page) => page.clock.pauseAt((await page.evaluate(() => Date.now())) + 250);

// A round trip through the page's bridge: the requests it started before have
// been seen by then.
const settle = (page) => page.evaluate(() => window.__quorbelle.invoke('get_app_version').catch(() => null));

let identityCommands = false;

test('first run: welcome, the phrase, a display name, then the main view; a reload keeps it', async (t) => {
  identityCommands = await backend.has('get_identity_status');
  if (!identityCommands) {
    t.skip('this backend has no identity commands yet (get_identity_status is not available in this build)');
    return;
  }
  const { context, page } = await openPage({ firstRun: true });
  await page.getByText('Bienvenido a').waitFor();
  await page.getByRole('button', { name: /Crear Usuario Nuevo/ }).click();
  const phrase = await backend.invoke('get_seed_phrase');
  const words = phrase.split(' ');
  await page.getByText(`Guarda estas ${words.length} palabras en un lugar seguro.`).waitFor();
  assert.deepEqual(await page.locator('.seed-word').allTextContents(), words);
  const hold = page.locator('.seed-phrase-dialog .hold-btn');
  const box = await hold.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.getByText('Tu nombre de usuario').waitFor({ timeout: 5000 });
  await page.mouse.up();
  assert.equal((await backend.invoke('get_identity_status')).seed_acknowledged, true);
  const input = page.getByPlaceholder('Escribe tu nombre...');
  const cont = page.getByRole('button', { name: 'Continuar' });
  await input.fill('   ');
  assert.equal(await cont.isDisabled(), true);
  await input.fill('  Ana Prueba  ');
  await cont.click();
  await page.locator('.display-name-dialog').waitFor({ state: 'detached' });
  await page.getByText('Accediendo a la Red').waitFor();
  // The dialog closes before the node's record is read again.
  await page.locator('.sidebar .profile-name', { hasText: 'Ana Prueba' }).waitFor();
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  assert.equal(await page.locator('.welcome-screen').count(), 0);
  assert.equal(await page.locator('.sidebar .profile-name').textContent(), 'Ana Prueba');
  await context.close();
});

test('the start runs its steps in order, carries on past failing ones and subscribes to every event', async () => {
  const { context, page, calls, listens, errors } = await openPage();
  // The first steps, each awaited before the next; the ones without a body in
  // this build fail and the sequence goes on.
  // The storage banner asks for the volumes on its own, beside the sequence.
  const seq = names(calls).filter((c) => c !== 'get_global_score' && c !== 'get_seed_phrase' && c !== 'resolve_storage_volumes');
  assert.ok(names(calls).includes('resolve_storage_volumes'));
  const want = ['get_config_value', 'get_node_info', 'get_app_version', 'get_media_server_port', 'get_identity_status', 'list_groups',
    'get_shared_files', 'get_shared_albums', 'get_shared_files_count', 'get_media_group_counts', 'get_media_path_cmd', 'get_bootstrap_nodes', 'get_nerve_nodes', 'get_nerve_stats',
    'get_lethe_stats', 'get_lethe_path_cmd', 'get_nerve_max_storage', 'get_config_value', 'js_debug_log',
    'discover_groups'];
  assert.deepEqual(seq.slice(0, want.length), want);
  assert.deepEqual(calls.filter((c) => c.cmd === 'get_config_value').map((c) => c.args),
    [{ key: 'ui:local_mode' }, { key: 'bootstrap:volunteer' }]);
  assert.deepEqual(calls.find((c) => c.cmd === 'js_debug_log').args, { msg: '[INIT] js_debug_log armed' });
  assert.deepEqual(listens.filter((e) => e !== 'storage-volume-status'), ['peers-changed', 'groups-changed', 'group-deleted', 'message-deleted', 'media-progress',
    'backup-push-started', 'media-ready', 'thumbs-batch', 'directory-updated', 'network-stats', 'media-source',
    'lethe-fragment-stored', 'attestations-batch', 'upload-progress', 'nostr-status', 'nostr-peers-discovered',
    'nerve-discovered', 'health-updated', 'backup-updated', 'group-members-updated', 'moderation-updated',
    'reputation-updated', 'tombstone-created', 'new-message']);
  assert.equal(listens.filter((e) => e === 'storage-volume-status').length, 1);
  // get_nostr_status is asked once between the Nostr subscriptions and the nerves'.
  assert.ok(names(calls).includes('get_nostr_status'));
  assert.equal(await page.title(), 'Quorbelle');
  assert.match(await page.locator('.sidebar .version').textContent(), /^versión: \S+/);
  // Failed commands and event handlers reach the backend log, never the browser as page errors.
  assert.deepEqual(errors, []);
  await context.close();
});

test('with no network the overlay shows phase "net"; settings and the Media area park it', async () => {
  const { context, page } = await openPage();
  const overlay = page.locator('.connection-overlay');
  await overlay.waitFor();
  assert.match(await overlay.textContent(), /Accediendo a la Red/);
  assert.match(await page.locator('.process-line').textContent(), /▸ Iniciando red P2P\.\.\./);
  assert.match(await overlay.textContent(), /Tiempo estimado: <2 minutos/);
  const settingsBtn = page.getByRole('button', { name: '⚙ Ajustes' });

  // The sidebar button parks the overlay and brings it back in the same phase.
  await settingsBtn.click();
  await page.getByRole('heading', { name: 'Configuracion' }).waitFor();
  assert.equal(await overlay.count(), 0);
  await settingsBtn.click();
  await overlay.waitFor();
  assert.equal(await page.locator('.net-card').count(), 1);

  // The settings' own close button leaves it parked: the explore view shows.
  await settingsBtn.click();
  await page.locator('.settings-view .settings-header .close-btn').click();
  await page.locator('.explore-view').waitFor();
  assert.equal(await overlay.count(), 0);
  await settingsBtn.click();
  await page.locator('.settings-view').waitFor();
  await settingsBtn.click();
  await overlay.waitFor();

  // The Media area parks it too; closing the settings with the sidebar button brings it back.
  await page.getByRole('button', { name: 'Almacenamiento' }).click();
  await page.locator('.media-area').waitFor();
  await settingsBtn.click();
  await page.locator('.settings-view').waitFor();
  await settingsBtn.click();
  await overlay.waitFor();

  // Local mode and back.
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('heading', { name: 'Modo local' }).waitFor();
  await page.getByRole('button', { name: '← Volver a esperar' }).click();
  await overlay.waitFor();
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('button', { name: 'Entendido, continuar' }).click();
  // The views behind take over: the Media area opened above still comes before explore.
  await page.locator('.media-area').waitFor();
  assert.equal(await overlay.count(), 0);
  await context.close();
});

// Local mode settled on once is the node's choice: a page started later, in a
// browser with nothing stored of its own (as the window would be), is not held
// by the overlay, nor asked again. Waiting for the network once more forgets it.
test('local mode chosen once holds for the next starts of the node, until the user waits again', async () => {
  const key = { key: 'ui:local_mode' };
  const first = await openPage();
  await first.page.locator('.connection-overlay').waitFor();
  await first.page.getByTitle('Usar en modo local').click();
  await first.page.getByRole('button', { name: '← Volver a esperar' }).click();
  await first.page.locator('.connection-overlay').waitFor();
  await settle(first.page);
  assert.equal(await backend.invoke('get_config_value', key), 'false');
  await first.page.getByTitle('Usar en modo local').click();
  await first.page.getByRole('button', { name: 'Entendido, continuar' }).click();
  await first.page.locator('.explore-view').waitFor();
  await settle(first.page);
  assert.equal(await backend.invoke('get_config_value', key), 'true');
  await first.context.close();

  for (let start = 0; start < 2; start++) {
    const later = await openPage({ keepLocalMode: true });
    await later.page.locator('.explore-view').waitFor();
    assert.equal(await later.page.locator('.connection-overlay').count(), 0, `start ${start}`);
    assert.equal(await later.page.getByRole('heading', { name: 'Modo local' }).count(), 0, `start ${start}`);
    assert.deepEqual(later.errors, []);
    await later.context.close();
  }

  // A choice the user took back: the overlay holds the next start again.
  await backend.invoke('set_config_value', { key: 'ui:local_mode', value: 'false' });
  const again = await openPage({ keepLocalMode: true });
  await again.page.locator('.connection-overlay').waitFor();
  await again.context.close();
});

// Before any other user exists the backend has no peer; then the second backend
// connects to it inside the test's namespace. One peer is not a network: the overlay
// stays in phase "net" with its first line, and the indicators say the node is
// only local. Local mode does not end by itself at the next poll.
test('the overlay and the indicators with no peer, then with one peer', async () => {
  assert.equal(peer, undefined, 'this test must run before any test starts the other user');
  const { context, page } = await openPage();
  const overlay = page.locator('.connection-overlay');
  const peers = page.locator('.chip-peers');
  await overlay.waitFor();
  await page.locator('.status-line.muted', { hasText: 'Conectando...' }).waitFor();
  assert.equal((await peers.textContent()).trim(), '0 en linea');
  assert.equal(await peers.evaluate((el) => el.classList.contains('ok')), false);
  assert.equal(await page.locator('.status-line.local').count(), 0);

  peer = await startPeerOf(backend);
  await page.locator('.chip-peers.ok', { hasText: '1 en linea' }).waitFor({ timeout: 20_000 });
  assert.equal((await page.locator('.status-line.local').textContent()).trim(), '🔋 Actualmente solo local');
  assert.equal((await page.locator('.status-line.muted').textContent()).trim(), 'Conectando...');
  assert.equal(await page.locator('.chip-net').evaluate((el) => el.classList.contains('ok') || el.classList.contains('warn')), false);
  assert.equal(await overlay.count(), 1);
  assert.equal(await page.locator('.net-card').count(), 1);
  assert.match(await page.locator('.process-line').textContent(), /▸ Iniciando red P2P\.\.\./);

  await page.getByTitle('Usar en modo local').click();
  const notice = page.getByRole('heading', { name: 'Modo local' });
  await notice.waitFor();
  await page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/get_network_status', { timeout: 20_000 });
  await settle(page);
  assert.equal(await notice.count(), 1);
  await context.close();
});

test('hold controls act only once held for 1,500 ms (page clock)', async () => {
  const { context, page, calls } = await openPage({ clock: true });
  if (await page.locator('.welcome-screen').count()) throw new Error('welcome screen still open');
  await page.getByRole('button', { name: '⚙ Ajustes' }).click();
  const hold = page.locator('.phrase-hold');
  // Banners can still come in above the section and move the control, so the
  // pointer goes to where the control is at each press, not where it first was.
  await settle(page);
  // The installed clock also runs on by itself: on a loaded machine the time the
  // test takes between the press and its steps would count as holding.
  await pauseSoon(page);
  const seedAsks = () => names(calls).filter((c) => c === 'get_seed_phrase').length;
  const before = seedAsks();
  await hold.hover();

  // Released after 1,400 ms: nothing, and the ring is empty again.
  await page.mouse.down();
  await page.clock.runFor(1400);
  assert.ok(Number(await hold.getAttribute('data-progress')) > 0.9);
  await page.mouse.up();
  assert.equal(await hold.getAttribute('data-progress'), '0.000');
  // Leaving the control while holding cancels too.
  await page.mouse.down();
  await page.clock.runFor(1000);
  const box = await hold.boundingBox();
  await page.mouse.move(box.x - 50, box.y - 50);
  await page.clock.runFor(1000);
  await page.mouse.up();
  assert.equal(await hold.getAttribute('data-progress'), '0.000');
  await settle(page);
  assert.equal(seedAsks(), before);

  // Held past 1,500 ms: the action runs once, without waiting for the release.
  await hold.hover();
  await page.mouse.down();
  await page.clock.runFor(1600);
  await page.waitForFunction(() => true);
  await page.mouse.up();
  await page.clock.runFor(100);
  await settle(page);
  assert.equal(seedAsks(), before + 1);
  await context.close();
});

test('frame timers on the page clock: the version check schedule and the 120 s hint', async () => {
  const { context, page, calls } = await openPage({ clock: true });
  const checks = () => names(calls).filter((c) => c === 'check_latest_version').length;
  const answered = () => page.waitForResponse((r) => r.url().endsWith('/invoke/check_latest_version'));
  await page.locator('.connection-overlay').waitFor();
  // From here the page's time moves only when the test moves it. The first check
  // is due 8 s after the start set its timer, less than 8 s from now.
  let reply = answered();
  await pauseSoon(page);
  let waited = 0;
  while (checks() === 0 && waited < 8_000) {
    await page.clock.runFor(500);
    waited += 500;
    await settle(page);
  }
  await reply;
  await settle(page);
  assert.equal(checks(), 1);
  // This backend's check never answers with `checked`: then every 20 s for five
  // more attempts, then every 5 minutes, each counted from the last answer.
  for (let attempt = 2; attempt <= 6; attempt++) {
    await page.clock.runFor(19_900);
    await settle(page);
    assert.equal(checks(), attempt - 1);
    reply = answered();
    await page.clock.runFor(100);
    await reply;
    await settle(page);
    assert.equal(checks(), attempt);
  }
  // 108 s after the start: no hint yet.
  const hint = page.getByText('Tardando mas de lo normal, ponte en contacto por Telegram o espera algun minuto mas');
  assert.equal(await hint.count(), 0);
  await page.clock.runFor(299_900);
  await settle(page);
  assert.equal(checks(), 6);
  reply = answered();
  await page.clock.runFor(100);
  await reply;
  assert.equal(checks(), 7);
  await settle(page);
  assert.equal(await page.locator('.update-notice').count(), 0);

  // Past 120 s since the page started, a 10 s check has shown the hint; it stays
  // after local mode and back.
  await page.clock.runFor(10_000);
  await hint.waitFor();
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('button', { name: '← Volver a esperar' }).click();
  await hint.waitFor();
  // The 5 s polls ran all along.
  assert.ok(names(calls).filter((c) => c === 'get_network_status').length >= 80);
  await context.close();
});

test('the sidebar lists what list_groups answers', async () => {
  const { context, page } = await openPage();
  let groups = [];
  try {
    groups = await backend.invoke('list_groups');
  } catch (e) {
    assert.match(e.message, /not available in this build/);
  }
  if (groups.length === 0) {
    await page.getByText('Sin grupos').waitFor();
    await page.getByText('Crea o unete a un grupo').waitFor();
  } else {
    assert.deepEqual(await page.locator('.group-name').allTextContents(), groups.map((g) => g.name));
  }
  await context.close();
});

test('the sidebar lists the backend\'s groups in its order and refreshes on "groups-changed"', async (t) => {
  if (!(await backend.has('list_groups'))) {
    t.skip('this backend has no group commands yet');
    return;
  }
  const { context, page, calls } = await openPage();
  const one = await backend.invoke('create_new_group', { name: 'Grupo Uno', description: 'uno', tags: [] });
  const two = await backend.invoke('create_new_group', { name: 'Grupo Dos', description: 'dos', tags: [] });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  const listed = (await backend.invoke('list_groups')).map((g) => g.name);
  assert.deepEqual(await page.locator('.group-name').allTextContents(), listed);
  assert.match(await page.locator('.group-item').first().textContent(), /\d+ mensajes/);
  // A group selected while the overlay shows is marked, and shows only once the overlay ends.
  await page.locator('.group-item', { hasText: 'Grupo Dos' }).click();
  await page.locator('.group-item.active', { hasText: 'Grupo Dos' }).waitFor();
  assert.equal(await page.locator('.connection-overlay').count(), 1);
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('button', { name: 'Entendido, continuar' }).click();
  await page.locator('.chat-view h2', { hasText: 'Grupo Dos' }).waitFor();
  await page.getByRole('button', { name: 'Explorar grupos' }).click();
  await page.locator('.explore-view').waitFor();
  // Deleting a group is announced as "groups-changed": the page reloads the list
  // by itself, without a reload of the page.
  const before = names(calls).filter((c) => c === 'list_groups').length;
  await backend.invoke('delete_group', { groupId: one.id });
  await page.locator('.group-name', { hasText: 'Grupo Uno' }).waitFor({ state: 'detached' });
  assert.ok(names(calls).filter((c) => c === 'list_groups').length > before);
  assert.deepEqual(await page.locator('.group-name').allTextContents(), ['Grupo Dos']);
  await backend.invoke('delete_group', { groupId: two.id });
  await page.getByText('Sin grupos').waitFor();
  await context.close();
});

test('settings controls of commands this build lacks show the command\'s own error', async () => {
  const { context, page } = await openPage();
  await page.getByRole('button', { name: '⚙ Ajustes' }).click();
  const settings = page.locator('.settings-view');
  await settings.waitFor();
  const cases = [];
  await page.getByRole('button', { name: 'Descargar Logs' }).click();
  cases.push(['export_logs', {}, page.locator('.logs-status')]);
  await page.locator('.nodes-section .block-title', { hasText: 'Relay' }).click();
  await page.getByPlaceholder('1.2.3.4:4001').fill('  127.0.0.1:4001  ');
  await page.getByRole('button', { name: 'Conectar' }).click();
  cases.push(['connect_to_node', { address: '127.0.0.1:4001' }, page.locator('.nodes-section .status').first()]);
  await page.locator('.nodes-section .block-title', { hasText: 'Nerves' }).click();
  await page.getByRole('button', { name: 'Sincronizar mensajes' }).click();
  cases.push(['sync_from_nerve', {}, page.locator('.sync-status')]);
  for (const [cmd, args, line] of cases) {
    // What the backend answers the same call: its error, word for word, is the status line.
    const error = await backend.invoke(cmd, args).then(() => null, (e) => e.message);
    if (error === null) continue;
    await line.filter({ hasText: `Error: ${error}` }).waitFor();
    assert.match(await line.getAttribute('class'), /error/);
  }
  // The folder picker is the window's; a browser says so instead of pretending.
  await page.locator('.media-storage-section').getByRole('button', { name: 'Cambiar carpeta' }).click();
  await page.locator('.media-status', { hasText: 'Error: dialogs need the desktop window' }).waitFor();
  // Nothing made up: the storage card shows the backend's own figures.
  const breakdown = await backend.invoke('get_media_storage_breakdown', {});
  assert.match(await page.locator('.storage-card').textContent(),
    new RegExp(`${breakdown.total_files} archivos en ${breakdown.total_groups} grupos`));
  await context.close();
});

test('the about dialog promises only what the system does', async () => {
  const { context, page } = await openPage();
  await page.getByTitle('¿Qué es Quorbelle?').click();
  const dialog = page.locator('.about-dialog');
  await dialog.waitFor();
  const text = await dialog.textContent();
  assert.doesNotMatch(text, /cifrado de punta a punta/);
  assert.doesNotMatch(text, /nadie puede eliminarlo/);
  assert.match(text, /Tu identidad es una frase de 12 palabras que solo tú tienes\./);
  assert.match(text, /Las conexiones entre nodos van cifradas/);
  await page.getByRole('button', { name: 'Entendido' }).click();
  await dialog.waitFor({ state: 'detached' });
  await context.close();
});

// ---- Chat, moderation, explore and group dialogs -------------------------------

// The connection overlay covers the main view in a namespace without a network:
// local mode lets the views behind show. Once chosen it is the node's choice, so
// a page reloaded afterwards starts without the overlay.
async function pastOverlay(page) {
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  if ((await page.locator('.connection-overlay').count()) === 0) return;
  await page.getByTitle('Usar en modo local').click();
  await page.getByRole('button', { name: 'Entendido, continuar' }).click();
  await page.locator('.connection-overlay').waitFor({ state: 'detached' });
}

async function openInSidebar(page, name) {
  await page.locator('.group-item', { hasText: name }).click();
  await page.locator('.chat-view h2').filter({ hasText: name }).waitFor();
}

const frame = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Presses the mouse on a control for `ms` of page time, then lets go.
async function holdOn(page, locator, ms) {
  const box = await locator.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(ms);
  await page.mouse.up();
}

// Every element of a kind that runs or fetches something, and every dialog and
// request other than the page's own, from the first script on.
async function watchForHarm(context, page, origin) {
  const harm = { dialogs: [], requests: [] };
  page.on('dialog', (d) => {
    harm.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('request', (r) => {
    const u = new URL(r.url());
    const own = u.origin === origin && (u.pathname === '/' || u.pathname.startsWith('/invoke/')
      || u.pathname.startsWith('/assets/') || u.pathname === '/events' || u.pathname === '/vite.svg');
    if (!own) harm.requests.push(r.url());
  });
  await context.addInitScript(() => {
    window.__harm = [];
    // The page's own links (the support group) live outside the views of peer text.
    const bad = (el) => el.closest('#app') && (['IMG', 'SCRIPT', 'IFRAME', 'OBJECT', 'EMBED', 'FORM'].includes(el.tagName)
      || (el.tagName === 'A' && el.closest('.chat-view, .explore-view, .modal-overlay'))
      || [...el.attributes].some((a) => a.name.startsWith('on') || /javascript:/i.test(a.value)));
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (!(n instanceof Element)) continue;
          for (const el of [n, ...n.querySelectorAll('*')]) if (bad(el)) window.__harm.push(el.outerHTML.slice(0, 120));
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  return harm;
}

const HOSTILE_NAME = `Eva <img src=x onerror="window.__pwned='name'"> "dobles" 'simples'`;
const HOSTILE_GROUP = `Sala <svg onload="window.__pwned='group'"> & "q" 'a'`;
const HOSTILE_DESC = `<script>window.__pwned='desc'</script> javascript:alert(1)`;
const HOSTILE_TEXT = `<img src=x onerror="window.__pwned='text'"> <a href="javascript:alert(1)">clic</a> javascript:alert(2) "x" 'y' &amp; <b>no</b>`;
const LINK_TEXT = 'mira https://ejemplo.test/ruta?a=1&b=2 o llama al +34 612 345 678 hoy';

let shared = null;
// The other user and one group of theirs that the user here has joined, with the
// gossip mesh between the two formed (a first message can go out before it is).
async function sharedGroup() {
  if (shared) return shared;
  peer ??= await startPeerOf(backend);
  await peer.invoke('set_display_name', { name: HOSTILE_NAME });
  const group = await peer.invoke('create_new_group', { name: HOSTILE_GROUP, description: HOSTILE_DESC, tags: ['prueba'] });
  const limit = Date.now() + 30_000;
  while (!(await backend.invoke('discover_groups')).some((g) => g.id === group.id)) {
    if (Date.now() > limit) throw new Error('the other user\'s group never reached the directory here');
    await new Promise((r) => setTimeout(r, 200));
  }
  shared = { group, peerId: (await peer.invoke('get_node_info')).peer_id };
  return shared;
}

// The same, joined here already (by the first of these tests, or now).
async function joinedSharedGroup() {
  const s = await sharedGroup();
  if (!(await backend.invoke('list_groups')).some((g) => g.id === s.group.id)) {
    await backend.invoke('join_group', { groupId: s.group.id });
    await meshReady(peer, backend, s.group.id);
  }
  return s;
}

async function meshReady(from, to, groupId) {
  const limit = Date.now() + 40_000;
  for (let i = 0; Date.now() < limit; i++) {
    const sent = await from.invoke('send_message', { groupId, text: `calentando ${i}` });
    const until = Date.now() + 3000;
    while (Date.now() < until) {
      if ((await to.invoke('get_messages', { groupId, limit: 50 })).some((m) => m.id === sent.id)) return;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('no message crossed between the two users');
}

test('two users: hostile names and texts arrive as text and run nothing; messages cross both ways; links and numbers hide', async () => {
  const { group, peerId } = await sharedGroup();
  const a = await openPage();
  const harm = await watchForHarm(a.context, a.page, backend.origin);
  const external = [];
  await a.context.route((url) => url.origin !== backend.origin, (route) => {
    external.push(route.request().url());
    route.abort();
  });
  await a.page.reload();
  await a.page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  await pastOverlay(a.page);

  // The directory card shows the hostile name and description as text; joining opens the chat.
  const card = a.page.locator(`.group-card[data-group-id="${group.id}"]`).first();
  await card.waitFor();
  assert.equal(await card.locator('.card-name').textContent(), HOSTILE_GROUP);
  assert.equal(await card.locator('.card-desc').textContent(), HOSTILE_DESC);
  await card.getByRole('button', { name: 'Unirse al grupo' }).click();
  await a.page.locator('.chat-view h2').filter({ hasText: 'Sala' }).waitFor();
  assert.equal(await a.page.locator('.chat-view h2').textContent(), HOSTILE_GROUP);
  assert.equal(await a.page.locator('.sidebar .group-name').filter({ hasText: 'Sala' }).textContent(), HOSTILE_GROUP);
  assert.ok(a.calls.some((c) => c.cmd === 'js_debug_log' && c.args.msg === `[JOIN-FLOW] click groupId=${group.id}`));
  await meshReady(peer, backend, group.id);
  await meshReady(backend, peer, group.id);

  // The other user types in their own page; it shows here as the same characters.
  const b = await openPage({ of: peer });
  await pastOverlay(b.page);
  await openInSidebar(b.page, 'Sala');
  await b.page.locator('.msg-input').fill(HOSTILE_TEXT);
  await b.page.locator('.msg-input').press('Enter');
  assert.equal(await b.page.locator('.msg-input').inputValue(), '');
  const hostile = a.page.locator('.message:not(.own)').filter({ hasText: 'clic' });
  await hostile.waitFor({ timeout: 20_000 });
  assert.equal(await hostile.locator('.msg-text').textContent(), HOSTILE_TEXT);
  assert.equal(await hostile.locator('.msg-author').textContent(), HOSTILE_NAME);
  assert.equal(await hostile.locator('.link-censor').count(), 0);

  // And back: a message typed here reaches the other page.
  await a.page.locator('.msg-input').fill('hola desde aqui');
  await a.page.getByRole('button', { name: '➤' }).click();
  await a.page.locator('.message.own .msg-text', { hasText: 'hola desde aqui' }).waitFor();
  await b.page.locator('.message:not(.own) .msg-text', { hasText: 'hola desde aqui' }).waitFor({ timeout: 20_000 });

  // A web address and a phone number: covered; a first click shows, a second
  // click on the address opens it through the bridge (a new window here), on the
  // number nothing more.
  await peer.invoke('send_message', { groupId: group.id, text: LINK_TEXT });
  const linked = a.page.locator('.message:not(.own)').filter({ hasText: 'mira' });
  await linked.waitFor({ timeout: 20_000 });
  assert.equal(await linked.getByTitle('Reportar contenido sospechoso').count(), 1);
  const link = linked.locator('.link-censor[data-type="link"]');
  const phone = linked.locator('.link-censor[data-type="phone"]');
  assert.match(await link.innerText(), /enlace/);
  assert.match(await phone.innerText(), /telefono/);
  assert.equal(await link.locator('.link-censor-url').isVisible(), false);
  await link.click();
  assert.match(await link.getAttribute('class'), /revealed/);
  assert.equal(await link.innerText(), 'https://ejemplo.test/ruta?a=1&b=2');
  await settle(a.page);
  assert.deepEqual(external, []);
  await link.click();
  const limit = Date.now() + 10_000;
  while (!external.length && Date.now() < limit) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(external, ['https://ejemplo.test/ruta?a=1&b=2']);
  await phone.click();
  assert.equal(await phone.innerText(), '+34 612 345 678');
  await phone.click();
  await settle(a.page);
  assert.equal(external.length, 1);

  // A group of another creator offers leaving, not deleting.
  await a.page.getByTitle('Info del grupo').click();
  await a.page.locator('.group-info-modal').waitFor();
  assert.equal(await a.page.getByRole('button', { name: '🗑 Eliminar grupo' }).count(), 0);
  assert.equal(await a.page.getByRole('button', { name: '🚪 Salir del grupo' }).count(), 1);
  await a.page.getByRole('button', { name: 'Cerrar' }).click();

  // Nothing ran, nothing was fetched, no element of theirs was made.
  assert.deepEqual(harm.dialogs, []);
  assert.deepEqual(harm.requests, []);
  assert.deepEqual(await a.page.evaluate(() => window.__harm), []);
  assert.equal(await a.page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await b.page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(a.errors, []);
  await b.context.close();
  await a.context.close();
  assert.ok(peerId);
});

test('likes and reports exclude each other; the report holds (500, 1,500, 3,000 ms on the page clock)', async () => {
  const { group } = await joinedSharedGroup();
  const texts = ['para like', 'para spam', 'para estafa', 'para grave'];
  const ids = {};
  for (const text of texts) ids[text] = (await peer.invoke('send_message', { groupId: group.id, text })).id;
  const limit = Date.now() + 20_000;
  while ((await backend.invoke('get_messages', { groupId: group.id, limit: 50 })).filter((m) => texts.includes(m.text)).length < 4) {
    if (Date.now() > limit) throw new Error('the four messages did not arrive');
    await new Promise((r) => setTimeout(r, 100));
  }
  const { context, page, calls } = await openPage({ clock: true });
  await pastOverlay(page);
  await openInSidebar(page, 'Sala');
  const row = (text) => page.locator(`#msg-${ids[text]}`);
  await row('para grave').waitFor();
  await pauseSoon(page);
  const reports = () => calls.filter((c) => c.cmd === 'report_message');

  // Like: the heart fills and the report menu goes.
  await row('para like').locator('.bubble').hover();
  await row('para like').locator('.thb-like').click();
  await row('para like').locator('.thb-like.liked').waitFor({ state: 'attached' });
  assert.equal(await row('para like').locator('.thb-dots').count(), 0);

  // The report dialog of a plain text message.
  const openReportOf = async (text) => {
    await row(text).locator('.bubble').hover();
    await row(text).locator('.thb-dots').click();
    await row(text).getByRole('button', { name: '⚠ Reportar' }).click();
    await page.locator('.report-modal').waitFor();
  };
  await openReportOf('para spam');
  assert.equal(await page.locator('.report-modal h3').textContent(), 'Reportar mensaje');
  const low = page.locator('.sev-low');
  const medium = page.locator('.sev-medium');
  const high = page.locator('.sev-high');
  const reasons = page.locator('.reason');
  const hint = page.getByText('Manten pulsado, no solo click');
  // 80 ms: the hint, in the box's grey, for 2 s.
  await holdOn(page, low, 80);
  assert.equal(await hint.evaluate((el) => getComputedStyle(el).color), 'rgb(136, 136, 136)');
  await page.clock.runFor(2000);
  assert.equal(await hint.count(), 0);
  // 300 ms: nothing at all; 500 ms opens the four reasons, 500 ms again closes them.
  await holdOn(page, low, 300);
  assert.equal(await hint.count(), 0);
  assert.equal(await reasons.count(), 0);
  await holdOn(page, low, 520);
  assert.equal(await reasons.count(), 4);
  await holdOn(page, low, 520);
  assert.equal(await reasons.count(), 0);
  await holdOn(page, medium, 1450);
  assert.equal(await reasons.count(), 0);
  await holdOn(page, medium, 1520);
  assert.equal(await reasons.count(), 3);
  await holdOn(page, high, 2950);
  assert.equal(await reasons.count(), 3);
  await holdOn(page, high, 3020);
  assert.deepEqual(await reasons.allTextContents(), ['Material de abuso infantil (CSAM)', 'Terrorismo / Violencia extrema']);
  // No reason chosen: the button says so for 2 s and sends nothing.
  const submit = page.locator('.report-submit');
  await holdOn(page, submit, 100);
  await page.getByText('Selecciona un motivo antes de reportar').waitFor();
  await page.clock.runFor(2000);
  assert.equal(await page.getByText('Selecciona un motivo antes de reportar').count(), 0);
  // spam: 450 ms sends nothing, 500 ms sends at once.
  await holdOn(page, low, 520);
  await page.getByLabel('Spam / Publicidad Irrelevante').check();
  await holdOn(page, submit, 450);
  await settle(page);
  assert.equal(reports().length, 0);
  await holdOn(page, submit, 520);
  await page.locator('.report-modal').waitFor({ state: 'detached' });
  await settle(page);
  assert.deepEqual(reports().map((c) => c.args), [{ messageId: ids['para spam'], groupId: group.id, reason: 'spam' }]);
  await row('para spam').locator('.bubble').hover();
  assert.equal(await row('para spam').locator('.thb-like').count(), 0);

  // scam: a 1,500 ms hold asks for confirmation; "Volver" keeps the choice.
  await openReportOf('para estafa');
  await holdOn(page, medium, 1520);
  await page.getByLabel('Estafa').check();
  await holdOn(page, submit, 1450);
  assert.equal(await page.locator('.confirm-box').count(), 0);
  await holdOn(page, submit, 1520);
  await page.locator('.confirm-box').waitFor();
  await page.getByRole('button', { name: 'Volver' }).click();
  assert.equal(await page.getByLabel('Estafa').isChecked(), true);
  await holdOn(page, submit, 1520);
  await page.getByRole('button', { name: 'Confirmo' }).click();
  await page.locator('.report-modal').waitFor({ state: 'detached' });
  // csam: only a 3,000 ms hold.
  await openReportOf('para grave');
  await holdOn(page, high, 3020);
  await page.getByLabel('Material de abuso infantil (CSAM)').check();
  await holdOn(page, submit, 2900);
  assert.equal(await page.locator('.confirm-box').count(), 0);
  await holdOn(page, submit, 3020);
  await page.getByRole('button', { name: 'Confirmo' }).click();
  await page.locator('.report-modal').waitFor({ state: 'detached' });
  await settle(page);
  assert.deepEqual(reports().map((c) => c.args.reason), ['spam', 'scam', 'csam']);

  // What each message now has shows without hovering: the number of likes, the
  // reports with the user's own marked.
  assert.equal(await row('para like').locator('.thb-like .like-count').textContent(), '1');
  assert.equal(await row('para like').locator('.mod-summary .mod-likes').textContent(), '❤️ 1');
  for (const t of ['para spam', 'para estafa', 'para grave']) {
    assert.equal(await row(t).locator('.mod-summary .mod-reports.reported').textContent(), '⚠ 1', t);
  }
  // A second report is refused by the backend, and the page says why.
  await openReportOf('para spam');
  await holdOn(page, low, 520);
  await page.getByLabel('Spam / Publicidad Irrelevante').check();
  await holdOn(page, submit, 520);
  await page.locator('.report-modal').waitFor({ state: 'detached' });
  await row('para spam').locator('.mod-refusal', { hasText: 'Ya reportaste este mensaje' }).waitFor();
  await page.clock.runFor(4100);
  assert.equal(await row('para spam').locator('.mod-refusal').count(), 0);

  // What the backend now holds, and a fresh page shows the same from it.
  const mod = await backend.invoke('get_messages_moderation', { messageIds: Object.values(ids), groupId: group.id });
  assert.equal(mod[ids['para like']].user_liked, true);
  for (const t of ['para spam', 'para estafa', 'para grave']) assert.equal(mod[ids[t]].user_reported, true, t);
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  await context.close();
  const again = await openPage();
  await pastOverlay(again.page);
  await openInSidebar(again.page, 'Sala');
  const fresh = (text) => again.page.locator(`#msg-${ids[text]}`);
  await fresh('para like').locator('.thb-like.liked').waitFor({ state: 'attached' });
  assert.equal(await fresh('para like').locator('.thb-dots').count(), 0);
  assert.equal(await fresh('para spam').locator('.thb-like').count(), 0);
  assert.equal(await fresh('para spam').locator('.mod-reports.reported').textContent(), '⚠ 1');
  await again.context.close();
  // The author sees the like under the message too, once it has reached them.
  const limit2 = Date.now() + 20_000;
  const likedThere = async () => (await peer.invoke('get_messages_moderation', {
    messageIds: [ids['para like']], groupId: group.id }))[ids['para like']]?.like_count >= 1;
  while (!(await likedThere())) {
    if (Date.now() > limit2) throw new Error('the like never reached the author');
    await new Promise((r) => setTimeout(r, 200));
  }
  const author = await openPage({ of: peer });
  await pastOverlay(author.page);
  await openInSidebar(author.page, 'Sala');
  const liked = author.page.locator(`#msg-${ids['para like']}`);
  await liked.locator('.mod-likes').waitFor();
  assert.equal(await liked.locator('.mod-likes').textContent(), '❤️ 1');
  await author.context.close();
});

test('the profile dialog drops the answers of a profile it no longer shows; a peer id query finds the user', async () => {
  const { group, peerId } = await joinedSharedGroup();
  const { context, page, calls } = await openPage();
  await pastOverlay(page);
  await openInSidebar(page, 'Sala');
  // The loads of the opening are asked before the routes below hold anything.
  const limit0 = Date.now() + 10_000;
  while (!calls.some((c) => c.cmd === 'get_messages_moderation') && Date.now() < limit0) await settle(page);
  const held = [];
  for (const cmd of ['get_peer_reputation', 'get_global_score']) {
    await page.route(`**/invoke/${cmd}`, (route) => held.push({ peerId: JSON.parse(route.request().postData()).peerId, route }));
  }
  const release = async (id) => {
    for (const h of held.filter((x) => x.peerId === id)) await h.route.continue();
  };
  const own = (await backend.invoke('get_node_info')).peer_id;
  // The other member's profile, then the user's own before the first answers.
  await page.locator('.message:not(.own) .msg-avatar').first().click();
  await page.getByRole('heading', { name: 'Perfil de usuario' }).waitFor();
  await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
  await page.getByTitle('Ver mi perfil').click();
  await page.getByRole('heading', { name: 'Tu perfil de usuario' }).waitFor();
  const waitHeld = async (id, n) => {
    const limit = Date.now() + 10_000;
    while (held.filter((h) => h.peerId === id).length < n) {
      if (Date.now() > limit) throw new Error(`answers for ${id} not asked`);
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  await waitHeld(peerId, 2);
  await waitHeld(own, 2);
  await release(peerId);
  await settle(page);
  await page.getByText('Calculando reputacion...').waitFor();
  assert.equal(await page.locator('.profile-modal .peer-id').textContent(), own);
  await release(own);
  await page.getByText('Reputacion', { exact: true }).waitFor();
  const rep = await backend.invoke('get_peer_reputation', { peerId: own, groupId: group.id });
  const rows = page.locator('.profile-modal .rep-row');
  assert.equal(await rows.count(), 2);
  assert.equal(await rows.nth(0).locator('.rep-pct').textContent(), `${Math.round(rep.group_score * 100)}%`);
  assert.equal(await rows.nth(1).locator('.rep-pct').textContent(), `${Math.round(rep.global_score * 100)}%`);
  // The own name: a blank one saves nothing; a new one reaches the backend and the sidebar.
  const nameBefore = (await backend.invoke('get_node_info')).display_name;
  await page.getByRole('button', { name: 'Editar' }).click();
  const editor = page.getByPlaceholder('Nuevo nombre');
  await editor.fill('   ');
  await page.getByRole('button', { name: 'Guardar' }).click();
  await settle(page);
  assert.equal(calls.filter((c) => c.cmd === 'set_display_name').length, 0);
  assert.equal(await editor.count(), 1);
  await editor.fill('  Nombre Nuevo  ');
  await editor.press('Enter');
  await page.locator('.profile-modal .profile-name', { hasText: 'Nombre Nuevo' }).waitFor();
  assert.equal((await backend.invoke('get_node_info')).display_name, 'Nombre Nuevo');
  await page.locator('.sidebar .profile-name', { hasText: 'Nombre Nuevo' }).waitFor();
  await backend.invoke('set_display_name', { name: nameBefore });
  await page.locator('.profile-modal .close-btn').click();
  await page.unrouteAll({ behavior: 'ignoreErrors' });

  // A peer id in the search field looks the user up instead of searching groups.
  await page.getByRole('button', { name: 'Explorar grupos' }).click();
  const searches = () => calls.filter((c) => c.cmd === 'search_groups_remote' && c.args.sort === 'relevance').length;
  const before = searches();
  await page.locator('.explore-search').fill(peerId);
  await page.locator('.peer-card').waitFor();
  const looked = await backend.invoke('lookup_peer', { peerId });
  assert.equal(await page.locator('.peer-card .peer-name').textContent(), looked.display_name);
  assert.equal(await page.locator('.peer-card .peer-state').textContent(), looked.is_connected ? 'Conectado' : 'Desconectado');
  assert.deepEqual(calls.filter((c) => c.cmd === 'lookup_peer').at(-1).args, { peerId });
  await settle(page);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 400)));
  await settle(page);
  assert.equal(searches(), before);
  // One character less is a group search.
  await page.locator('.explore-search').fill(peerId.slice(0, 39));
  await page.getByText(/Mostrando \d+ de \d+ resultados para/).waitFor();
  assert.equal(searches(), before + 1);
  assert.ok(group.id);
  await context.close();
});

test('a group opened empty shows that it is syncing until the first message comes, never the empty state in between', async () => {
  await sharedGroup();
  const fresh = await peer.invoke('create_new_group', { name: 'Recien hecho', description: '', tags: [] });
  const limit = Date.now() + 30_000;
  while (!(await backend.invoke('discover_groups')).some((g) => g.id === fresh.id)) {
    if (Date.now() > limit) throw new Error('the new group never reached the directory here');
    await new Promise((r) => setTimeout(r, 200));
  }
  await backend.invoke('join_group', { groupId: fresh.id });
  const { context, page } = await openPage({ clock: true });
  await context.addInitScript(() => {
    window.__emptyShown = false;
    new MutationObserver(() => {
      if (document.querySelector('.empty-state')) window.__emptyShown = true;
    }).observe(document, { childList: true, subtree: true });
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true');
  await pastOverlay(page);
  // The page's clock stands still from here: the 8 s of the hint pass only when
  // the test says, and the message comes over the real network meanwhile.
  await pauseSoon(page);
  await openInSidebar(page, 'Recien hecho');
  await page.getByText('Sincronizando con la red').waitFor();
  await page.getByText('Buscando mensajes y media en otros nodos...').waitFor();
  await meshReady(peer, backend, fresh.id);
  await page.locator('.message:not(.own) .msg-text', { hasText: 'calentando' }).first().waitFor({ timeout: 20_000 });
  assert.equal(await page.evaluate(() => window.__emptyShown), false);
  // The hint's timer ran out meanwhile on the page clock: the list stays.
  await page.clock.runFor(8000);
  assert.equal(await page.locator('.empty-state').count(), 0);
  assert.ok((await page.locator('#messages-container .message').count()) >= 1);
  await context.close();
});

// Before the test below, which stops the other user's backend.
const ownTexts = async (page, prefix) => (await page.locator('#messages-container .msg-text').allTextContents())
  .filter((t) => t.startsWith(prefix));

test('fifty messages sent in about a second keep their order on both pages and after a reload; both pages count two members; another user\'s text takes "Responder" but no "Eliminar"', async () => {
  const { group } = await joinedSharedGroup();
  const a = await openPage();
  await pastOverlay(a.page);
  await openInSidebar(a.page, 'Sala');
  const b = await openPage({ of: peer });
  await pastOverlay(b.page);
  await openInSidebar(b.page, 'Sala');
  // Typed on the other user's page one after the other: several share each second.
  const sent = Array.from({ length: 50 }, (_, i) => `orden-${String(i).padStart(2, '0')}`);
  const input = b.page.locator('.msg-input');
  for (const text of sent) {
    await input.fill(text);
    await input.press('Enter');
  }
  await b.page.locator('.message.own .msg-text', { hasText: sent[49] }).waitFor();
  await a.page.locator('.message:not(.own) .msg-text', { hasText: sent[49] }).waitFor({ timeout: 20_000 });
  await a.page.waitForFunction((n) => [...document.querySelectorAll('#messages-container .msg-text')]
    .filter((t) => t.textContent.startsWith('orden-')).length === n, sent.length);
  const stored = (await peer.invoke('get_messages', { groupId: group.id, limit: 50 })).filter((m) => m.text.startsWith('orden-'));
  const seconds = new Set(stored.map((m) => m.timestamp));
  assert.ok(seconds.size < 25, `the fifty went out over ${seconds.size} seconds`);
  assert.deepEqual(await ownTexts(b.page, 'orden-'), sent);
  assert.deepEqual(await ownTexts(a.page, 'orden-'), sent);
  // Each store lists them in the order it stored them, so a reload shows the same.
  assert.deepEqual(stored.map((m) => m.text), sent);
  assert.deepEqual((await backend.invoke('get_messages', { groupId: group.id, limit: 50 })).map((m) => m.text)
    .filter((t) => t.startsWith('orden-')), sent);
  // Each page counts both members within a minute of the join.
  for (const side of [a, b]) {
    await side.page.locator('.members-badge', { hasText: /^2 miembros$/ }).waitFor({ timeout: 60_000 });
  }
  for (const side of [a, b]) {
    await side.page.reload();
    await side.page.waitForFunction(() => document.documentElement.dataset.started === 'true');
    await pastOverlay(side.page);
    await openInSidebar(side.page, 'Sala');
    await side.page.locator('.msg-text', { hasText: sent[49] }).waitFor();
    assert.deepEqual(await ownTexts(side.page, 'orden-'), sent);
  }

  // The other user's text: a right click offers the reply alone.
  const theirs = a.page.locator('.message:not(.own)').filter({ has: a.page.locator('.msg-text').getByText(sent[10], { exact: true }) });
  await theirs.locator('.msg-text').click({ button: 'right' });
  await a.page.getByRole('button', { name: '↩ Responder' }).waitFor();
  assert.equal(await a.page.getByRole('button', { name: '🗑 Eliminar mensaje' }).count(), 0);
  await a.page.getByRole('button', { name: '↩ Responder' }).click();
  assert.match(await a.page.locator('.reply-bar').textContent(), new RegExp(sent[10]));
  assert.equal(await a.page.evaluate(() => document.activeElement?.classList.contains('msg-input')), true);
  await a.page.keyboard.type('te contesto');
  await a.page.keyboard.press('Enter');
  const answer = b.page.locator('.message:not(.own)', { hasText: 'te contesto' });
  await answer.waitFor({ timeout: 20_000 });
  assert.equal(await answer.locator('.reply-quote .quote-text').textContent(), sent[10]);
  const target = stored.find((m) => m.text === sent[10]);
  const mine = (await backend.invoke('get_messages', { groupId: group.id, limit: 5 })).find((m) => m.text === 'te contesto');
  assert.equal(mine.reply_to_id, target.id);
  // The user's own text still offers both.
  await a.page.locator('.message.own .msg-text', { hasText: 'te contesto' }).click({ button: 'right' });
  await a.page.getByRole('button', { name: '🗑 Eliminar mensaje' }).waitFor();
  await a.page.locator('.menu-backdrop').click({ position: { x: 5, y: 5 } });
  assert.deepEqual(a.errors, []);
  await b.context.close();
  await a.context.close();
});

test('a failed send gives back the typed text and the reply, with the backend\'s error', async () => {
  const { group } = await sharedGroup();
  const b = await openPage({ of: peer });
  await pastOverlay(b.page);
  await openInSidebar(b.page, 'Sala');
  const own = b.page.locator('.message.own').last();
  await own.click({ button: 'right' });
  await b.page.getByRole('button', { name: '↩ Responder' }).click();
  await b.page.locator('.reply-bar').waitFor();
  // The other user's backend goes away; the page's next call fails.
  await peer.halt();
  await b.page.locator('.msg-input').fill('esto no llegara');
  await b.page.locator('.msg-input').press('Enter');
  await b.page.locator('.send-error').waitFor();
  assert.match(await b.page.locator('.send-error').textContent(), /^Error: /);
  assert.equal(await b.page.locator('.msg-input').inputValue(), 'esto no llegara');
  await b.page.locator('.reply-bar').waitFor();
  assert.equal(await b.page.locator('.message .msg-text', { hasText: 'esto no llegara' }).count(), 0);
  assert.ok(group.id);
  await b.context.close();
});

test('paging older messages keeps the view anchored and stops at an empty page', async () => {
  const g = await backend.invoke('create_new_group', { name: 'Historial', description: '', tags: [] });
  for (let i = 0; i < 120; i++) await backend.invoke('send_message', { groupId: g.id, text: `h-${String(i).padStart(3, '0')}` });
  // Oldest first, equal seconds in id order: the order the pages walk.
  const expected = (await backend.invoke('get_messages', { groupId: g.id, limit: 500 })).map((m) => m.text);
  assert.equal(expected.length, 120);
  const { context, page, calls } = await openPage();
  await pastOverlay(page);
  await openInSidebar(page, 'Historial');
  const list = page.locator('#messages-container');
  const count = () => page.locator('#messages-container .message').count();
  await page.locator('.message .msg-text').getByText(expected[119], { exact: true }).waitFor();
  assert.equal(await count(), 50);
  const atEnd = () => page.waitForFunction(() => {
    const el = document.getElementById('messages-container');
    return el.scrollTop > 0 && el.scrollTop + el.clientHeight >= el.scrollHeight - 2;
  });
  await atEnd();
  // A smaller window keeps the newest message in view.
  await page.setViewportSize({ width: 1280, height: 640 });
  await atEnd();
  await page.setViewportSize({ width: 1280, height: 800 });
  await atEnd();
  const older = () => calls.filter((c) => c.cmd === 'get_messages_before');
  // At the top: the page before comes in front and the message at the top stays put.
  for (const [first, total] of [[expected[70], 100], [expected[20], 120]]) {
    const top = await list.evaluate((el, id) => {
      el.scrollTop = 0;
      const anchor = [...el.querySelectorAll('.msg-text')].find((t) => t.textContent === id);
      return anchor.getBoundingClientRect().top - el.getBoundingClientRect().top;
    }, first);
    await page.waitForFunction((n) => document.querySelectorAll('#messages-container .message').length === n, total);
    await frame(page);
    const after = await list.evaluate((el, id) => {
      const anchor = [...el.querySelectorAll('.msg-text')].find((t) => t.textContent === id);
      return anchor.getBoundingClientRect().top - el.getBoundingClientRect().top;
    }, first);
    assert.ok(Math.abs(after - top) <= 2, `${first} moved from ${top} to ${after}`);
    assert.ok((await list.evaluate((el) => el.scrollTop)) > 200);
  }
  const first = older()[0].args;
  assert.equal(first.groupId, g.id);
  assert.equal(first.limit, 50);
  assert.equal(typeof first.beforeTimestamp, 'number');
  // The first of 120 is loaded: one more ask answers nothing, and none follows.
  await list.evaluate((el) => (el.scrollTop = 0));
  const limit = Date.now() + 10_000;
  while (older().length < 3 && Date.now() < limit) await new Promise((r) => setTimeout(r, 50));
  await settle(page);
  assert.equal(older().length, 3);
  await list.evaluate((el) => (el.scrollTop = 400));
  await frame(page);
  await list.evaluate((el) => (el.scrollTop = 0));
  await frame(page);
  await settle(page);
  assert.equal(older().length, 3);
  assert.equal(await count(), 120);
  const texts = await page.locator('#messages-container .msg-text').allTextContents();
  assert.deepEqual(texts, expected);
  await context.close();
});

test('reply and the text menu; another group clears the reply bar and keeps the typed text', async () => {
  await backend.invoke('create_new_group', { name: 'Otro grupo', description: '', tags: [] });
  const { context, page } = await openPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  const historial = (await backend.invoke('list_groups')).find((x) => x.name === 'Historial');
  const newest = await backend.invoke('get_messages', { groupId: historial.id, limit: 2 });
  const row = (text) => page.locator('.message.own').filter({ has: page.locator('.msg-text').getByText(text, { exact: true }) });
  await pastOverlay(page);
  await openInSidebar(page, 'Historial');
  const target = row(newest[1].text);
  await target.click({ button: 'right' });
  await page.getByRole('button', { name: '↩ Responder' }).click();
  assert.match(await page.locator('.reply-bar').textContent(), new RegExp(newest[1].text));
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('msg-input')), true);
  await page.keyboard.type('respuesta');
  await page.keyboard.press('Enter');
  await page.locator('.message.own .msg-text', { hasText: 'respuesta' }).waitFor();
  assert.equal(await page.locator('.reply-bar').count(), 0);
  const stored = await backend.invoke('get_messages', { groupId: historial.id, limit: 5 });
  const answered = newest[1];
  assert.equal(stored.find((m) => m.text === 'respuesta').reply_to_id, answered.id);
  // The quote leads back to the message it answers.
  await page.locator('.message', { hasText: 'respuesta' }).locator('.reply-quote').click();
  await page.locator(`#msg-${answered.id}.msg-highlight`).waitFor();

  // Deleting one's own text goes through the media command: the message leaves
  // the page and the store, without an error shown.
  await target.click({ button: 'right' });
  await page.getByRole('button', { name: '🗑 Eliminar mensaje' }).click();
  await target.waitFor({ state: 'detached' });
  assert.deepEqual(dialogs, []);
  const left = await backend.invoke('get_messages', { groupId: historial.id, limit: 200 });
  assert.equal(left.some((m) => m.id === answered.id), false);

  // A reply bar opened here does not follow into another group; the draft does.
  await row(newest[0].text).click({ button: 'right' });
  await page.getByRole('button', { name: '↩ Responder' }).click();
  await page.locator('.msg-input').fill('borrador');
  await openInSidebar(page, 'Otro grupo');
  assert.equal(await page.locator('.reply-bar').count(), 0);
  assert.equal(await page.locator('.msg-input').inputValue(), 'borrador');
  await page.locator('.msg-input').press('Enter');
  await page.locator('.message.own .msg-text', { hasText: 'borrador' }).waitFor();
  const otro = (await backend.invoke('list_groups')).find((x) => x.name === 'Otro grupo');
  const sent = (await backend.invoke('get_messages', { groupId: otro.id, limit: 5 })).find((m) => m.text === 'borrador');
  assert.equal(sent.reply_to_id ?? '', '');
  await context.close();
});

test('creating a group with tags, its information from the backend, and deleting it after confirming', async () => {
  const { context, page } = await openPage();
  await pastOverlay(page);
  await page.getByRole('button', { name: '+ Crear grupo' }).click();
  const dialog = page.locator('.create-group-dialog');
  const create = dialog.getByRole('button', { name: 'Crear', exact: true });
  await page.getByPlaceholder('Mi grupo').fill('   ');
  assert.equal(await create.isDisabled(), true);
  await page.getByPlaceholder('Mi grupo').fill('  Con etiquetas  ');
  await page.getByPlaceholder('De que trata...').fill(' sobre cosas ');
  await page.getByPlaceholder('crypto, tecnologia, noticias...').fill(' uno , ,dos ,');
  // Cancelling keeps what was typed.
  await dialog.getByRole('button', { name: 'Cancelar' }).click();
  await page.getByRole('button', { name: '+ Crear grupo' }).click();
  assert.equal(await page.getByPlaceholder('Mi grupo').inputValue(), '  Con etiquetas  ');
  await create.click();
  await page.locator('.chat-view h2', { hasText: 'Con etiquetas' }).waitFor();
  const card = (await backend.invoke('discover_groups')).find((g) => g.name === 'Con etiquetas');
  assert.deepEqual(card.tags, ['uno', 'dos']);
  assert.equal(card.description, 'sobre cosas');
  await page.locator('.group-item.active', { hasText: 'Con etiquetas' }).waitFor();

  // The information dialog draws what get_group_replication answers.
  await page.getByTitle('Info del grupo').click();
  const info = page.locator('.group-info-modal');
  await info.locator('.info-name', { hasText: 'Con etiquetas' }).waitFor();
  await info.getByText('Consultando nerves...').waitFor({ state: 'detached' });
  const r = await backend.invoke('get_group_replication', { groupId: card.id });
  const section = info.locator('.replication');
  if (!r.has_nerves) {
    await section.getByText('Sin nerves en la red. No se han descubierto nerves via Nostr ni configurado manualmente.').waitFor();
  } else if (r.queryable_nerves === 0) {
    await section.getByText(/detectados? en la red, pero ninguno esta conectado/).waitFor();
  } else {
    assert.equal(await section.locator('.rep-dot').count(), r.target);
    assert.equal(await section.locator('.rep-dot.filled').count(), Math.min(r.replication, r.target));
    assert.equal(await section.locator('.rep-figure').textContent(), `R=${r.replication}/${r.target}`);
  }
  assert.equal(await info.locator('.info-id').textContent(), `${card.id.slice(0, 16)}...${card.id.slice(-8)}`);
  assert.equal(await info.locator('.info-messages').textContent(), '0');

  // Deleting asks first; cancelling keeps the group.
  await info.getByRole('button', { name: '🗑 Eliminar grupo' }).click();
  const confirm = page.locator('.confirm-dialog');
  await confirm.getByText('Esta accion es irreversible.', { exact: false }).waitFor();
  await confirm.getByRole('button', { name: 'Cancelar' }).click();
  assert.equal(await page.locator('.group-item', { hasText: 'Con etiquetas' }).count(), 1);
  await page.getByTitle('Info del grupo').click();
  await info.getByRole('button', { name: '🗑 Eliminar grupo' }).click();
  await confirm.getByRole('button', { name: 'Eliminar' }).click();
  await page.locator('.group-item', { hasText: 'Con etiquetas' }).waitFor({ state: 'detached' });
  await page.locator('.explore-view').waitFor();
  assert.equal((await backend.invoke('list_groups')).some((g) => g.id === card.id), false);
  await context.close();
});

test('explore: the search waits 300 ms after the last key; browse pages add no duplicates; joining and leaving by id', async () => {
  const made = [];
  for (let i = 0; i < 23; i++) {
    made.push((await backend.invoke('create_new_group', { name: `Directorio ${String(i).padStart(2, '0')}`, description: '', tags: ['dir'] })).id);
  }
  // A group of the directory the user is not in: made here, then left.
  const outside = await backend.invoke('create_new_group', { name: 'Ajeno', description: '', tags: ['otro', 'dir'] });
  await backend.invoke('leave_group', { groupId: outside.id });
  assert.ok((await backend.invoke('discover_groups')).some((g) => g.id === outside.id && !g.is_joined));
  const { context, page, calls } = await openPage({ clock: true });
  await pastOverlay(page);
  const content = page.locator('.explore-content');
  const page1 = await backend.invoke('search_groups_remote', { query: '', tag: '', sort: 'newest', offset: 0, limit: 20 });
  await page.locator('.browse-grid .group-card').nth(19).waitFor();
  assert.equal(await page.locator('.browse-grid .group-card').count(), 20);
  await page.getByText(`Mostrando 20 de ${page1.total} grupos en la red`).waitFor();
  // Scrolling to the end brings the rest, each group once.
  await content.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.getByText(`Mostrando ${page1.total} de ${page1.total} grupos en la red`).waitFor();
  const shown = await page.locator('.browse-grid .group-card').evaluateAll((cards) => cards.map((c) => c.dataset.groupId));
  assert.equal(new Set(shown).size, shown.length);
  for (const id of made) assert.ok(shown.includes(id));
  await page.getByText('Has visto todos los grupos disponibles').waitFor();
  const browse = () => calls.filter((c) => c.cmd === 'search_groups_remote' && c.args.sort === 'newest');
  assert.deepEqual(browse().at(-1).args, { query: '', tag: '', sort: 'newest', offset: 20, limit: 20 });
  // A group of the network that shares a tag with one of the user's is put forward,
  // named after the first of the user's groups with that tag.
  const firstWithDir = (await backend.invoke('list_groups')).find((g) => made.includes(g.id));
  const stranger = page.locator(`.browse-grid .group-card[data-group-id="${outside.id}"]`);
  await stranger.locator('.card-badge', { hasText: 'Para ti' }).waitFor();
  assert.equal(await stranger.locator('.card-rec b').textContent(), firstWithDir.name);
  assert.match(await stranger.getAttribute('class'), /recommended/);
  // A tag chip reloads the first browse page with that tag; "Todos" with none.
  await page.locator('.tag-chips .chip', { hasText: 'dir' }).click();
  await page.locator('.tag-chips .chip.active', { hasText: 'dir' }).waitFor();
  await settle(page);
  assert.deepEqual(browse().at(-1).args, { query: '', tag: 'dir', sort: 'newest', offset: 0, limit: 20 });
  await page.locator('.tag-chips .chip', { hasText: 'Todos' }).click();
  await page.getByText(`Mostrando 20 de ${page1.total} grupos en la red`).waitFor();
  assert.deepEqual(browse().at(-1).args, { query: '', tag: '', sort: 'newest', offset: 0, limit: 20 });
  await content.evaluate((el) => (el.scrollTop = 0));
  await frame(page);
  await content.evaluate((el) => (el.scrollTop = el.scrollHeight));
  await page.getByText('Has visto todos los grupos disponibles').waitFor();

  // Typing: one remote search, 300 ms after the last key.
  await pauseSoon(page);
  const searches = () => calls.filter((c) => c.cmd === 'search_groups_remote' && c.args.sort === 'relevance');
  const input = page.locator('.explore-search');
  await input.focus();
  for (const ch of 'Directorio 1') {
    await page.keyboard.type(ch);
    await page.clock.runFor(100);
  }
  await page.clock.runFor(190);
  await settle(page);
  assert.equal(searches().length, 0);
  await page.clock.runFor(20);
  await settle(page);
  assert.deepEqual(searches().map((c) => c.args), [{ query: 'Directorio 1', tag: '', sort: 'relevance', offset: 0, limit: 20 }]);
  const found = await backend.invoke('search_groups_remote', { query: 'Directorio 1', tag: '', sort: 'relevance', offset: 0, limit: 20 });
  await page.getByText(`Mostrando ${found.groups.length} de ${found.total} resultados para`).waitFor();
  assert.deepEqual(await page.locator('.search-grid .card-name').allTextContents(), found.groups.map((g) => g.name));
  // Each key reloads the local directory at once.
  assert.ok(calls.filter((c) => c.cmd === 'search_groups').length >= 'Directorio 1'.length);
  // Clearing the query is the browse content again, without a remote call.
  await input.fill('');
  await page.locator('.browse-grid').waitFor();
  await page.clock.runFor(400);
  await settle(page);
  assert.equal(searches().length, 1);

  // An id no directory knows: the join-by-id card once the search has answered.
  const unknown = 'c0ffee'.repeat(10) + 'beef';
  await input.fill(`  ${unknown} `);
  await page.clock.runFor(300);
  await page.getByText('Grupo desconocido').waitFor();
  await page.getByText(`ID: ${unknown.slice(0, 16)}...`).waitFor();
  await page.getByRole('button', { name: 'Unirse por ID' }).click();
  await page.locator('.chat-view h2', { hasText: `grupo_${unknown.slice(0, 8)}` }).waitFor({ timeout: 30_000 });
  assert.deepEqual(calls.find((c) => c.cmd === 'join_group').args, { groupId: unknown });
  await page.locator('.group-item', { hasText: `grupo_${unknown.slice(0, 8)}` }).waitFor();
  // Leaving it asks first, then the sidebar drops it and the explore view returns.
  await page.getByTitle('Info del grupo').click();
  await page.getByRole('button', { name: '🚪 Salir del grupo' }).click();
  await page.locator('.confirm-dialog').getByText('Quieres salir de este grupo? Perderas el acceso a los mensajes.').waitFor();
  await page.locator('.confirm-dialog').getByRole('button', { name: 'Salir' }).click();
  await page.locator('.group-item', { hasText: `grupo_${unknown.slice(0, 8)}` }).waitFor({ state: 'detached' });
  await page.locator('.explore-view').waitFor();
  assert.equal(await input.inputValue(), '');
  for (const id of made) await backend.invoke('delete_group', { groupId: id });
  await context.close();
});

// ---- Order, replies, the status box and small windows --------------------------

test('a group opened while the first page of another is on its way shows only its own messages', async () => {
  const slow = await backend.invoke('create_new_group', { name: 'Lenta', description: '', tags: [] });
  const fast = await backend.invoke('create_new_group', { name: 'Rapida', description: '', tags: [] });
  await backend.invoke('send_message', { groupId: slow.id, text: 'solo de lenta' });
  await backend.invoke('send_message', { groupId: fast.id, text: 'solo de rapida' });
  const { context, page } = await openPage();
  await pastOverlay(page);
  let release;
  const held = new Promise((r) => (release = r));
  const ofSlow = (r) => r.url().endsWith('/invoke/get_messages') && JSON.parse(r.postData() || '{}').groupId === slow.id;
  await page.route('**/invoke/get_messages', async (route) => {
    if (ofSlow(route.request())) await held;
    await route.continue();
  });
  const asked = page.waitForRequest(ofSlow);
  await page.locator('.group-item', { hasText: 'Lenta' }).click();
  await asked;
  await openInSidebar(page, 'Rapida');
  await page.locator('.msg-text', { hasText: 'solo de rapida' }).waitFor();
  const answered = page.waitForResponse((r) => ofSlow(r.request()));
  release();
  await answered;
  await settle(page);
  await frame(page);
  assert.equal(await page.locator('.chat-view h2').textContent(), 'Rapida');
  assert.deepEqual(await page.locator('#messages-container .msg-text').allTextContents(), ['solo de rapida']);
  await context.close();
});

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

// Whether two elements' boxes overlap.
async function overlapping(page, a, b) {
  const [x, y] = [await a.boundingBox(), await b.boundingBox()];
  if (!x || !y) return false;
  return x.x < y.x + y.width && y.x < x.x + x.width && x.y < y.y + y.height && y.y < x.y + x.height;
}

const shotDir = process.env.QB_PAGE_SHOTS || join(process.cwd(), 'page-screenshots');
async function shot(page, name) {
  const { width, height } = page.viewportSize();
  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: join(shotDir, `${name}-${width}x${height}.png`) });
}
// Only when QB_PAGE_SHOTS names a folder to look at them in.
const shotIfAsked = (page, name) => (process.env.QB_PAGE_SHOTS ? shot(page, name) : null);

test('the status box lies over no control: the views\' top rows and every dialog\'s close button at 1280×800 and 800×600', async () => {
  await backend.invoke('create_new_group', {
    name: 'Un grupo con un nombre bastante largo para la cabecera', description: '', tags: [] });
  const { context, page } = await openPage();
  await pastOverlay(page);
  const box = page.locator('.global-indicators');
  for (const [width, height] of [[1280, 800], [800, 600]]) {
    const at = `${width}x${height}`;
    await page.setViewportSize({ width, height });
    await page.getByRole('button', { name: 'Explorar grupos' }).click();
    await page.locator('.explore-view').waitFor();
    for (const label of ['Grupos en la red', 'Usuarios totales ahora mismo conectados']) {
      assert.equal(await overlapping(page, page.getByText(label, { exact: true }), box), false, `${label} at ${at}`);
    }
    await shot(page, 'explore');

    // The settings' close button, and the two dialogs opened from the settings.
    await page.getByRole('button', { name: '⚙ Ajustes' }).click();
    const close = page.locator('.settings-view .settings-header .close-btn');
    await close.waitFor();
    assert.equal(await reachable(close), true, `settings ✕ at ${at}`);
    await shot(page, 'settings');
    for (const [button, dialog] of [['Red de Nerves', '.nerve-network-dialog'], [null, '.storage-usage-dialog']]) {
      if (button) {
        const open = page.getByRole('button', { name: button, exact: true });
        if (!(await open.count())) await page.locator('.nodes-section .block-title', { hasText: 'Nerves' }).click();
        await open.click();
      } else {
        await page.locator('.storage-card').click();
      }
      await page.locator(dialog).waitFor();
      await shot(page, dialog.slice(1));
      const x = page.locator(`${dialog} .modal-header .close-btn`);
      assert.equal(await reachable(x), true, `${dialog} ✕ at ${at}`);
      await x.click();
      await page.locator(dialog).waitFor({ state: 'detached' });
    }
    await close.click();
    await page.locator('.explore-view').waitFor();

    // The Media area's heading.
    await page.getByRole('button', { name: 'Almacenamiento' }).click();
    await page.locator('.media-area').waitFor();
    assert.equal(await overlapping(page, page.locator('.media-area .shared-header h2'), box), false, `Media heading at ${at}`);
    assert.equal(await reachable(page.locator('.media-area .media-path-btn').first()), true);
    await shot(page, 'media-area');

    // The chat header: the name shown, its buttons apart and reachable, with the
    // backup tray open too.
    await openInSidebar(page, 'Un grupo con un nombre');
    await shot(page, 'chat');
    const name = page.locator('.chat-view h2');
    const nameBox = await name.boundingBox();
    assert.ok(nameBox.width >= 120, `the group name is ${nameBox.width} px wide at ${at}`);
    assert.equal(await overlapping(page, name, box), false);
    const gallery = page.locator('.chat-header .gallery-btn');
    const backup = page.locator('.chat-header .backup-btn');
    assert.equal(await overlapping(page, gallery, backup), false);
    assert.equal(await overlapping(page, page.locator('.chat-header .header-text'), page.locator('.chat-header .header-centre')), false);
    for (const control of [gallery, backup, page.locator('.chat-header .group-avatar-btn'), page.locator('.chat-header .group-id-code')]) {
      assert.equal(await reachable(control), true, `a chat header control at ${at}`);
    }
    await backup.click();
    await page.locator('.bk-tray').waitFor();
    assert.equal(await reachable(page.locator('.bk-tray .bk-x')), true);
    for (const control of [gallery, backup, name]) {
      const under = await control.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return !!document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('.global-indicators');
      });
      assert.equal(under, false, `the status box over the chat header with the tray open at ${at}`);
    }
    await shot(page, 'backup-tray');
    await page.locator('.bk-tray .bk-x').click();
    await page.locator('.bk-tray').waitFor({ state: 'detached' });

    // The dialogs of the chat and the sidebar.
    const dialogs = [
      ['.group-info-modal', () => page.getByTitle('Info del grupo').click()],
      ['.create-group-dialog', () => page.getByRole('button', { name: '+ Crear grupo' }).click()],
      ['.profile-modal', () => page.locator('.sidebar .profile-name').click()],
      ['.about-dialog', () => page.getByTitle('¿Qué es Quorbelle?').click()],
    ];
    for (const [dialog, open] of dialogs) {
      await open();
      await page.locator(dialog).waitFor();
      await shot(page, dialog.slice(1));
      // Inside the window, scrolling when it is taller.
      const d = await page.locator(dialog).boundingBox();
      assert.ok(d.y >= 0 && d.y + d.height <= height + 1, `${dialog} runs off the window at ${at}`);
      const x = page.locator(`${dialog} .modal-header .close-btn`);
      assert.equal(await reachable(x), true, `${dialog} ✕ at ${at}`);
      await x.click();
      await page.locator(dialog).waitFor({ state: 'detached' });
    }
    // The About dialog's own button at its foot is within reach by scrolling.
    await page.getByTitle('¿Qué es Quorbelle?').click();
    const ok = page.locator('.about-dialog').getByRole('button', { name: 'Entendido' });
    assert.equal(await reachable(ok), true, `"Entendido" at ${at}`);
    await ok.click();
    await page.locator('.about-dialog').waitFor({ state: 'detached' });
  }
  await context.close();
});

// ---- The nerve network overview and the storage banner --------------------------

// One page for the two tests below: opening one costs seconds.
let settingsPage = null;

test('the nerve network dialog shows what get_nerve_network answers: none found, then configured nerves none of which is connected; "Actualizar" asks again', async () => {
  settingsPage = await openPage();
  const { page, calls } = settingsPage;
  await pastOverlay(page);
  await page.getByRole('button', { name: '⚙ Ajustes' }).click();
  await page.locator('.settings-view').waitFor();
  const open = page.getByRole('button', { name: 'Red de Nerves', exact: true });
  if (!(await open.count())) await page.locator('.nodes-section .block-title', { hasText: 'Nerves' }).click();
  const dialog = page.locator('.nerve-network-dialog');
  const body = dialog.locator('.modal-body');
  const asks = () => calls.filter((c) => c.cmd === 'get_nerve_network').length;
  // Addresses on this namespace's loopback where nothing listens.
  const added = ['127.0.0.1:9', 'http://127.0.0.1:7/'];
  try {
    const none = await backend.invoke('get_nerve_network');
    assert.equal(none.total_nerves, 0);
    assert.equal(none.discovered_nerves, 0);
    await open.click();
    await dialog.waitFor();
    assert.equal((await body.innerText()).trim(), 'No se han descubierto nerves via Nostr aun');
    assert.equal(await dialog.locator('.figures, table').count(), 0);
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      await page.setViewportSize({ width, height });
      await shotIfAsked(page, 'nerve-network-empty');
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await dialog.locator('.close-btn').click();
    await dialog.waitFor({ state: 'detached' });

    // Two nerves saved through the settings' own field: known, and none answers.
    const field = page.getByPlaceholder('http://nerve.example.org:8080');
    for (const address of added) {
      await field.fill(address);
      await page.locator('.nodes-section').getByRole('button', { name: 'Guardar', exact: true }).click();
      await page.locator('.nodes-section .entry .addr', { hasText: address }).waitFor();
    }
    await open.click();
    await dialog.waitFor();
    const known = await backend.invoke('get_nerve_network');
    assert.equal(known.total_nerves, 0);
    assert.equal(known.discovered_nerves, added.length);
    await body.getByText(`${known.discovered_nerves} nerve(s) descubiertos via Nostr pero ninguno conectado por P2P.`, { exact: true }).waitFor();
    await body.getByText('Espera unos segundos o pulsa Actualizar.', { exact: true }).waitFor();
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      await page.setViewportSize({ width, height });
      await shotIfAsked(page, 'nerve-network-known');
      assert.equal(await reachable(dialog.getByRole('button', { name: 'Actualizar' })), true, `"Actualizar" at ${width}x${height}`);
      assert.equal(await reachable(dialog.locator('.modal-header .close-btn')), true, `✕ at ${width}x${height}`);
    }

    // Forgotten again: "Actualizar" asks the backend and the text follows it.
    for (const address of added) await backend.invoke('remove_nerve_node', { address });
    const before = asks();
    await dialog.getByRole('button', { name: 'Actualizar' }).click();
    await body.getByText('No se han descubierto nerves via Nostr aun', { exact: true }).waitFor();
    assert.equal(asks(), before + 1);
    // A click beside the dialog closes it.
    await page.locator('.modal-overlay').click({ position: { x: 5, y: 5 } });
    await dialog.waitFor({ state: 'detached' });
  } finally {
    for (const address of added) await backend.invoke('remove_nerve_node', { address }).catch(() => {});
  }
});

test('the storage banner: a media folder whose disk is gone, "Reintentar" while the backend looks again, no banner once the folder is back', async () => {
  const disk = join(backend.home, 'disco');
  const folder = join(disk, 'media');
  await backend.invoke('set_media_path', { path: folder });
  const { context, page, calls } = settingsPage ?? await openPage();
  try {
    // The disk goes away while the node runs, and the node looks where its folders are.
    rmSync(disk, { recursive: true, force: true });
    const mark = calls.length;
    await backend.invoke('resolve_storage_volumes');
    const banners = page.locator('.storage-banner-wrap .storage-banner');
    const banner = page.locator('.storage-banner.err');
    await banner.waitFor();
    assert.equal(await banners.count(), 1);
    assert.equal(await banner.locator('strong').textContent(), 'Media: disco no disponible');
    assert.equal(await banner.locator('code').textContent(), folder);
    assert.equal(await banner.locator('.sb-text > span').textContent(),
      `La ruta configurada ${folder} no responde y no se ha encontrado el volumen en otra unidad. Conecta el disco y pulsa Reintentar, o cambia la ruta desde Ajustes.`);
    const where = await backend.invoke('get_media_path_cmd');
    assert.equal(where.custom_path, folder);
    assert.equal(where.available, false);
    await backend.waitLog(/\[STORAGE\] media volume UNAVAILABLE: configured at .*disco\/media/);
    // Nothing dismisses it but the disk.
    assert.equal(await banner.getByRole('button', { name: 'Entendido' }).count(), 0);
    // It takes its room at the top: the views, the status box and the dialogs
    // start under it, and nothing of theirs lies beneath it.
    if (await page.locator('.connection-overlay').count()) await pastOverlay(page);
    const wrap = page.locator('.storage-banner-wrap');
    for (const [width, height] of [[1280, 800], [800, 600]]) {
      const at = `${width}x${height}`;
      await page.setViewportSize({ width, height });
      await page.getByRole('button', { name: 'Explorar grupos' }).click();
      await page.locator('.explore-view').waitFor();
      await shotIfAsked(page, 'storage-banner');
      assert.equal(await reachable(banner.getByRole('button', { name: 'Reintentar' })), true, `"Reintentar" at ${at}`);
      for (const control of [page.getByTitle('¿Qué es Quorbelle?'), page.locator('.sidebar .profile-name'), page.locator('.explore-view .stats-bar .version-badge')]) {
        assert.equal(await reachable(control), true, `a control under the banner at ${at}`);
      }
      assert.equal(await overlapping(page, wrap, page.locator('.global-indicators')), false, `the status box under the banner at ${at}`);
      // A dialog covers the banner while it is open.
      await page.getByTitle('¿Qué es Quorbelle?').click();
      const x = page.locator('.about-dialog .modal-header .close-btn');
      assert.equal(await reachable(x), true, `the About dialog's ✕ with the banner at ${at}`);
      await x.click();
      await page.locator('.about-dialog').waitFor({ state: 'detached' });
    }
    await page.setViewportSize({ width: 1280, height: 800 });

    // The retry is held on its way: the button says so and cannot be pressed twice.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/invoke/resolve_storage_volumes', async (route) => {
      await held;
      await route.continue();
    });
    const asked = page.waitForRequest((r) => r.url().endsWith('/invoke/resolve_storage_volumes'));
    await banner.getByRole('button', { name: 'Reintentar' }).click();
    await asked;
    const busy = banner.getByRole('button', { name: 'Reintentando…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    // The disk is back: the answer to the retry takes the banner away.
    mkdirSync(folder, { recursive: true });
    release();
    await page.locator('.storage-banner-wrap').waitFor({ state: 'detached' });
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    assert.equal(calls.slice(mark).filter((c) => c.cmd === 'resolve_storage_volumes').length, 1);
    assert.equal((await backend.invoke('get_media_path_cmd')).available, true);
    assert.ok(readdirSync(folder).length > 0, 'the folder carries its marker again');
  } finally {
    await backend.invoke('reset_media_path');
    await context.close();
  }
});

test('restoring a known phrase gives its peer id', async (t) => {
  if (!(await backend.has('restore_from_seed_phrase', { phrase: 'uno dos' }))) {
    t.skip('this backend has no restore_from_seed_phrase yet');
    return;
  }
  const { context, page } = await openPage();
  await page.getByRole('button', { name: '⚙ Ajustes' }).click();
  await page.getByRole('button', { name: 'Cambiar de Usuario' }).click();
  const area = page.getByPlaceholder('palabra1 palabra2 palabra3 ...');
  // Thirteen words: the backend's own message reaches the user.
  await area.fill(`${KNOWN_PHRASE} abandon`);
  await page.getByRole('button', { name: 'Restaurar' }).click();
  await page.getByText('Error: Seed phrase must be 12, 15, 18, or 24 words (got 13)').waitFor();
  await area.fill(`  ${KNOWN_PHRASE.toUpperCase()}  `);
  await page.getByRole('button', { name: 'Restaurar' }).click();
  const status = page.locator('.restore-identity-dialog .status');
  await status.filter({ hasText: 'Identidad restaurada: ' }).waitFor();
  const shown = (await status.textContent()).match(/Identidad restaurada: (\S{16})\.\.\. Reiniciando\.\.\./);
  assert.ok(shown, await status.textContent());
  const expected = peerIdOfPhrase(KNOWN_PHRASE);
  assert.equal(shown[1], expected.slice(0, 16));
  // The page restarts the backend two seconds later; the new start runs the restored identity.
  await backend.nextUrl(1);
  const info = await backend.invoke('get_node_info');
  assert.equal(info.peer_id, expected);
  assert.equal(await backend.invoke('get_seed_phrase'), KNOWN_PHRASE);
  await context.close();
});

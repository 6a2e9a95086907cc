// The page in Debian's chromium against the real quorbelle backend, one backend
// shared by every test of this file (a second one joins for the peer test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { Backend, quorbellePath } from './backend.mjs';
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

before(async () => {
  backend = new Backend('main');
  await backend.start();
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  await backend?.stop();
});

// A page of a fresh context, with every command it sends recorded in order.
// Unless a test goes through the first run itself, the phrase counts as saved,
// so no welcome screen covers the page.
async function openPage({ clock = false, firstRun = false } = {}) {
  if (!firstRun && (await backend.has('acknowledge_seed_phrase'))) await backend.invoke('acknowledge_seed_phrase');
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
  await page.goto(backend.url);
  await page.waitForFunction(() => document.documentElement.dataset.started === 'true', null, { timeout: 30_000 });
  return { context, page, calls, listens, errors };
}

const names = (calls) => calls.map((c) => c.cmd);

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
  assert.equal(await page.locator('.sidebar .profile-name').textContent(), 'Ana Prueba');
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
  const seq = names(calls).filter((c) => c !== 'get_global_score' && c !== 'get_seed_phrase');
  const want = ['get_node_info', 'get_app_version', 'get_media_server_port', 'get_identity_status', 'list_groups',
    'get_shared_files', 'get_media_path_cmd', 'get_bootstrap_nodes', 'get_nerve_nodes', 'get_nerve_stats',
    'get_lethe_stats', 'get_lethe_path_cmd', 'get_nerve_max_storage', 'get_config_value', 'js_debug_log',
    'discover_groups'];
  assert.deepEqual(seq.slice(0, want.length), want);
  assert.deepEqual(calls.find((c) => c.cmd === 'get_config_value').args, { key: 'bootstrap:volunteer' });
  assert.deepEqual(calls.find((c) => c.cmd === 'js_debug_log').args, { msg: '[INIT] js_debug_log armed' });
  assert.deepEqual(listens, ['peers-changed', 'groups-changed', 'group-deleted', 'message-deleted', 'media-progress',
    'backup-push-started', 'media-ready', 'thumbs-batch', 'directory-updated', 'network-stats', 'media-source',
    'lethe-fragment-stored', 'attestations-batch', 'upload-progress', 'nostr-status', 'nostr-peers-discovered',
    'nerve-discovered', 'health-updated', 'backup-updated', 'group-members-updated', 'moderation-updated',
    'reputation-updated', 'tombstone-created', 'new-message']);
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

test('hold controls act only once held for 1,500 ms (page clock)', async () => {
  const { context, page, calls } = await openPage({ clock: true });
  if (await page.locator('.welcome-screen').count()) throw new Error('welcome screen still open');
  await page.getByRole('button', { name: '⚙ Ajustes' }).click();
  const hold = page.locator('.phrase-hold');
  const box = await hold.boundingBox();
  const seedAsks = () => names(calls).filter((c) => c === 'get_seed_phrase').length;
  const before = seedAsks();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);

  // Released after 1,400 ms: nothing, and the ring is empty again.
  await page.mouse.down();
  await page.clock.runFor(1400);
  assert.ok(Number(await hold.getAttribute('data-progress')) > 0.9);
  await page.mouse.up();
  assert.equal(await hold.getAttribute('data-progress'), '0.000');
  // Leaving the control while holding cancels too.
  await page.mouse.down();
  await page.clock.runFor(1000);
  await page.mouse.move(box.x - 50, box.y - 50);
  await page.clock.runFor(1000);
  await page.mouse.up();
  assert.equal(await hold.getAttribute('data-progress'), '0.000');
  await settle(page);
  assert.equal(seedAsks(), before);

  // Held past 1,500 ms: the action runs once, without waiting for the release.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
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
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1);
  let reply = answered();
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
  // Nothing made up: no breakdown, no figures.
  assert.match(await page.locator('.storage-card').textContent(), /—.*click para ver desglose por grupo/);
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

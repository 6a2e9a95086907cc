// The page in Debian's chromium against the real quorbelle backend, one user:
// one backend shared by every test of this file. The tests with a second user
// are in browser_two_users.test.mjs, with backends of their own, so that the
// two files can run side by side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { frame, names, openInSidebar, openPageOn, pastOverlay, pauseSoon, settle, startPageWorld, stopPageWorld } from './page.mjs';
import { peerIdOfPhrase } from './peer_id.mjs';

// A phrase with a known peer id: the BIP-39 test vector of sixteen zero bytes.
const KNOWN_PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';

let backend;
let browser;

before(async () => ({ browser, backend } = await startPageWorld()));
after(() => stopPageWorld(browser, backend));

const openPage = ({ of = backend, ...options } = {}) => openPageOn(browser, of, options);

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
  // The storage banner asks for the volumes on its own, beside the sequence, and
  // the notice banner for the start's notices.
  const aside = ['get_global_score', 'get_seed_phrase', 'resolve_storage_volumes', 'get_app_notices'];
  const seq = names(calls).filter((c) => !aside.includes(c));
  assert.ok(names(calls).includes('resolve_storage_volumes'));
  assert.ok(names(calls).includes('get_app_notices'));
  const want = ['get_config_value', 'get_node_info', 'get_app_version', 'get_media_server_port', 'get_identity_status', 'list_groups',
    'get_shared_files', 'get_shared_albums', 'get_shared_files_count', 'get_media_group_counts', 'get_media_path_cmd', 'get_bootstrap_nodes', 'get_nerve_nodes', 'get_nerve_stats',
    'get_lethe_stats', 'get_lethe_path_cmd', 'get_nerve_max_storage', 'get_config_value', 'js_debug_log',
    'discover_groups'];
  assert.deepEqual(seq.slice(0, want.length), want);
  assert.deepEqual(calls.filter((c) => c.cmd === 'get_config_value').map((c) => c.args),
    [{ key: 'ui:local_mode' }, { key: 'bootstrap:volunteer' }]);
  assert.deepEqual(calls.find((c) => c.cmd === 'js_debug_log').args, { msg: '[INIT] js_debug_log armed' });
  assert.deepEqual(listens.filter((e) => e !== 'storage-volume-status' && e !== 'app-notice'), ['peers-changed', 'groups-changed', 'group-deleted', 'message-deleted', 'media-progress',
    'backup-push-started', 'media-ready', 'thumbs-batch', 'directory-updated', 'network-stats', 'media-source',
    'lethe-fragment-stored', 'attestations-batch', 'upload-progress', 'nostr-status', 'nostr-peers-discovered',
    'nerve-discovered', 'health-updated', 'backup-updated', 'group-members-updated', 'moderation-updated',
    'reputation-updated', 'tombstone-created', 'new-message']);
  assert.equal(listens.filter((e) => e === 'storage-volume-status').length, 1);
  assert.equal(listens.filter((e) => e === 'app-notice').length, 1);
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

test('a clock the network status finds off shows above the views until "Entendido", and again for a new verdict', async () => {
  const { context, page } = await openPage();
  try {
    // The backend's own answer, with the entry a node whose clock is off keeps.
    let clock = { name: 'Reloj del sistema', status: 'fail', detail: 'La hora de este equipo va unas 2 h por delante de la de los demás miembros: ellos descartan tus mensajes (les llegan fechados en el futuro), aunque aquí aparecen como enviados. Corrige la fecha y la hora del sistema.' };
    await page.route('**/invoke/get_network_status', async (route) => {
      const response = await route.fetch();
      const { ok: status } = await response.json();
      const strategies = (status.strategies ?? []).filter((x) => x?.name !== clock.name);
      await route.fulfill({ response, json: { ok: { ...status, strategies: [...strategies, clock] } } });
    });
    const banner = page.locator('.storage-banner-wrap .clock-banner');
    await banner.waitFor({ timeout: 15_000 });
    assert.equal(await banner.locator('strong').textContent(), 'La hora de este equipo no es correcta');
    assert.equal(await banner.locator('.sb-text > span').textContent(), clock.detail);
    assert.equal(await page.locator('.clock-banner').count(), 1, 'shown once');
    if (await page.locator('.connection-overlay').count()) await pastOverlay(page);
    await banner.getByRole('button', { name: 'Entendido' }).click();
    await banner.waitFor({ state: 'detached' });
    // The next poll says the same: it stays put away.
    await page.waitForResponse((r) => r.url().endsWith('/invoke/get_network_status'));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await banner.count(), 0);
    // Another verdict is news; a clock back in step takes it away.
    clock = { ...clock, detail: 'La hora de este equipo va unas 3 h por detrás de la de los demás miembros: aquí se descartan los mensajes que te envían (llegan fechados en el futuro). Corrige la fecha y la hora del sistema.' };
    await banner.waitFor({ timeout: 15_000 });
    assert.equal(await banner.locator('.sb-text > span').textContent(), clock.detail);
    clock = { ...clock, status: 'ok', detail: 'La hora coincide con la de los demás miembros' };
    await banner.waitFor({ state: 'detached', timeout: 15_000 });
  } finally {
    await page.unrouteAll({ behavior: 'ignoreErrors' });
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

// What the start found and dealt with reaches the person on the page: a
// damaged profile gives way to the default name, and a banner says so until
// the person has read it. Last in the file: the backend starts again with the
// default name.
test('a damaged profile found at the start is told on the page', async () => {
  await backend.halt();
  writeFileSync(join(backend.dataDir, 'profile.bin'), 'not a profile at all');
  const n = backend.urls.length;
  backend.start();
  await backend.nextUrl(n);
  const { context, page } = await openPage();
  const banner = page.locator('.notice[data-kind="profile"]');
  await banner.waitFor();
  assert.match(await banner.locator('.notice-text').textContent(), /^Tu perfil \(.*profile\.bin\) estaba dañado: se usa el nombre /);
  await banner.getByRole('button', { name: 'Entendido' }).click();
  await banner.waitFor({ state: 'detached' });
  await context.close();
});


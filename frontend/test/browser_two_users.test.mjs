// The page in Debian's chromium against two real quorbelle backends, two users
// in this test's namespace: the user here and the other user, whose backend the
// first test starts. One world for the whole file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { meshReady, startPeerOf } from './backend.mjs';
import { frame, holdOn, openInSidebar, openPageOn, pastOverlay, pauseSoon, settle, startPageWorld, stopPageWorld } from './page.mjs';

let backend;
let browser;
// The other user, started by the first test.
let peer;

before(async () => ({ browser, backend } = await startPageWorld()));
after(() => stopPageWorld(browser, peer, backend));

const openPage = ({ of = backend, ...options } = {}) => openPageOn(browser, of, options);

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

// Pictures of the pages, kept where QB_PAGE_SHOTS says (else under the working folder).
const shotDir = process.env.QB_PAGE_SHOTS || join(process.cwd(), 'page-screenshots');
async function shot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: join(shotDir, `${name}.png`) });
}

// Tab (or Shift+Tab) until the focused element satisfies `wanted` (run in the
// page with it), at most `max` presses. Every element the focus lands on on the
// way is shown, outside any covered part of the page, and takes a ring unless
// it is a text field.
async function tabTo(page, wanted, arg = null, { back = false, max = 60 } = {}) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const at = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return { none: true };
      const ring = getComputedStyle(el);
      const field = el.matches('input, textarea');
      return {
        what: `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.textContent || el.title || '').trim().slice(0, 30)}"`,
        shown: el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) && el.getBoundingClientRect().width > 0,
        covered: !!el.closest('[inert]'),
        ring: field || (el.matches(':focus-visible') && ring.outlineStyle !== 'none' && parseFloat(ring.outlineWidth) >= 2),
      };
    });
    if (at.none) continue;
    assert.ok(at.shown, `the focus went to a hidden element: ${at.what}`);
    assert.ok(!at.covered, `the focus went under a dialog: ${at.what}`);
    assert.ok(at.ring, `no focus ring on ${at.what}`);
    const focused = await page.evaluateHandle(() => document.activeElement);
    if (await focused.evaluate(wanted, arg)) return;
  }
  throw new Error(`not reached with ${max} presses of ${back ? 'Shift+Tab' : 'Tab'}: ${wanted}`);
}

// A person with the keyboard alone, from the other user's first screen: the
// welcome, the phrase held with Space, the name, local mode, the group, a sent
// message and a like of this user's message; a picture of the focus ring at each
// step. The mouse never moves.
test('the keyboard alone goes from the welcome screen to a sent message and a like, a focus ring at every step', async () => {
  peer ??= await startPeerOf(backend);
  const room = await peer.invoke('create_new_group', { name: 'Teclado', description: '', tags: [] });
  const limit = Date.now() + 30_000;
  while (!(await backend.invoke('discover_groups')).some((g) => g.id === room.id)) {
    if (Date.now() > limit) throw new Error('the group never reached the directory here');
    await new Promise((r) => setTimeout(r, 200));
  }
  await backend.invoke('join_group', { groupId: room.id });
  await meshReady(peer, backend, room.id);
  const theirs = await backend.invoke('send_message', { groupId: room.id, text: 'un mensaje para darle like' });

  const { context, page } = await openPage({ of: peer, firstRun: true });
  await page.locator('.welcome-screen').waitFor();
  // The welcome screen takes the focus: its first button, ringed as the keyboard moves on.
  await tabTo(page, (el) => el.textContent.includes('Crear Usuario Nuevo'), null, { back: true });
  await shot(page, 'keyboard-1-welcome');
  await page.keyboard.press('Enter');
  await page.locator('.seed-phrase-dialog').waitFor();
  await tabTo(page, (el) => el.classList.contains('hold-btn'));
  await shot(page, 'keyboard-2-phrase-hold');
  await page.keyboard.down(' ');
  await page.locator('.display-name-dialog').waitFor({ timeout: 5000 });
  await page.keyboard.up(' ');
  assert.equal((await peer.invoke('get_identity_status')).seed_acknowledged, true);
  await page.waitForFunction(() => document.activeElement?.matches('.display-name-dialog input'));
  await page.keyboard.type('Teclas');
  await shot(page, 'keyboard-3-name');
  await page.keyboard.press('Enter');
  await page.locator('.display-name-dialog').waitFor({ state: 'detached' });
  if (await page.locator('.connection-overlay').count()) {
    await tabTo(page, (el) => el.title === 'Usar en modo local');
    await shot(page, 'keyboard-4-local-mode');
    await page.keyboard.press('Enter');
    await tabTo(page, (el) => el.textContent.includes('Entendido, continuar'));
    await page.keyboard.press('Enter');
    await page.locator('.connection-overlay').waitFor({ state: 'detached' });
  }
  await tabTo(page, (el) => el.classList.contains('group-item') && el.textContent.includes('Teclado'));
  await shot(page, 'keyboard-5-group');
  await page.keyboard.press('Enter');
  await page.locator('.chat-view h2', { hasText: 'Teclado' }).waitFor();
  const row = page.locator(`#msg-${theirs.id}`);
  await row.waitFor();
  await tabTo(page, (el) => el.classList.contains('msg-input'));
  await page.keyboard.type('hola desde el teclado');
  await page.keyboard.press('Enter');
  await page.locator('.message.own .msg-text', { hasText: 'hola desde el teclado' }).waitFor();
  await shot(page, 'keyboard-6-sent');
  // Back from the composer to the like of this user's message, in its hover bar.
  await tabTo(page, (el, id) => el.classList.contains('thb-like') && !!el.closest(`#msg-${id}`), theirs.id, { back: true });
  await shot(page, 'keyboard-7-like-focused');
  await page.keyboard.press('Enter');
  await row.locator('.thb-like.liked').waitFor();
  await shot(page, 'keyboard-8-liked');
  const mod = await peer.invoke('get_messages_moderation', { messageIds: [theirs.id], groupId: room.id });
  assert.equal(mod[theirs.id].user_liked, true);
  await context.close();
  // The other user keeps the name the tests after this one know.
  await peer.invoke('set_display_name', { name: HOSTILE_NAME });
});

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
  // A reported message offers no second report: neither "⋮" nor its "Reportar".
  for (const t of ['para spam', 'para estafa', 'para grave']) {
    await row(t).locator('.bubble').hover();
    assert.equal(await row(t).locator('.thb-dots').count(), 0, t);
    assert.equal(await row(t).getByRole('button', { name: '⚠ Reportar' }).count(), 0, t);
  }
  // The other user's profile counts the like and the three reports (each once,
  // whatever this user's weight) and the media they sent here (none).
  await row('para like').locator('.msg-avatar').click();
  const figures = page.locator('.rep-figures span');
  await figures.first().waitFor();
  assert.deepEqual(await figures.allTextContents(), ['❤️ 1', '⚠️ 3', '📎 0', await figures.nth(3).textContent()]);
  await page.keyboard.press('Escape');
  await page.locator('.rep-figures').waitFor({ state: 'detached' });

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
  // Away to the gallery and back: the same message stands at the same height.
  const heightOf = (id) => list.evaluate((el, t) => {
    const anchor = [...el.querySelectorAll('.msg-text')].find((x) => x.textContent === t);
    return anchor ? Math.round(anchor.getBoundingClientRect().top - el.getBoundingClientRect().top) : null;
  }, id);
  await list.evaluate((el, t) => {
    const anchor = [...el.querySelectorAll('.msg-text')].find((x) => x.textContent === t);
    el.scrollTop += anchor.getBoundingClientRect().top - el.getBoundingClientRect().top - 100;
  }, expected[60]);
  await frame(page);
  const kept = await heightOf(expected[60]);
  await page.getByRole('button', { name: '📷 Galeria' }).click();
  await list.waitFor({ state: 'detached' });
  await page.getByRole('button', { name: '💬 Chat' }).click();
  await list.waitFor();
  await page.locator('#messages-container .msg-text').getByText(expected[60], { exact: true }).waitFor();
  await frame(page);
  assert.equal(await heightOf(expected[60]), kept, `${expected[60]} back at ${kept} px`);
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
  // the page and the store. No other member follows this group, so nobody could
  // be told yet: the page says the deletion is pending, and shows no error.
  await target.click({ button: 'right' });
  await page.getByRole('button', { name: '🗑 Eliminar mensaje' }).click();
  await target.waitFor({ state: 'detached' });
  for (let i = 0; i < 100 && dialogs.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(dialogs.length, 1, JSON.stringify(dialogs));
  assert.match(dialogs[0], /El borrado queda pendiente/);
  dialogs.length = 0;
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

// The chat, moderation and explore helpers: peer text made safe, message
// batches, colours, labels and the small rules of the dialogs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  escapeMarkup, renderMessageText, safeLinkTarget, hasLinkHint, hasPhoneNumber, reportContentType, reportTitle,
  severityOf, likeCountText, personColour, tagColour, ageLabel, relativeTime, displayGroups, mergeMessages, compareIds,
  quoteText, replyPreview, parseTags, shortGroupId, shortNerve, replicationStatus, nervesSeenNote, looksLikeGroupId,
  looksLikePeerId, collectTags, recommender, cardBadge, featuredBadge, menuPosition, messageTextFits,
  MAX_MESSAGE_TEXT_BYTES, MAX_MESSAGE_TEXT_UNITS,
} from '../src/lib/text.js';

// What a browser would make of the markup, without one: the text nodes in
// order, the tags and every attribute.
function parse(markup) {
  const tags = [];
  const text = [];
  const re = /<(\/?)([a-z]+)((?:\s+[a-z-]+="[^"]*")*)\s*>|([^<]+)/g;
  let m;
  let consumed = 0;
  while ((m = re.exec(markup))) {
    assert.equal(m.index, consumed, `markup breaks at ${markup.slice(consumed, consumed + 30)}`);
    consumed = re.lastIndex;
    if (m[4] !== undefined) {
      text.push(m[4]);
      continue;
    }
    const attrs = {};
    for (const a of m[3].matchAll(/([a-z-]+)="([^"]*)"/g)) attrs[a[1]] = a[2];
    tags.push({ close: m[1] === '/', name: m[2], attrs });
  }
  assert.equal(consumed, markup.length);
  return { tags, text };
}

const unescape = (s) => s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>')
  .replace(/&amp;/g, '&');

test('escaping turns every markup character into text, ampersand first', () => {
  assert.equal(escapeMarkup(`<a href="x">'&amp;'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;');
  assert.equal(escapeMarkup(null), '');
});

test('hostile message text stays text: no tag or attribute of its own survives', () => {
  const hostile = [
    `<img src=x onerror="alert(1)">`,
    `<script>alert('x')</script>`,
    `"><svg onload=alert(1)>`,
    `javascript:alert(document.cookie)`,
    `<a href="javascript:alert(1)">clic</a>`,
    `https://x.test/"onmouseover="alert(1)`,
    `https://x.test/'><img src=x onerror=alert(1)>`,
    `<span class="link-censor" data-url="javascript:alert(1)" data-type="link">`,
    `&lt;b&gt; & &amp; "' 12`,
  ];
  for (const text of hostile) {
    const { tags, text: nodes } = parse(renderMessageText(text));
    for (const t of tags) {
      assert.equal(t.name, 'span', text);
      for (const [k, v] of Object.entries(t.attrs)) {
        assert.ok(['class', 'data-url', 'data-type'].includes(k), `${k} in ${text}`);
        if (k === 'data-url') assert.match(unescape(v), /^https?:\/\//i, text);
        if (k === 'class') assert.match(v, /^(link-censor(-url|-over)?|censor-(word|link|phone|hint)| )+$/, text);
      }
    }
    // Without covers, the visible text is the text as written.
    if (!tags.length) assert.equal(unescape(nodes.join('')), text);
  }
});

test('a message text without links or numbers is shown character for character', () => {
  const text = `<b>negrita</b> & "comillas" y 'apóstrofos' &amp;`;
  const { tags, text: nodes } = parse(renderMessageText(text));
  assert.equal(tags.length, 0);
  assert.equal(unescape(nodes.join('')), text);
});

test('links and phone numbers get covers; the digits of a link are never a phone number', () => {
  const text = 'mira https://example.test/path/123456789?x=1&y=2 o llama al +34 612 345 678 ya';
  const { tags } = parse(renderMessageText(text));
  const covers = tags.filter((t) => !t.close && t.attrs.class === 'link-censor');
  assert.deepEqual(covers.map((t) => t.attrs['data-type']), ['link', 'phone']);
  assert.equal(unescape(covers[0].attrs['data-url']), 'https://example.test/path/123456789?x=1&y=2');
  assert.equal(covers[1].attrs['data-url'], undefined);
  const markup = renderMessageText(text);
  assert.match(markup, /<span class="link-censor-url">\+34 612 345 678<\/span>/);
  assert.match(markup, /enlace/);
  assert.match(markup, /telefono/);
  // A long number inside a link only.
  const linkOnly = parse(renderMessageText('https://example.test/5551234567890'));
  assert.deepEqual(linkOnly.tags.filter((t) => t.attrs['data-type']).map((t) => t.attrs['data-type']), ['link']);
  // Upper-case schemes are links too.
  assert.match(renderMessageText('HTTPS://EXAMPLE.TEST'), /data-type="link"/);
});

test('a revealed link opens only an http or https target', () => {
  assert.equal(safeLinkTarget('https://example.test/a b'), 'https://example.test/a%20b');
  assert.equal(safeLinkTarget('HTTP://EXAMPLE.TEST/'), 'http://example.test/');
  for (const bad of ['javascript:alert(1)', 'data:text/html,x', 'file:///etc/passwd', '', null, 'no url']) {
    assert.equal(safeLinkTarget(bad), null, String(bad));
  }
});

test('link hints, phone numbers and the report title of a message', () => {
  const cases = [
    ['hola', false, false, 'message'],
    ['ve a www.sitio.test', true, false, 'link'],
    ['algo.com ahora', true, false, 'message'],
    ['llama 612 345 678', false, true, 'phone'],
    ['https://a.test/612345678', true, false, 'link'],
    ['https://a.test y 612 345 678', true, true, 'link'],
    ['', false, false, 'message'],
  ];
  for (const [text, link, phone, type] of cases) {
    assert.equal(hasLinkHint(text), link, text);
    assert.equal(hasPhoneNumber(text), phone, text);
    assert.equal(reportContentType({ text }), type, text);
  }
  assert.equal(reportContentType({ media_cid: 'c', media_type: 'video/mp4', text: 'https://a.test' }), 'video');
  assert.equal(reportContentType({ media_cid: 'c', media_type: 'image/png' }), 'photo');
  assert.equal(reportTitle('phone'), 'Reportar numero de telefono');
  assert.equal(reportTitle('link'), 'Reportar enlace');
  assert.equal(reportTitle('album'), 'Reportar contenido');
});

test('severities of the reasons and the like figure', () => {
  assert.deepEqual(['off-topic', 'spam', 'harassment', 'other', 'scam', 'illegal', 'doxxing', 'csam', 'terrorism', 'x']
    .map(severityOf), ['low', 'low', 'low', 'low', 'medium', 'medium', 'medium', 'high', 'high', 'medium']);
  assert.equal(likeCountText(9.96), '10.0');
  assert.equal(likeCountText(12.4), '12');
  assert.equal(likeCountText(0.5), '0.5');
});

test('colours of names and tags follow the hash of their code units', () => {
  // Worked by hand: "a" gives h = 97, |97| mod 10 = 7; "ab" gives 98 + 3104 - 97 = 3105.
  assert.equal(personColour('a'), '#636e72');
  assert.equal(personColour('ab'), '#e84393');
  assert.equal(tagColour('ab'), '#0984e3');
  assert.equal(personColour(''), '#e17055');
  // The low 32 bits wrap: a long name still lands on a colour of the table, the same each time.
  const long = 'Nombre muy largo con acentos áéíóú y más '.repeat(20);
  assert.equal(personColour(long), personColour(long));
  assert.ok(personColour(long).startsWith('#'));
});

test('age labels at their edges', () => {
  const now = 2_000_000_000;
  const date = (t) => {
    const d = new Date(t * 1000);
    return `${String(d.getDate()).padStart(2, '0')}/${String(d.getMonth() + 1).padStart(2, '0')}/${d.getFullYear()}`;
  };
  assert.equal(ageLabel(now - 59 * 60, now), null);
  assert.equal(ageLabel(now - 3600, now), 'hace 1 hora');
  assert.equal(ageLabel(now - 2 * 3600, now), 'hace 2 horas');
  assert.equal(ageLabel(now - 25 * 3600, now), 'hace 1 dia');
  assert.equal(ageLabel(now - 3 * 86400, now), 'hace 3 dias');
  assert.equal(ageLabel(now - 8 * 86400, now), `hace 1 semana · ${date(now - 8 * 86400)}`);
  assert.equal(ageLabel(now - 60 * 86400, now), `hace 2 meses · ${date(now - 60 * 86400)}`);
  assert.equal(ageLabel(now - 30 * 86400, now), `hace 1 mes · ${date(now - 30 * 86400)}`);
  assert.equal(ageLabel(now - 400 * 86400, now), `hace 1 año · ${date(now - 400 * 86400)}`);
  assert.equal(ageLabel(now - 800 * 86400, now), `hace 2 años · ${date(now - 800 * 86400)}`);
  const rel = [[30, 'hace unos segundos'], [90, 'hace 1 min'], [7200, 'hace 2h'], [86400, 'hace 1 dias'],
    [40 * 86400, 'hace 1 meses']];
  for (const [ago, want] of rel) assert.equal(relativeTime(now - ago, now), want);
});

const media = (id, sender, ts, extra = {}) => ({ id, sender_peer_id: sender, timestamp: ts, media_cid: `c${id}`, text: '', ...extra });

test('media sent together form batches of at most 12; text and other senders split them', () => {
  const thirteen = Array.from({ length: 13 }, (_, i) => media(`m${String(i).padStart(2, '0')}`, 'A', 100));
  assert.deepEqual(displayGroups(thirteen).map((g) => g.length), [12, 1]);
  const split = [media('1', 'A', 100), { id: 't', sender_peer_id: 'A', timestamp: 100, text: 'hola', media_cid: '' },
    media('2', 'A', 100), media('3', 'A', 100), media('4', 'B', 100), media('5', 'B', 101)];
  assert.deepEqual(displayGroups(split).map((g) => g.map((m) => m.id)), [['1'], ['t'], ['2', '3'], ['4'], ['5']]);
  // A media message with a caption is a bubble of its own.
  const captioned = [media('1', 'A', 5), media('2', 'A', 5, { text: 'pie' }), media('3', 'A', 5)];
  assert.deepEqual(displayGroups(captioned).map((g) => g.length), [1, 1, 1]);
  assert.deepEqual(displayGroups([]), []);
});

test('merged messages follow the one order: time stamp, then id bytes, whatever came first', () => {
  const ids = (list) => list.map((m) => m.id);
  const cases = [
    // [held, fresh, expected]
    [[{ id: 'b', timestamp: 2 }, { id: 'a', timestamp: 2 }], [{ id: 'Z', timestamp: 2 }, { id: 'x', timestamp: 1 }],
      ['x', 'Z', 'a', 'b']],
    [[], [{ id: 'c', timestamp: 5 }, { id: 'a', timestamp: 5 }, { id: 'b', timestamp: 5 }], ['a', 'b', 'c']],
    [[{ id: 'm', timestamp: 9 }], [{ id: 'n', timestamp: 3 }], ['n', 'm']],
    // A time stamp that is not a number counts as 0 rather than breaking the order.
    [[{ id: 'p', timestamp: 1 }], [{ id: 'q', timestamp: 'x' }], ['q', 'p']],
    // A message given again is kept once.
    [[{ id: 'a', timestamp: 1 }], [{ id: 'a', timestamp: 1 }, { id: 'b', timestamp: 1 }], ['a', 'b']],
    // Code points, as the store's byte order: U+FFFD before U+1F600, though the
    // latter's first UTF-16 unit (U+D83D) is smaller.
    [[{ id: '\u{1F600}', timestamp: 4 }], [{ id: '\uFFFD', timestamp: 4 }], ['\uFFFD', '\u{1F600}']],
  ];
  for (const [held, fresh, want] of cases) assert.deepEqual(ids(mergeMessages(held, fresh)), want);
  // Two members who got one second's burst in opposite orders show the same list.
  const burst = Array.from({ length: 70 }, (_, i) => ({ id: `0190${String(1000 + i)}-x`, timestamp: 100 }));
  const one = mergeMessages(burst.slice(0, 30), burst.slice(30));
  const other = mergeMessages(burst.slice(40).reverse(), burst.slice(0, 40).reverse());
  assert.deepEqual(ids(one), ids(burst));
  assert.deepEqual(ids(other), ids(burst));
  assert.equal(compareIds('a', 'a'), 0);
  assert.equal(compareIds('a', 'ab'), -1);
});

test('quotes, reply previews, tags, ids and replication texts', () => {
  assert.equal(quoteText({ text: 'hola' }), 'hola');
  assert.equal(quoteText({ media_cid: 'c', media_type: 'image/jpeg' }), '[Imagen]');
  assert.equal(quoteText({ media_cid: 'c', media_type: 'video/mp4' }), '[Video]');
  assert.equal(quoteText({ media_cid: 'c', media_type: 'application/pdf' }), '[Archivo]');
  assert.equal(replyPreview('x'.repeat(80)), 'x'.repeat(80));
  assert.equal(replyPreview('x'.repeat(81)), `${'x'.repeat(80)}...`);
  assert.deepEqual(parseTags(' crypto , ,tecnologia,,  noticias '), ['crypto', 'tecnologia', 'noticias']);
  assert.deepEqual(parseTags('   '), []);
  const id = 'a'.repeat(16) + 'b'.repeat(40) + 'c'.repeat(8);
  assert.equal(shortGroupId(id), `${'a'.repeat(16)}...${'c'.repeat(8)}`);
  assert.equal(shortNerve('x'.repeat(20)), 'x'.repeat(20));
  assert.equal(shortNerve('0123456789abcdefghijk'), '0123456789...defghijk');
  assert.equal(replicationStatus(2, 3), 'Replicacion parcial');
  assert.equal(replicationStatus(0, 3), 'Sin replicacion - grupo no encontrado en nerves');
  assert.equal(replicationStatus(3, 3), 'Grupo bien conservado');
  assert.equal(nervesSeenNote(1), '1 nerve detectado en la red, pero ninguno esta conectado por P2P en este momento.');
  assert.equal(nervesSeenNote(2), '2 nerves detectados en la red, pero ninguno esta conectado por P2P en este momento.');
});

test('what a query looks like, tags, recommendations and badges', () => {
  const peer = `12D3Koo${'W'.repeat(33)}`;
  assert.equal(looksLikePeerId(peer), true);
  assert.equal(looksLikePeerId(peer.slice(0, 39)), false);
  assert.equal(looksLikeGroupId(` ${'ab_-'.repeat(5)} `), true);
  assert.equal(looksLikeGroupId('a'.repeat(19)), false);
  assert.equal(looksLikeGroupId(`${'a'.repeat(20)} x`), false);
  assert.deepEqual(collectTags([{ tags: ['a', 'b'] }, { tags: ['b'] }], [{ tags: ['c', 'a'] }, {}]), ['a', 'b', 'c']);
  const mine = [{ name: 'Uno', tags: ['x'] }, { name: 'Dos', tags: ['y', 'z'] }];
  assert.equal(recommender({ tags: ['z', 'q'] }, mine).name, 'Dos');
  assert.equal(recommender({ tags: ['q'] }, mine), null);
  assert.equal(recommender({ tags: ['x'] }, [{ name: 'sin tags' }]), null);
  const now = 1_000_000;
  assert.equal(cardBadge({ created_at: now - 100 }, true, now), 'recommended');
  assert.equal(cardBadge({ created_at: now - 100 }, false, now), 'new');
  assert.equal(cardBadge({ created_at: 0, member_count: 51 }, false, now), 'popular');
  assert.equal(cardBadge({ created_at: 0, member_count: 50 }, false, now), null);
  assert.equal(featuredBadge({}, 0, now), '▲ Mas activo ahora');
  assert.equal(featuredBadge({ member_count: 201 }, 1, now), '🔥 Mas miembros de la red');
  assert.equal(featuredBadge({ created_at: now - 10 }, 2, now), '✨ Crecimiento rapido');
  assert.equal(featuredBadge({ created_at: 0 }, 3, now), '⚡ Nuevo contenido reciente');
  assert.deepEqual(menuPosition(100, 100, 1280, 800), { x: 100, y: 100 });
  assert.deepEqual(menuPosition(1200, 700, 1280, 800), { x: 1072, y: 672 });
  assert.deepEqual(menuPosition(150, 100, 190, 110), { x: 8, y: 8 });
});

test('the composer holds no more text than one message can carry', () => {
  // Three bytes of UTF-8 for each unit, the most one can take: the composer's
  // limit still fits.
  assert.equal(messageTextFits('€'.repeat(MAX_MESSAGE_TEXT_UNITS)), true);
  assert.equal(new TextEncoder().encode('€'.repeat(MAX_MESSAGE_TEXT_UNITS)).length <= MAX_MESSAGE_TEXT_BYTES, true);
  const cases = [
    ['', true],
    ['a'.repeat(MAX_MESSAGE_TEXT_BYTES), true],
    ['a'.repeat(MAX_MESSAGE_TEXT_BYTES + 1), false],
    ['€'.repeat(MAX_MESSAGE_TEXT_UNITS + 1), false],
    ['a'.repeat(2 * 1024 * 1024), false],
  ];
  for (const [text, fits] of cases) assert.equal(messageTextFits(text), fits, `${text.length} units`);
});

// Pure helpers of the chat, moderation and explore views: how peer text is made
// safe to show, how messages are grouped, the colours of names and tags, the age
// and time labels. No state here, so each is tested on its own.

// Every text written by another user is escaped before anything is marked in it.
export function escapeMarkup(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

const LINK = /(https?:\/\/\S+)/gi;
const PHONE_SOURCE = String.raw`(?:\+?\d{1,3}[\s.\-]?)?\(?\d{2,4}\)?[\s.\-]?\d{3,4}[\s.\-]?\d{3,4}\b`;
const LINK_OPEN = '<span class="link-censor"';
// A hidden link as a whole (from its opening tag to the first closing span, which
// closes the span holding the address), or a phone number.
const LINK_OR_PHONE = new RegExp(`${LINK_OPEN}[\\s\\S]*?</span>|${PHONE_SOURCE}`, 'g');

function hiddenLink(escapedUrl) {
  // The address is already escaped, so it cannot leave the attribute or the span.
  return `${LINK_OPEN} data-url="${escapedUrl}" data-type="link"><span class="link-censor-url">${escapedUrl}</span>`
    + '<span class="link-censor-over">🔒 <span class="censor-word censor-link">enlace</span> '
    + '<span class="censor-hint">- click para ver</span></span></span>';
}

function hiddenPhone(number) {
  return `<span class="link-censor" data-type="phone"><span class="link-censor-url">${number}</span>`
    + '<span class="link-censor-over">📞 <span class="censor-word censor-phone">telefono</span> '
    + '<span class="censor-hint">- click para ver</span></span></span>';
}

// The markup of a message text: escaped first, then web addresses and phone
// numbers behind click-to-reveal covers. The only attribute that carries peer
// text is the data-url of a link, and it always begins with http:// or https://.
export function renderMessageText(text) {
  const linked = escapeMarkup(text).replace(LINK, (url) => hiddenLink(url));
  return linked.replace(LINK_OR_PHONE, (m) => (m.startsWith(LINK_OPEN) ? m : hiddenPhone(m)));
}

// The target a revealed link may open: only an http or https address.
export function safeLinkTarget(url) {
  if (typeof url !== 'string' || url === '') return null;
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

export function hasLinkHint(text) {
  if (!text) return false;
  return /https?:\/\/|www\.|\.com\b|\.org\b|\.net\b|\.io\b/i.test(text);
}

const PHONE_TEST = /(?:\+?\d{1,3}[\s.-]?)?\(?\d{2,4}\)?[\s.-]?\d{3,4}[\s.-]?\d{3,4}\b/;

export function hasPhoneNumber(text) {
  if (!text) return false;
  const rest = String(text).replace(/https?:\/\/\S+/gi, '').replace(/www\.\S+/gi, '');
  return PHONE_TEST.test(rest);
}

// What a report is about, in order of test.
export function reportContentType(m) {
  const type = String(m?.media_type ?? '');
  const hasMedia = !!m?.media_cid;
  if (hasMedia && type.startsWith('video/')) return 'video';
  if (hasMedia && type.startsWith('image/')) return 'photo';
  const text = String(m?.text ?? '');
  if (/https?:\/\/|www\./i.test(text)) return 'link';
  if (PHONE_TEST.test(text)) return 'phone';
  return 'message';
}

export const REPORT_TITLES = {
  message: 'Reportar mensaje',
  photo: 'Reportar foto',
  video: 'Reportar video',
  link: 'Reportar enlace',
  phone: 'Reportar numero de telefono',
};

export function reportTitle(type) {
  return REPORT_TITLES[type] ?? 'Reportar contenido';
}

export const REPORT_REASONS = {
  low: [
    ['off-topic', 'Contenido no relacionado con el grupo'],
    ['spam', 'Spam / Publicidad Irrelevante'],
    ['harassment', 'Acoso / Amenazas'],
    ['other', 'Otros'],
  ],
  medium: [
    ['scam', 'Estafa'],
    ['illegal', 'Actividades ilegales'],
    ['doxxing', 'Compartir información personal de otras personas reales'],
  ],
  high: [
    ['csam', 'Material de abuso infantil (CSAM)'],
    ['terrorism', 'Terrorismo / Violencia extrema'],
  ],
};

export const SEVERITY_HOLD_MS = { low: 500, medium: 1500, high: 3000 };
export const SEVERITY_COLOUR = { low: '#888', medium: '#c9a040', high: '#e74c3c' };

export function severityOf(code) {
  if (['off-topic', 'spam', 'harassment', 'other'].includes(code)) return 'low';
  if (code === 'csam' || code === 'terrorism') return 'high';
  return 'medium';
}

// The like figure: one decimal below 10, the nearest whole number from there.
export function likeCountText(sum) {
  const v = Number(sum) || 0;
  return v < 10 ? v.toFixed(1) : String(Math.round(v));
}

function hashIndex(text, size) {
  let h = 0;
  const s = String(text ?? '');
  for (let i = 0; i < s.length; i++) {
    // The low 32 bits of h × 32 as a signed number; h itself stays exact.
    const low = ((h % 4294967296) + 4294967296) % 4294967296;
    h = s.charCodeAt(i) + ((low * 32) | 0) - h;
  }
  return Math.abs(h) % size;
}

const PERSON_COLOURS = ['#e17055', '#0984e3', '#00b894', '#6c5ce7', '#fd79a8', '#e84393', '#00cec9', '#636e72', '#d35400', '#2d3436'];
const TAG_COLOURS = ['#e17055', '#0984e3', '#00b894', '#6c5ce7', '#fd79a8', '#fdcb6e', '#636e72', '#00cec9'];

export function personColour(text) {
  return PERSON_COLOURS[hashIndex(text, PERSON_COLOURS.length)];
}

export function tagColour(text) {
  return TAG_COLOURS[hashIndex(text, TAG_COLOURS.length)];
}

const plural = (n, word, suffix) => `hace ${n} ${word}${n === 1 ? '' : suffix}`;
const two = (n) => String(n).padStart(2, '0');

// The age pill of a bubble; null when the message is less than an hour old.
export function ageLabel(timestamp, nowSeconds = Math.floor(Date.now() / 1000)) {
  const t = Number(timestamp) || 0;
  const a = nowSeconds - t;
  if (a < 3600) return null;
  if (a < 86400) return plural(Math.floor(a / 3600), 'hora', 's');
  const d = Math.floor(a / 86400);
  if (d < 7) return plural(d, 'dia', 's');
  let head;
  if (d < 30) head = plural(Math.floor(d / 7), 'semana', 's');
  else if (d < 365) head = plural(Math.floor(d / 30), 'mes', 'es');
  else head = plural(Math.floor(d / 365), 'año', 's');
  const date = new Date(t * 1000);
  return `${head} · ${two(date.getDate())}/${two(date.getMonth() + 1)}/${date.getFullYear()}`;
}

// The creation time of a group card.
export function relativeTime(createdAt, nowSeconds = Math.floor(Date.now() / 1000)) {
  const s = nowSeconds - (Number(createdAt) || 0);
  if (s < 60) return 'hace unos segundos';
  if (s < 3600) return `hace ${Math.floor(s / 60)} min`;
  if (s < 86400) return `hace ${Math.floor(s / 3600)}h`;
  if (s < 2592000) return `hace ${Math.floor(s / 86400)} dias`;
  return `hace ${Math.floor(s / 2592000)} meses`;
}

export function isMediaOnly(m) {
  return !!m?.media_cid && !m?.text;
}

// The bubbles of the list: media-only messages of one sender and one timestamp
// gather into batches of at most 12; everything else is a bubble of its own.
export function displayGroups(messages) {
  const out = [];
  let run = [];
  for (const m of messages) {
    if (isMediaOnly(m) && run.length > 0 && run.length < 12
        && m.sender_peer_id === run[0].sender_peer_id && m.timestamp === run[0].timestamp) {
      run.push(m);
      continue;
    }
    if (run.length) out.push(run);
    if (isMediaOnly(m)) {
      run = [m];
    } else {
      run = [];
      out.push([m]);
    }
  }
  if (run.length) out.push(run);
  return out;
}

// The order of a group's messages, the backend's own: by time stamp, then by id
// in the byte order of its UTF-8 text (the order of code points), so that every
// member shows one conversation whatever order its messages arrived in. Ids of
// new messages begin with the millisecond they were sent, which keeps a second's
// messages in the order they were written.
export function compareIds(a, b) {
  const x = String(a ?? '');
  const y = String(b ?? '');
  if (x === y) return 0;
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i++) {
    const p = x.codePointAt(i);
    const q = y.codePointAt(i);
    if (p !== q) return p < q ? -1 : 1;
    if (p > 0xffff) i++;
  }
  return x.length < y.length ? -1 : 1;
}

export function compareMessages(a, b) {
  const at = (m) => Number(m?.timestamp) || 0;
  return at(a) - at(b) || compareIds(a?.id, b?.id);
}

// The loaded list and new messages as one list in that order; a message given
// twice is kept once (its newest record).
export function mergeMessages(list, fresh) {
  const byId = new Map();
  for (const m of list) byId.set(m?.id, m);
  for (const m of fresh) byId.set(m?.id, m);
  return [...byId.values()].sort(compareMessages);
}

export function quoteText(m) {
  if (m.text) return m.text;
  if (!m.media_cid) return '';
  const t = String(m.media_type ?? '');
  if (t.startsWith('image/')) return '[Imagen]';
  if (t.startsWith('video/')) return '[Video]';
  return '[Archivo]';
}

export function replyPreview(text) {
  const s = String(text ?? '');
  return s.length > 80 ? `${s.slice(0, 80)}...` : s;
}

// Gossip carries at most 1 MiB per message, and the message around the text
// needs some of it: the text may take 1,000,000 bytes of UTF-8. One UTF-16 unit
// is at most 3 of them, so a composer held to this many units always fits.
export const MAX_MESSAGE_TEXT_BYTES = 1_000_000;
export const MAX_MESSAGE_TEXT_UNITS = Math.floor(MAX_MESSAGE_TEXT_BYTES / 3);

export function messageTextFits(text) {
  const s = String(text ?? '');
  if (s.length <= MAX_MESSAGE_TEXT_UNITS) return true;
  return new TextEncoder().encode(s).length <= MAX_MESSAGE_TEXT_BYTES;
}

export function parseTags(text) {
  return String(text ?? '').split(',').map((t) => t.trim()).filter((t) => t !== '');
}

export function shortGroupId(id) {
  const s = String(id ?? '');
  return `${s.slice(0, 16)}...${s.slice(-8)}`;
}

export function shortNerve(entry) {
  const s = String(entry ?? '');
  return s.length <= 20 ? s : `${s.slice(0, 10)}...${s.slice(-8)}`;
}

// Replication dots: the colour of R against its target.
export function replicationColour(replication, target) {
  const r = Number(replication) || 0;
  if (r >= (Number(target) || 0)) return 'var(--accent)';
  if (r > 0) return '#f39c12';
  return '#ef4444';
}

export function replicationStatus(replication, target) {
  const r = Number(replication) || 0;
  if (r >= (Number(target) || 0)) return 'Grupo bien conservado';
  if (r > 0) return 'Replicacion parcial';
  return 'Sin replicacion - grupo no encontrado en nerves';
}

export function nervesSeenNote(total) {
  const s = Number(total) > 1 ? 's' : '';
  return `${total} nerve${s} detectado${s} en la red, pero ninguno esta conectado por P2P en este momento.`;
}

export function looksLikeGroupId(query) {
  const q = String(query ?? '').trim();
  return q.length >= 20 && /^[A-Za-z0-9_-]+$/.test(q);
}

export function looksLikePeerId(query) {
  const q = String(query ?? '').trim();
  return q.length >= 40 && q.startsWith('12D3Koo');
}

// Distinct tags of the directory, then of the browse list, in order of first appearance.
export function collectTags(...lists) {
  const seen = new Set();
  for (const list of lists) {
    for (const g of list ?? []) for (const t of g?.tags ?? []) seen.add(t);
  }
  return [...seen];
}

// The user's group that recommends g, or null.
export function recommender(g, groups) {
  const mine = new Set();
  for (const own of groups ?? []) for (const t of own?.tags ?? []) mine.add(t);
  const shared = (g?.tags ?? []).filter((t) => mine.has(t));
  if (!shared.length) return null;
  return (groups ?? []).find((own) => (own?.tags ?? []).some((t) => shared.includes(t))) ?? null;
}

export function cardBadge(g, recommended, nowSeconds = Math.floor(Date.now() / 1000)) {
  if (recommended) return 'recommended';
  if (nowSeconds - (Number(g?.created_at) || 0) < 604800) return 'new';
  if ((Number(g?.member_count) || 0) > 50) return 'popular';
  return null;
}

export function featuredBadge(g, i, nowSeconds = Math.floor(Date.now() / 1000)) {
  if (i === 0) return '▲ Mas activo ahora';
  if ((Number(g?.member_count) || 0) > 200) return '🔥 Mas miembros de la red';
  if (nowSeconds - (Number(g?.created_at) || 0) < 604800) return '✨ Crecimiento rapido';
  return '⚡ Nuevo contenido reciente';
}

// The text context menu's place: inside the window, 8 px from its edges.
export function menuPosition(x, y, width, height) {
  return {
    x: x + 200 > width ? Math.max(8, width - 208) : x,
    y: y + 120 > height ? Math.max(8, height - 128) : y,
  };
}

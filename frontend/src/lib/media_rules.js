// The media views' rules that need no page: URLs and their cache breaker, the
// readiness test, the video choices, the gesture thresholds, the status badges,
// the prefetch tasks and the upload estimate. Each takes plain values, so the
// views and the tests share one definition.

export const TWO_MIB = 2_097_152;

function withBreaker(text, cid, breakers) {
  const n = Number(breakers?.[cid] ?? 0);
  return n > 0 ? `${text}?v=${n}` : text;
}

export function mediaUrl(port, cid, breakers) {
  if (!port || !cid) return '';
  return withBreaker(`http://localhost:${port}/media/${cid}`, cid, breakers);
}
export function thumbUrl(port, cid, breakers) {
  if (!port || !cid) return '';
  return withBreaker(`http://localhost:${port}/thumb/${cid}`, cid, breakers);
}
export function thumbHqUrl(port, cid, breakers) {
  if (!port || !cid) return '';
  return withBreaker(`http://localhost:${port}/thumb_hq/${cid}`, cid, breakers);
}
// The playlist is made fresh by the server on every request: it never needs a breaker.
export function playlistUrl(port, cid) {
  if (!port || !cid) return '';
  return `http://localhost:${port}/hls/${cid}/playlist.m3u8`;
}
export function inlineThumb(item) {
  return item?.thumb_data_b64 ? `data:image/jpeg;base64,${item.thumb_data_b64}` : '';
}

// The picture a tile shows. `tileSize` is given only by the group gallery, whose
// small tiles take the small thumbnail.
export function thumbSource(item, port, breakers, tileSize = null) {
  const inline = inlineThumb(item);
  if (inline) return inline;
  if (item?.thumb_cid) return mediaUrl(port, item.thumb_cid, breakers);
  if (tileSize !== null && tileSize <= 170) return thumbUrl(port, item?.media_cid, breakers);
  return thumbHqUrl(port, item?.media_cid, breakers);
}

export const isVideo = (item) => String(item?.media_type ?? '').startsWith('video/');
export const isImage = (item) => String(item?.media_type ?? '').startsWith('image/');
export const hasHls = (item) => typeof item?.hls_manifest === 'string' && item.hls_manifest !== '';

function firstSegments(item, n = 3) {
  const list = Array.isArray(item?.hls_segment_cids) ? item.hls_segment_cids : [];
  return list.filter((c) => typeof c === 'string' && c !== '').slice(0, n);
}

// An item that opens at once. `ready` is the set of CIDs reported ready.
export function isReady(item, ready) {
  if (!item?.media_cid) return false;
  if (item.media_on_disk === true || item.media_start_ready === true) return true;
  if (ready[item.media_cid]) return true;
  if (!isVideo(item) || !item.hls_init_cid) return false;
  const segs = firstSegments(item);
  return segs.length > 0 && !!ready[item.hls_init_cid] && segs.every((c) => !!ready[c]);
}

// True when a progress report lets a video start on the partial file.
export function crossesGate(previous, next) {
  const before = previous ? Number(previous.bytes_received) || 0 : 0;
  return (!previous || before < TWO_MIB) && (Number(next?.bytes_received) || 0) >= TWO_MIB;
}

export function onDisk(item, ready) {
  return item?.media_on_disk === true || !!ready[item?.media_cid];
}

export function wantsHls(item, ready) {
  return hasHls(item) && !onDisk(item, ready) && (isReady(item, ready) || item.media_available === false);
}

// Whether the lightbox shows the video yet; `useHls` is the memoised choice.
export function canPlay(item, useHls, ready, entry) {
  if (onDisk(item, ready)) return true;
  if (useHls && isReady(item, ready)) return true;
  if (!entry) return false;
  const got = Number(entry.bytes_received) || 0;
  const total = Number(entry.total_size) || 0;
  return got >= TWO_MIB || (total > 0 && got >= total);
}

export function placeholderText(entry) {
  if (!entry) return 'Buscando peers...';
  const total = Number(entry.total_size) || 0;
  if (total > 0) return `Descargando: ${Math.floor((100 * (Number(entry.bytes_received) || 0)) / total)}%`;
  return 'Recibiendo datos...';
}

// What a video that waits for its data says while it waits: the share of the
// file received, or of the stream's segments held here. Empty when nothing
// is arriving (the file is here whole: it only has to be read).
export function waitingText(item, streaming, entry, ready, sources) {
  if (streaming) {
    const segs = Array.isArray(item?.hls_segment_cids) ? item.hls_segment_cids.filter(Boolean) : [];
    if (!segs.length) return '';
    const held = segs.filter((c) => ready?.[c] || sources?.[c]?.in_disk === true).length;
    return `Descargando: ${Math.floor((100 * held) / segs.length)}%`;
  }
  return entry ? placeholderText(entry) : '';
}

// The byte the download should move to for a seek to `time`, or null when there
// is nothing to seek (no download running, or no known size).
export function seekOffset(time, duration, entry, mediaSize) {
  if (!entry) return null;
  const total = Number(entry.total_size) || Number(mediaSize) || 0;
  if (!(total > 0) || !(duration > 0) || !Number.isFinite(duration)) return null;
  return Math.floor((time / duration) * total);
}

// The CID inside a segment URL of the media server ("seg_<cid>." or "init_<cid>.").
export function segmentCidOf(url) {
  const m = /(?:seg_|init_)([0-9a-f]+)\./.exec(String(url ?? ''));
  return m ? m[1] : null;
}

// The order in which a player asks the swarm for segments. The answers share
// one link: segments asked all at once arrive all together, each after all of
// them, while the player waits for the first. So what the player needs now is
// asked at once, and the ones after it wait until fewer than `ahead` asks are
// still on their way (an ask that has waited `patienceMs` no longer counts).
// `ask(cid)` sends one ask; each CID is asked once, unless `retry` frees it;
// one that `held(cid)` says is stored here already is not asked at all.
export class SegmentAsks {
  constructor(ask, {
    ahead = 1, patienceMs = 5000, held = () => false, now = () => Date.now(), later = (f, ms) => setTimeout(f, ms),
  } = {}) {
    this.ask = ask;
    this.held = held;
    this.ahead = ahead;
    this.patienceMs = patienceMs;
    this.now = now;
    this.later = later;
    this.asked = new Map();
    this.landed = new Set();
    this.queue = [];
    this.timer = null;
  }

  // `cids` in the order they are needed: the first at once, the others in turn
  // (they replace what was waiting: the player has moved on).
  want(cids) {
    const list = cids.filter((c) => typeof c === 'string' && c !== '');
    if (!list.length) return;
    this.send(list[0]);
    this.queue = list.slice(1);
    this.pump();
  }

  arrived(cid) {
    if (!cid) return;
    this.landed.add(cid);
    this.pump();
  }

  retry(cid) {
    this.asked.delete(cid);
    this.landed.delete(cid);
  }

  waiting() {
    const t = this.now();
    let n = 0;
    for (const [cid, at] of this.asked) if (!this.landed.has(cid) && t - at < this.patienceMs) n++;
    return n;
  }

  send(cid) {
    if (this.asked.has(cid) || this.landed.has(cid)) return;
    if (this.held(cid)) {
      this.landed.add(cid);
      return;
    }
    this.asked.set(cid, this.now());
    this.ask(cid);
  }

  pump() {
    while (this.queue.length && this.waiting() < this.ahead) this.send(this.queue.shift());
    if (this.queue.length && this.timer === null) {
      this.timer = this.later(() => {
        this.timer = null;
        this.pump();
      }, this.patienceMs);
    }
  }

  close() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.queue = [];
  }
}

// The entries at `pos` … `pos + count - 1` that exist.
export function entriesFrom(list, pos, count) {
  const out = [];
  for (let i = pos; i < pos + count; i++) if (i >= 0 && i < list.length) out.push(list[i]);
  return out;
}

// The scrub gesture's axis once the pointer left the 8 px dead zone, else null.
export function gestureAxis(dx, dy) {
  if (Math.abs(dx) <= 8 && Math.abs(dy) <= 8) return null;
  return Math.abs(dy) > 4 * Math.abs(dx) ? 'vertical' : 'horizontal';
}

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

export function volumeAfterDrag(pressVolume, dy) {
  return clamp(pressVolume - dy / 150, 0, 1);
}

export function zoomAfterWheel(zoom, deltaY) {
  return clamp(zoom + (deltaY > 0 ? -0.15 : 0.15), 0.2, 5);
}

// Where the lightbox starts in its list.
export function startIndex(list, item) {
  const own = list.indexOf(item);
  if (own >= 0) return own;
  const same = list.findIndex((m) => m?.media_cid && m.media_cid === item?.media_cid);
  return same >= 0 ? same : 0;
}

// ---- Status badges -----------------------------------------------------------

export function healthBars(entry) {
  if (!entry) return { pulse: true, lit: 0, colour: null, title: '' };
  const r = Number(entry.replicas) || 0;
  if (r <= 0) return null;
  const self = entry.includes_self === true;
  const [lit, colour] = r <= 2 ? [1, '#f97316'] : r <= 4 ? [2, '#eab308'] : [3, '#22c55e'];
  const title = r === 1 && self ? 'Solo tú mantienes esta media'
    : `${r} ${r === 1 ? 'usuario' : 'usuarios'} mantienen esta media${self ? ' (incluido tú)' : ''}`;
  return { pulse: false, lit, colour, title };
}

export function backupBadge(cid, isOwn, attestations, lethe) {
  if (!cid) return null;
  const signed = Number(attestations?.[cid]) || 0;
  const count = signed > 0 ? signed : Number(lethe?.[cid]) || 0;
  const note = signed > 0 ? '(firmado)' : '(según los Lethes)';
  if (count >= 3) return { kind: 'safe', label: 'Seguro', title: `Respaldo en ${count} nodos ${note}` };
  if (count >= 1) {
    return {
      kind: 'net',
      label: count > 1 ? `En red · ${count}` : 'En red',
      title: `Respaldo en ${count} ${count > 1 ? 'nodos' : 'nodo'} ${note}`,
    };
  }
  if (isOwn) return { kind: 'sent', label: 'Enviado', title: 'Enviada al grupo · esperando respaldo' };
  return null;
}

// `reachable`: the item plays without a backup (its start is here, or a peer
// that holds it is connected): not "No disponible".
export function sourceChips(cid, entry, sources, hints, lethe, attestations, reachable = false) {
  if (entry && (Number(entry.bytes_received) || 0) < (Number(entry.total_size) || 0)) {
    const n = Math.round(((Number(entry.bytes_received) || 0) / Number(entry.total_size)) * 100);
    return [{ cls: 'p2p', text: `P2P ${n}%` }];
  }
  const src = sources?.[cid];
  if (!src) return [{ cls: 'loading', text: '…' }];
  if (src.in_disk) return [{ cls: 'local', text: 'Local' }];
  const elsewhere = (Number(lethe?.[cid]) || 0) > 0 || hints?.[cid] === 'lethe' || (Number(attestations?.[cid]) || 0) > 0;
  return elsewhere || reachable ? [] : [{ cls: 'nodata', text: 'No disponible' }];
}

// ---- Prefetch ----------------------------------------------------------------

// The commands one item's prefetch job runs, in order.
export function prefetchTasks(item) {
  const tasks = [];
  const author = item?.sender_peer_id || null;
  const add = (cmd, cid) => cid && tasks.push({ cmd, args: { cid, author } });
  if (item?.thumb_cid && !item.thumb_data_b64) add('prefetch_media', item.thumb_cid);
  if (isImage(item)) {
    add('prefetch_media', item.media_cid);
  } else if (isVideo(item) && hasHls(item)) {
    add('fetch_hls_segment', item.hls_init_cid);
    for (const c of firstSegments(item)) add('fetch_hls_segment', c);
  }
  return tasks;
}

// ---- Files and uploads -------------------------------------------------------

export const MIME_BY_EXTENSION = {
  jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp',
  mp4: 'video/mp4', m4v: 'video/x-m4v', webm: 'video/webm', mov: 'video/quicktime', avi: 'video/x-msvideo',
  mkv: 'video/x-matroska', flv: 'video/x-flv', wmv: 'video/x-ms-wmv', '3gp': 'video/3gpp', ogv: 'video/ogg',
};
export const MEDIA_EXTENSIONS = Object.keys(MIME_BY_EXTENSION);

export function extensionOf(name) {
  const s = String(name ?? '');
  const dot = s.lastIndexOf('.');
  return dot >= 0 ? s.slice(dot + 1).toLowerCase() : '';
}
export function mimeOfName(name) {
  return MIME_BY_EXTENSION[extensionOf(name)] ?? 'application/octet-stream';
}
export function isMediaPath(path) {
  return Object.hasOwn(MIME_BY_EXTENSION, extensionOf(path));
}
export function baseName(path) {
  const s = String(path ?? '');
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
  return s.slice(cut + 1) || 'file';
}

// The strip's estimate for one upload, from the time it has been listed.
export function uploadEstimate(bytesTotal, elapsedMs) {
  const expected = clamp(Math.round(((Number(bytesTotal) || 0) / 1_048_576) * 400), 800, 30_000);
  const t = Math.min(1, Math.max(0, elapsedMs) / expected);
  return Math.min(90, Math.round((1 - (1 - t) ** 2) * 90));
}
export function stripPercent(uploads, starts, now, finished) {
  if (finished) return 100;
  if (!uploads.length) return 0;
  const sum = uploads.reduce((s, u) => s + uploadEstimate(u.bytes_total, now - (starts[u.upload_id] ?? now)), 0);
  return Math.round(sum / uploads.length);
}

// ---- Gallery and Media area --------------------------------------------------

export function galleryList(media, type, sort) {
  const seen = new Set();
  let list = [];
  for (const m of media) {
    if (seen.has(m.media_cid)) continue;
    seen.add(m.media_cid);
    list.push(m);
  }
  if (type === 'image') list = list.filter(isImage);
  if (type === 'video') list = list.filter(isVideo);
  const key = sort.startsWith('size') ? (m) => Number(m.media_size) || 0 : (m) => Number(m.timestamp) || 0;
  const sign = sort.endsWith('desc') ? -1 : 1;
  // Array sort is stable: equal keys keep the backend's order.
  return list.slice().sort((a, b) => sign * (key(a) - key(b)));
}

export function shareLink(nerveNodes, id) {
  if (!Array.isArray(nerveNodes) || nerveNodes.length === 0) return null;
  let base = String(nerveNodes[0]);
  if (base.endsWith('/')) base = base.slice(0, -1);
  return base.startsWith('http') ? `${base}/s/${id}` : `http://${base}/s/${id}`;
}

// The media context menu's place for a pointer at (x, y) in a window of w × h.
export function mediaMenuPlace(x, y, w, h) {
  return { x: Math.min(x, w - 220), y, flipUp: y > h * 0.45 };
}

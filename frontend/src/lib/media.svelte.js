// The page-wide media state that every media view shares (keyed by CID, kept in
// `app`), the backend's media events, on-demand fetches and their retries, the
// status refreshes, the prefetch container and the lightbox.
import { invoke } from './bridge.js';
import { app } from './app.svelte.js';
import { errorText } from './format.js';
import {
  mediaUrl, thumbUrl, thumbHqUrl, playlistUrl, thumbSource, isReady as readyRule, crossesGate, isImage, isVideo,
  hasHls, onDisk, startIndex, zoomAfterWheel, wantsHls,
} from './media_rules.js';
import { MediaPrefetchQueue } from './prefetch.js';

export const lightbox = $state({
  list: [],
  index: -1,
  zoom: 1,
  panX: 0,
  panY: 0,
  panning: false,
  fullscreen: false,
  fsIdle: false,
  // The video area (the lightbox's player).
  videoPaused: true,
  videoProgress: 0,
  scrubbing: false,
  longPressRing: false,
  scrubPercent: -1,
  volumePercent: -1,
  lastGestureEnd: 0,
  videoMode: app.prefs.videoMode,
  // Bumped on each open, close and step: the video area is rebuilt.
  generation: 0,
  // CIDs whose video this showing has reloaded after an error (at most once each).
  reloaded: {},
});

// The decision to stream an item through HLS, fixed while the lightbox shows it.
const hlsChoice = new Map();

export const urls = {
  media: (cid) => mediaUrl(app.mediaServerPort, cid, app.cacheBreakers),
  thumb: (cid) => thumbUrl(app.mediaServerPort, cid, app.cacheBreakers),
  thumbHq: (cid) => thumbHqUrl(app.mediaServerPort, cid, app.cacheBreakers),
  playlist: (cid) => playlistUrl(app.mediaServerPort, cid),
  tile: (item, tileSize = null) => thumbSource(item, app.mediaServerPort, app.cacheBreakers, tileSize),
};

export const isReady = (item) => readyRule(item, app.readyCids);

export function raiseBreaker(cid) {
  if (cid) app.cacheBreakers[cid] = (app.cacheBreakers[cid] ?? 0) + 1;
}

export function useHls(item) {
  const cid = item?.media_cid;
  if (!cid) return false;
  if (!hlsChoice.has(cid)) hlsChoice.set(cid, wantsHls(item, app.readyCids));
  return hlsChoice.get(cid);
}

// ---- Events ------------------------------------------------------------------

export function onMediaProgress(p) {
  if (!p?.cid) return;
  const prev = app.downloadProgress[p.cid];
  const next = { bytes_received: Number(p.bytes_received) || 0, total_size: Number(p.total_size) || 0, source: p.source ?? 'p2p' };
  app.downloadProgress[p.cid] = next;
  if (crossesGate(prev, next)) raiseBreaker(p.cid);
}

export function onMediaReady(cid) {
  if (typeof cid !== 'string' || !cid) return;
  delete app.downloadProgress[cid];
  delete app.fetchesInFlight[cid];
  delete app.fetchRetries[cid];
  app.readyCids[cid] = true;
  for (const m of app.messages) {
    if (m.media_cid === cid) {
      m.media_available = true;
      m.media_on_disk = true;
    }
  }
  if (app.lightboxItem?.media_cid !== cid) raiseBreaker(cid);
  refreshMediaSources([cid]);
  if (app.mediaAreaOpen) document.dispatchEvent(new CustomEvent('qb-shared-reload'));
}

export function onThumbsBatch(payload) {
  const list = Array.isArray(payload?.thumbs) ? payload.thumbs : [];
  if (!list.length) return;
  const byCid = new Map(list.filter((t) => t && t.cid && t.b64).map((t) => [t.cid, t.b64]));
  for (const m of app.messages) {
    if (!m.thumb_data_b64 && m.thumb_cid && byCid.has(m.thumb_cid)) m.thumb_data_b64 = byCid.get(m.thumb_cid);
  }
}

export function onAttestations(payload) {
  if (payload && typeof payload === 'object' && !Array.isArray(payload)) Object.assign(app.attestationCounts, payload);
}

// ---- Status refreshes --------------------------------------------------------

export function loadedMediaCids({ thumbs = false, segments = true } = {}) {
  const ids = new Set();
  for (const m of app.messages) {
    if (m.media_cid) ids.add(m.media_cid);
    if (thumbs && m.thumb_cid) ids.add(m.thumb_cid);
    if (segments) {
      if (m.hls_init_cid) ids.add(m.hls_init_cid);
      if (Array.isArray(m.hls_segment_cids)) m.hls_segment_cids.forEach((c) => c && ids.add(c));
    }
  }
  return [...ids];
}

export function refreshMediaSources(cids = loadedMediaCids()) {
  const list = [...new Set(cids.filter(Boolean))];
  if (!list.length) return Promise.resolve();
  return invoke('get_media_sources', { cids: list })
    .then((r) => {
      if (r && typeof r === 'object') Object.assign(app.mediaSources, r);
    })
    .catch((e) => console.warn('[MEDIA-SRC] refresh failed:', errorText(e)));
}

export function refreshLetheAvailability(cids) {
  const list = [...new Set(cids.filter(Boolean))];
  if (!list.length) return Promise.resolve();
  return invoke('check_lethe_availability', { cids: list })
    .then((r) => {
      if (r && typeof r === 'object') Object.assign(app.letheAvailability, r);
    })
    .catch((e) => console.warn('check_lethe_availability error:', errorText(e)));
}

export function refreshHealth() {
  return invoke('get_health_data', {})
    .then((r) => (app.healthData = r && typeof r === 'object' ? r : {}))
    .catch((e) => console.warn('[HEALTH] refresh failed:', errorText(e)));
}

// ---- Fetches -----------------------------------------------------------------

export function fetchOnDemand(cid, groupId, author) {
  if (!cid || app.fetchesInFlight[cid]) return;
  app.fetchesInFlight[cid] = true;
  invoke('fetch_media_on_demand', { cid, groupId: groupId ?? '', author: author ?? null })
    .catch((e) => console.warn('[FETCH-MEDIA]', errorText(e)))
    .finally(() => {
      if (app.fetchesInFlight[cid]) delete app.fetchesInFlight[cid];
    });
}

// An image (or album video) of an item failed to load: ask again, at most three
// times per CID, a little later each time.
export function onImageError(item, { mediaOnly = false } = {}) {
  if (!item) return;
  if (!mediaOnly && item.thumb_cid && !item.thumb_data_b64) {
    const cid = item.thumb_cid;
    if (app.fetchesInFlight[cid]) return;
    const n = (app.fetchRetries[cid] ?? 0) + 1;
    app.fetchRetries[cid] = n;
    if (n > 3) return;
    setTimeout(() => {
      if (app.fetchesInFlight[cid]) return;
      app.fetchesInFlight[cid] = true;
      invoke('prefetch_media', { cid, author: item.sender_peer_id || null })
        .catch(() => {})
        .finally(() => delete app.fetchesInFlight[cid]);
    }, 1500 * n);
    return;
  }
  const cid = item.media_cid;
  if (!cid || app.fetchesInFlight[cid] || app.downloadProgress[cid]) return;
  const n = (app.fetchRetries[cid] ?? 0) + 1;
  app.fetchRetries[cid] = n;
  if (n > 3) return;
  setTimeout(() => {
    if (!app.fetchesInFlight[cid]) fetchOnDemand(cid, app.openGroupId, null);
  }, 2000 * n);
}

// ---- Prefetch container ------------------------------------------------------

let queue = null;

export function prefetchRoot(node) {
  queue?.close();
  queue = new MediaPrefetchQueue(node, {
    isReady,
    run: (cmd, args) => invoke(cmd, args),
  });
  const mine = queue;
  return {
    destroy() {
      mine.close();
      if (queue === mine) queue = null;
    },
  };
}

// An element behaviour for every tile that takes part in the prefetch.
export function prefetchTile(node, item) {
  let owner = queue;
  owner?.register(node, item);
  return {
    update(next) {
      if (owner !== queue) {
        owner?.unregister(node);
        owner = queue;
      }
      owner?.register(node, next);
    },
    destroy() {
      owner?.unregister(node);
    },
  };
}

// ---- Inline previews ---------------------------------------------------------

export function pauseAllPreviews() {
  for (const v of document.querySelectorAll('.gallery-thumb, .album-video, .media-video')) {
    if (v instanceof HTMLVideoElement && !v.paused) v.pause();
  }
  for (const w of document.querySelectorAll('.iv-playing')) w.classList.remove('iv-playing');
  document.dispatchEvent(new CustomEvent('qb-previews-paused'));
}

// ---- Lightbox ----------------------------------------------------------------

function resetVideoState({ endScrub }) {
  lightbox.reloaded = {};
  lightbox.videoPaused = true;
  lightbox.videoProgress = 0;
  lightbox.scrubPercent = -1;
  lightbox.volumePercent = -1;
  if (endScrub) lightbox.scrubbing = false;
  lightbox.generation += 1;
}

function preloadNeighbours(i) {
  for (const j of [i - 1, i + 1, i - 2, i + 2]) {
    const m = lightbox.list[j];
    if (m && isImage(m) && m.media_cid) {
      const img = new Image();
      // As the lightbox's own img loads it, so the preloaded copy is the one used.
      img.crossOrigin = 'anonymous';
      img.src = urls.media(m.media_cid);
    }
  }
}

export function openLightbox(item, list) {
  if (!item) return;
  pauseAllPreviews();
  lightbox.zoom = 1;
  lightbox.panX = 0;
  lightbox.panY = 0;
  lightbox.list = Array.isArray(list) ? list : [];
  lightbox.index = startIndex(lightbox.list, item);
  app.lightboxItem = lightbox.list[lightbox.index] ?? item;
  hlsChoice.clear();
  const shown = app.lightboxItem;
  const cid = shown.media_cid;
  if (cid) {
    const streams = isVideo(shown) && hasHls(shown) && !onDisk(shown, app.readyCids) && isReady(shown);
    if (!streams) fetchOnDemand(cid, app.openGroupId, shown.sender_peer_id || null);
    raiseBreaker(cid);
  }
  const fromChat = !app.galleryOpen && !app.mediaAreaOpen;
  const groupId = app.openGroupId;
  if (fromChat && groupId) {
    invoke('get_group_media', { groupId })
      .then((all) => {
        if (!Array.isArray(all) || !all.length || app.lightboxItem !== shown || app.openGroupId !== groupId) return;
        lightbox.list = all;
        const at = all.findIndex((m) => m.media_cid === cid);
        if (at >= 0) lightbox.index = at;
      })
      .catch(() => {});
  }
  resetVideoState({ endScrub: false });
  preloadNeighbours(lightbox.index);
}

export function stepLightbox(d) {
  if (!lightbox.list.length || !app.lightboxItem) return;
  const i = lightbox.index + d;
  if (i < 0 || i >= lightbox.list.length) return;
  lightbox.index = i;
  const next = lightbox.list[i];
  app.lightboxItem = next;
  if (next.media_cid) {
    fetchOnDemand(next.media_cid, app.openGroupId, null);
    if (isVideo(next)) raiseBreaker(next.media_cid);
  }
  lightbox.zoom = 1;
  lightbox.panX = 0;
  lightbox.panY = 0;
  lightbox.panning = false;
  resetVideoState({ endScrub: true });
  preloadNeighbours(i);
}

export function closeLightbox() {
  if (lightbox.fullscreen && document.fullscreenElement) document.exitFullscreen().catch(() => {});
  hlsChoice.clear();
  app.lightboxItem = null;
  lightbox.list = [];
  lightbox.index = -1;
  lightbox.zoom = 1;
  lightbox.panX = 0;
  lightbox.panY = 0;
  lightbox.panning = false;
  resetVideoState({ endScrub: true });
}

export function onLightboxKey(e) {
  if (!app.lightboxItem) return;
  if (lightbox.fullscreen) {
    if (e.key === 'Escape') {
      e.preventDefault();
      document.exitFullscreen?.().catch(() => {});
    }
    return;
  }
  if (e.key === 'ArrowLeft') stepLightbox(-1);
  else if (e.key === 'ArrowRight') stepLightbox(1);
  else if (e.key === 'Escape') closeLightbox();
  else return;
  e.preventDefault();
}

export function wheelZoom(deltaY) {
  lightbox.zoom = zoomAfterWheel(lightbox.zoom, deltaY);
  if (lightbox.zoom <= 1) {
    lightbox.panX = 0;
    lightbox.panY = 0;
  }
}

export function dismissLightbox() {
  hlsChoice.clear();
  app.lightboxItem = null;
  lightbox.list = [];
  lightbox.index = -1;
}

// An HLS video played from the local media server. The server answers a segment
// only once it holds it, so the player also asks the backend to fetch, ahead of
// playback, the segments hls.js is about to need.
import Hls from 'hls.js';
import { invoke } from './bridge.js';
import { applyVolumeMemory } from './volume.js';
import { segmentCidOf, entriesFrom } from './media_rules.js';

// A slow swarm is not a failure: each load may take minutes and is retried often.
const PATIENT = {
  maxTimeToFirstByteMs: 60000,
  maxLoadTimeMs: 120000,
  timeoutRetry: { maxNumRetry: 30, retryDelayMs: 2000, maxRetryDelayMs: 10000 },
  errorRetry: { maxNumRetry: 30, retryDelayMs: 2000, maxRetryDelayMs: 10000 },
};

export const HLS_OPTIONS = {
  maxBufferLength: 30,
  maxMaxBufferLength: 60,
  startLevel: -1,
  debug: false,
  fragLoadPolicy: { default: PATIENT },
  keyLoadPolicy: { default: PATIENT },
  certLoadPolicy: { default: PATIENT },
  playlistLoadPolicy: { default: PATIENT },
};

export function HlsPlayer(video, url, segmentCids, initCid, author) {
  applyVolumeMemory(video);
  const segments = Array.isArray(segmentCids) ? segmentCids : [];
  const requested = new Set();
  const retries = new Map();
  let destroyed = false;

  const request = (cid) => {
    if (!cid || requested.has(cid)) return;
    requested.add(cid);
    console.log('[HLS-P2P] Requesting segment:', cid.slice(0, 16));
    invoke('fetch_hls_segment', { cid, author: author ?? null }).catch(() => {});
  };

  if (initCid) request(initCid);
  entriesFrom(segments, 0, 3).forEach(request);

  const play = () => {
    const p = video.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  };

  if (Hls.isSupported()) {
    const hls = new Hls(HLS_OPTIONS);
    const onSeeking = () => {
      const d = video.duration;
      if (!segments.length || !(hls.levels?.length > 0) || !Number.isFinite(d) || d <= 0) return;
      const pos = Math.floor(video.currentTime / (d / segments.length));
      entriesFrom(segments, pos, 4).forEach(request);
    };
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      if (!destroyed) play();
    });
    hls.on(Hls.Events.FRAG_LOADING, (_e, data) => {
      request(segmentCidOf(data?.frag?.url));
      const sn = data?.frag?.sn;
      if (typeof sn === 'number' && segments.length) entriesFrom(segments, sn + 1, 3).forEach(request);
    });
    hls.on(Hls.Events.ERROR, (_e, data) => {
      const cid = segmentCidOf(data?.frag?.url);
      // Every error, passing or not, with the object it concerns: a stall shows
      // in the console as the errors that led to it.
      console.warn('[HLS] error:', data?.type, data?.details, data?.fatal ? 'fatal' : 'not fatal',
        data?.frag ? `frag ${data.frag.sn}` : '', cid ? cid.slice(0, 16) : '');
      if (cid && (retries.get(cid) ?? 0) < 3) {
        retries.set(cid, (retries.get(cid) ?? 0) + 1);
        requested.delete(cid);
        request(cid);
      }
      if (!data?.fatal) return;
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
        console.warn('[HLS] Fatal network error, retrying...');
        hls.startLoad();
      } else if (data.type === Hls.ErrorTypes.MEDIA_ERROR) {
        console.warn('[HLS] Media error, recovering...');
        hls.recoverMediaError();
      } else {
        console.error('[HLS] Fatal error:', data);
      }
    });
    video.addEventListener('seeking', onSeeking);
    hls.loadSource(url);
    hls.attachMedia(video);
    return {
      destroy() {
        destroyed = true;
        video.removeEventListener('seeking', onSeeking);
        hls.destroy();
      },
    };
  }
  if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = url;
    play();
    return {
      destroy() {
        destroyed = true;
        video.removeAttribute('src');
        video.load();
      },
    };
  }
  console.warn('[HLS] HLS not supported');
  return { destroy() {} };
}

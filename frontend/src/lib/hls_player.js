// An HLS video played from the local media server. The server answers a segment
// only once it holds it, so the player also asks the backend to fetch, ahead of
// playback, the segments hls.js is about to need: the one it needs now first
// (SegmentAsks).
import Hls from 'hls.js';
import { invoke } from './bridge.js';
import { applyVolumeMemory } from './volume.js';
import { segmentCidOf, entriesFrom, SegmentAsks } from './media_rules.js';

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

// `held(cid)` tells a segment this computer stores already (it is not asked for).
export function HlsPlayer(video, url, segmentCids, initCid, author, held = () => false) {
  applyVolumeMemory(video);
  const segments = Array.isArray(segmentCids) ? segmentCids : [];
  const retries = new Map();
  let destroyed = false;

  const asks = new SegmentAsks((cid) => {
    console.log('[HLS-P2P] Requesting segment:', cid.slice(0, 16));
    invoke('fetch_hls_segment', { cid, author: author ?? null }).catch(() => {});
  }, { held });
  const onArrived = (e) => asks.arrived(e.detail);
  document.addEventListener('qb-media-ready', onArrived);

  asks.want([initCid, ...entriesFrom(segments, 0, 3)]);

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
      asks.want(entriesFrom(segments, pos, 4));
    };
    hls.on(Hls.Events.MANIFEST_PARSED, () => {
      if (!destroyed) play();
    });
    hls.on(Hls.Events.FRAG_LOADING, (_e, data) => {
      const sn = data?.frag?.sn;
      const after = typeof sn === 'number' && segments.length ? entriesFrom(segments, sn + 1, 3) : [];
      asks.want([segmentCidOf(data?.frag?.url), ...after]);
    });
    hls.on(Hls.Events.FRAG_LOADED, (_e, data) => asks.arrived(segmentCidOf(data?.frag?.url)));
    hls.on(Hls.Events.ERROR, (_e, data) => {
      const cid = segmentCidOf(data?.frag?.url);
      // Every error, passing or not, with the object it concerns: a stall shows
      // in the console as the errors that led to it.
      console.warn('[HLS] error:', data?.type, data?.details, data?.fatal ? 'fatal' : 'not fatal',
        data?.frag ? `frag ${data.frag.sn}` : '', cid ? cid.slice(0, 16) : '');
      if (cid && (retries.get(cid) ?? 0) < 3) {
        retries.set(cid, (retries.get(cid) ?? 0) + 1);
        asks.retry(cid);
        asks.want([cid]);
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
        asks.close();
        document.removeEventListener('qb-media-ready', onArrived);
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
        asks.close();
        document.removeEventListener('qb-media-ready', onArrived);
        video.removeAttribute('src');
        video.load();
      },
    };
  }
  console.warn('[HLS] HLS not supported');
  asks.close();
  document.removeEventListener('qb-media-ready', onArrived);
  return { destroy() {} };
}

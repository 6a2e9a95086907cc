// Inline video previews of the grids: play while the mouse rests on them, at
// most one at a time, and (in the gallery and the album grid) scrub by dragging
// along the thumbnail; a plain click opens the lightbox where the preview stood.
import { app } from './app.svelte.js';
import { applyVolumeMemory } from './volume.js';
import { fetchOnDemand, openLightbox } from './media.svelte.js';

const PLAYING = '.gallery-thumb, .album-video, .media-video';
const WRAPS = '.gallery-video-wrap, .album-video-wrap, .media-video-wrap';

let active = null;
let scrubbing = false;
const wired = new WeakMap();

function wrapOf(video) {
  return video.closest(WRAPS);
}

function fillOf(wrap) {
  return wrap?.querySelector('.iv-progress-fill');
}

function stop(video) {
  if (!video) return;
  const w = wired.get(video);
  if (w) video.removeEventListener('timeupdate', w.onTime);
  if (!video.paused) video.pause();
  wrapOf(video)?.classList.remove('iv-playing');
}

function wire(video) {
  let w = wired.get(video);
  if (!w) {
    const wrap = wrapOf(video);
    w = {
      onTime: () => {
        const fill = fillOf(wrap);
        if (fill && video.duration > 0) fill.style.width = `${(video.currentTime / video.duration) * 100}%`;
      },
    };
    video.addEventListener('play', () => wrap?.classList.add('iv-playing'));
    video.addEventListener('pause', () => wrap?.classList.remove('iv-playing'));
    wired.set(video, w);
  }
  video.addEventListener('timeupdate', w.onTime);
}

function cidOfSource(video) {
  const m = /\/media\/([0-9a-f]+)/.exec(video.currentSrc || video.getAttribute('src') || '');
  return m ? m[1] : null;
}

export function enterPreview(video) {
  if (!video) return;
  wire(video);
  for (const other of document.querySelectorAll(PLAYING)) {
    if (other !== video && other instanceof HTMLVideoElement && !other.paused) stop(other);
  }
  active = video;
  applyVolumeMemory(video);
  if (video.networkState === 3 || video.error) {
    const cid = cidOfSource(video);
    if (cid && !app.fetchesInFlight[cid]) fetchOnDemand(cid, app.openGroupId, null);
    return;
  }
  video.play().catch(() => {
    video.muted = true;
    video.play().catch(() => {});
  });
}

export function leavePreview(video) {
  if (scrubbing || !video) return;
  const w = wired.get(video);
  if (w) video.removeEventListener('timeupdate', w.onTime);
  video.pause();
}

export function stopActivePreview() {
  if (active) stop(active);
  active = null;
}

// The sweep of stray previews and the page's reasons to stop the active one.
export function startPreviewWatch() {
  const onHidden = () => document.hidden && stopActivePreview();
  document.addEventListener('mouseleave', stopActivePreview);
  window.addEventListener('blur', stopActivePreview);
  document.addEventListener('visibilitychange', onHidden);
  document.addEventListener('qb-previews-paused', () => (active = null));
  const timer = setInterval(() => {
    if (scrubbing) return;
    for (const v of document.querySelectorAll(PLAYING)) {
      if (!(v instanceof HTMLVideoElement) || v.paused) continue;
      const wrap = wrapOf(v);
      if (!wrap || !wrap.matches(':hover')) stop(v);
    }
    if (active && active.paused) active = null;
  }, 1000);
  return () => {
    clearInterval(timer);
    document.removeEventListener('mouseleave', stopActivePreview);
    window.removeEventListener('blur', stopActivePreview);
    document.removeEventListener('visibilitychange', onHidden);
  };
}

// A press on a preview of the gallery or the album grid: scrub, or open.
export function pressPreview(e, video, item, list) {
  if (e.button === 2) return;
  if (!(video.duration > 0)) {
    openLightbox(item, list);
    return;
  }
  e.preventDefault();
  e.stopPropagation();
  video.pause();
  const wrap = wrapOf(video);
  const x = e.clientX;
  const time = video.currentTime;
  let moved = false;
  scrubbing = true;
  wrap?.classList.add('iv-scrubbing');
  const onMove = (ev) => {
    const dx = ev.clientX - x;
    if (!moved && Math.abs(dx) > 6) moved = true;
    if (!moved) return;
    const width = wrap?.getBoundingClientRect().width || 300;
    const t = Math.min(video.duration, Math.max(0, time + (dx * video.duration) / width));
    video.currentTime = t;
    const fill = fillOf(wrap);
    if (fill) fill.style.width = `${(t / video.duration) * 100}%`;
  };
  const onUp = () => {
    window.removeEventListener('mousemove', onMove);
    window.removeEventListener('mouseup', onUp);
    wrap?.classList.remove('iv-scrubbing');
    scrubbing = false;
    if (moved) {
      video.play().catch(() => {});
      return;
    }
    stop(video);
    if (active === video) active = null;
    item.resume_time = video.currentTime;
    openLightbox(item, list);
  };
  window.addEventListener('mousemove', onMove);
  window.addEventListener('mouseup', onUp);
}

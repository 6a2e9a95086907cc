// The six keys the page keeps in the web view's local storage, each a short text
// that survives restarts. Reads never fail: a missing or odd value gives the
// key's default.

export const KEYS = {
  videoVolume: 'video-volume',
  videoMode: 'video-mode',
  galleryLayout: 'gallery-layout',
  galleryShowInfo: 'gallery-show-info',
  sharedShowInfo: 'shared-show-info',
  sharedOwner: 'shared-owner',
};

function get(storage, key) {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function set(storage, key, value) {
  try {
    storage?.setItem(key, String(value));
  } catch {
    // A full or refused storage keeps the previous value; the page goes on.
  }
}

// The values read at start.
export function readStartPrefs(storage) {
  const owner = get(storage, KEYS.sharedOwner);
  const layout = get(storage, KEYS.galleryLayout);
  return {
    videoMode: get(storage, KEYS.videoMode) === 'scrub' ? 'scrub' : 'standard',
    galleryLayout: layout === 'masonry' ? 'masonry' : 'uniform',
    galleryShowInfo: get(storage, KEYS.galleryShowInfo) !== 'false',
    sharedShowInfo: get(storage, KEYS.sharedShowInfo) !== 'false',
    sharedOwner: owner === 'others' || owner === 'all' ? owner : 'mine',
  };
}

// The stored volume of videos, or null when missing or not a number from 0 to 1.
export function readVideoVolume(storage) {
  const raw = get(storage, KEYS.videoVolume);
  if (raw === null || raw.trim() === '') return null;
  const v = Number(raw);
  return Number.isFinite(v) && v >= 0 && v <= 1 ? v : null;
}

// Gives a video element the stored volume; 0 also mutes it.
export function applyVideoVolume(storage, video) {
  const v = readVideoVolume(storage);
  if (v === null) return;
  video.volume = v;
  if (v === 0) video.muted = true;
}

// Every volume change of an unmuted video is kept.
export function saveVideoVolume(storage, video) {
  if (!video.muted) set(storage, KEYS.videoVolume, Math.min(1, Math.max(0, video.volume)));
}

// A volume the user set by hand (the lightbox's vertical drag), silence included.
export function storeVideoVolume(storage, volume) {
  set(storage, KEYS.videoVolume, Math.min(1, Math.max(0, volume)));
}

export function saveVideoMode(storage, mode) {
  set(storage, KEYS.videoMode, mode === 'scrub' ? 'scrub' : 'standard');
}
export function saveGalleryLayout(storage, layout) {
  set(storage, KEYS.galleryLayout, layout === 'masonry' ? 'masonry' : 'uniform');
}
export function saveGalleryShowInfo(storage, shown) {
  set(storage, KEYS.galleryShowInfo, shown ? 'true' : 'false');
}
export function saveSharedShowInfo(storage, shown) {
  set(storage, KEYS.sharedShowInfo, shown ? 'true' : 'false');
}
export function saveSharedOwner(storage, owner) {
  set(storage, KEYS.sharedOwner, owner === 'others' || owner === 'all' ? owner : 'mine');
}

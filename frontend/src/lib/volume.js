// The one volume memory of every video the page shows: a video starts at the
// volume last chosen on an unmuted video, and muting keeps that choice instead
// of overwriting it. The lightbox's vertical drag stores through the same rule.
import { applyVideoVolume, saveVideoVolume } from './prefs.js';

const store = () => (typeof localStorage === 'undefined' ? null : localStorage);
const remembered = new WeakSet();

export function applyVolumeMemory(video) {
  if (!video) return;
  applyVideoVolume(store(), video);
  if (remembered.has(video)) return;
  remembered.add(video);
  video.addEventListener('volumechange', () => saveVideoVolume(store(), video));
}

export function rememberVolume(video) {
  saveVideoVolume(store(), video);
}

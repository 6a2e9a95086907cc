// The group gallery's cells: every media item of the open group as the backend
// knows it, the kind filter, the sort, the tile size and the two stored switches.
import { invoke } from './bridge.js';
import { app } from './app.svelte.js';
import { errorText } from './format.js';
import { saveGalleryLayout, saveGalleryShowInfo } from './prefs.js';
import { dismissLightbox, refreshHealth } from './media.svelte.js';

const store = () => (typeof localStorage === 'undefined' ? null : localStorage);

export const gallery = $state({
  media: [],
  groupId: null,
  loading: false,
  type: 'all',
  sort: 'date_desc',
  sortOpen: false,
  sortRow: null,
  tileSize: 180,
  showInfo: app.prefs.galleryShowInfo,
  allMediaSelected: false,
});

export async function openGallery() {
  const groupId = app.openGroupId;
  if (!groupId) return;
  app.galleryOpen = true;
  dismissLightbox();
  gallery.loading = true;
  if (gallery.groupId !== groupId) gallery.media = [];
  gallery.groupId = groupId;
  try {
    const list = await invoke('get_group_media', { groupId });
    if (app.openGroupId === groupId) gallery.media = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('Error loading gallery:', errorText(e));
    gallery.media = [];
  }
  gallery.loading = false;
  refreshHealth();
}

export function closeGallery() {
  app.galleryOpen = false;
  gallery.allMediaSelected = false;
  dismissLightbox();
}

export function toggleGallery() {
  if (app.galleryOpen) closeGallery();
  else openGallery();
}

export function closeSortMenu() {
  gallery.sortOpen = false;
  gallery.sortRow = null;
}

export function chooseSort(sort) {
  gallery.sort = sort;
  closeSortMenu();
}

export function flipShowInfo() {
  gallery.showInfo = !gallery.showInfo;
  saveGalleryShowInfo(store(), gallery.showInfo);
}

export function flipLayout() {
  app.prefs.galleryLayout = app.prefs.galleryLayout === 'masonry' ? 'uniform' : 'masonry';
  saveGalleryLayout(store(), app.prefs.galleryLayout);
}

// The whole group's media as one new album of the user's, opened in the Media area.
export async function importGroupToAlbums(reloadShared) {
  const group = app.groups.find((g) => g.id === app.openGroupId);
  if (!app.openGroupId || !gallery.media.length) return;
  const albumId = await invoke('create_album_from_group', { groupId: app.openGroupId, albumName: group?.name || 'Grupo' });
  app.openAlbumId = albumId;
  app.mediaAreaOpen = true;
  app.galleryOpen = false;
  app.exploreMode = false;
  app.settingsOpen = false;
  gallery.allMediaSelected = false;
  await reloadShared?.();
}

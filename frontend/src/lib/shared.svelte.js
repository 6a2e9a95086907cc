// The Media area's cells: the user's shared files (paged by 80), albums, the
// per-group counts and the filters; loading, paging and the album operations.
import { invoke } from './bridge.js';
import { app, copyText } from './app.svelte.js';
import { errorText } from './format.js';
import { saveSharedOwner, saveSharedShowInfo } from './prefs.js';
import { shareLink, isImage, isVideo } from './media_rules.js';
import { showToast } from './media_menu.svelte.js';
import { refreshHealth } from './media.svelte.js';

export const PAGE = 80;
const store = () => (typeof localStorage === 'undefined' ? null : localStorage);

export const shared = $state({
  files: [],
  albums: [],
  count: 0,
  groupCounts: [],
  groupFilter: '',
  hasMore: true,
  loadingMore: false,
  loading: true,
  type: 'all',
  owner: app.prefs.sharedOwner,
  showInfo: app.prefs.sharedShowInfo,
  creatingAlbum: false,
  newAlbumName: '',
  renamingAlbumId: null,
  renameText: '',
  fileDrag: { cid: null, overAlbumId: null, mouseX: 0, mouseY: 0 },
  fileMenu: null,
  albumMenu: null,
  pendingDelete: null,
});

const byKind = (type) => (f) => (type === 'image' ? String(f.mime_type ?? '').startsWith('image/')
  : type === 'video' ? String(f.mime_type ?? '').startsWith('video/') : true);
const byOwner = (owner) => (f) => (owner === 'mine' ? f.is_own === true : owner === 'others' ? f.is_own !== true : true);

export function albumFiles(files, albumId, type) {
  return files.filter((f) => f.album_id === albumId).filter(byKind(type));
}

export function looseFiles(files, albums, owner, type) {
  const ids = new Set(albums.map((a) => a.id));
  return files.filter((f) => !f.album_id || !ids.has(f.album_id)).filter(byOwner(owner)).filter(byKind(type));
}

// A shared file in the shape of a media item (the lightbox, the menus).
export function asItem(f) {
  return { media_cid: f.cid, media_type: f.mime_type, media_filename: f.filename, media_size: f.size, timestamp: f.added_at,
    is_own: f.is_own, shared: f };
}

export function albumCover(files, albumId, health) {
  let best = null;
  let bestReplicas = -1;
  for (const f of files) {
    if (f.album_id !== albumId || !String(f.mime_type ?? '').startsWith('image/')) continue;
    const r = Number(health?.[f.cid]?.replicas) || 0;
    if (r > bestReplicas) {
      best = f;
      bestReplicas = r;
    }
  }
  return best;
}

const filterArgs = () => (shared.groupFilter ? { groupId: shared.groupFilter } : {});

export async function loadShared() {
  shared.loading = true;
  const [files, albums, count, counts] = await Promise.all([
    invoke('get_shared_files', { limit: PAGE, offset: 0, ...filterArgs() }),
    invoke('get_shared_albums', {}),
    invoke('get_shared_files_count', filterArgs()),
    invoke('get_media_group_counts', {}),
  ]);
  shared.albums = Array.isArray(albums) ? albums : [];
  shared.files = Array.isArray(files) ? files : [];
  shared.count = Number(count) || 0;
  shared.groupCounts = Array.isArray(counts) ? counts : [];
  shared.hasMore = shared.files.length >= PAGE;
  shared.loading = false;
}

// After an album was made from the chat's selection: every album, and the files
// as the backend lists them without a filter.
export async function reloadAlbumsAndFiles() {
  const albums = await invoke('get_shared_albums', {});
  shared.albums = Array.isArray(albums) ? albums : [];
  const files = await invoke('get_shared_files', {});
  shared.files = Array.isArray(files) ? files : [];
}

export async function loadMoreShared() {
  if (shared.loadingMore || !shared.hasMore) return;
  shared.loadingMore = true;
  try {
    const page = await invoke('get_shared_files', { limit: PAGE, offset: shared.files.length, ...filterArgs() });
    const list = Array.isArray(page) ? page : [];
    if (list.length) shared.files.push(...list);
    shared.hasMore = list.length >= PAGE;
  } catch (e) {
    console.warn('[SHARED] loadMore error:', errorText(e));
  } finally {
    shared.loadingMore = false;
  }
}

export function setGroupFilter(id) {
  shared.groupFilter = id;
  return loadShared();
}

export function setOwner(owner) {
  shared.owner = owner;
  saveSharedOwner(store(), owner);
}

export function flipSharedInfo() {
  shared.showInfo = !shared.showInfo;
  saveSharedShowInfo(store(), shared.showInfo);
}

export async function openMediaAreaView() {
  if (app.overlayShown) {
    app.overlayShown = false;
    app.overlayParked = true;
  }
  app.mediaAreaOpen = true;
  app.exploreMode = false;
  app.settingsOpen = false;
  app.galleryOpen = false;
  loadShared().catch((e) => console.warn('[SHARED] load failed:', errorText(e)));
  refreshHealth();
  try {
    const p = await invoke('get_media_path_cmd', {});
    app.settings.mediaCustomFolder = p?.custom_path ?? '';
    app.settings.mediaDefaultFolder = p?.default_path ?? '';
  } catch {
    // The folder buttons keep the paths read before.
  }
}

export async function createAlbum() {
  const name = shared.newAlbumName.trim();
  if (!name) return;
  const album = await invoke('create_shared_album', { name });
  if (album && typeof album === 'object') shared.albums.unshift(album);
  shared.creatingAlbum = false;
  shared.newAlbumName = '';
}

export async function renameAlbum(albumId) {
  const name = shared.renameText.trim();
  if (!name) return;
  await invoke('rename_shared_album', { albumId, name });
  const a = shared.albums.find((x) => x.id === albumId);
  if (a) a.name = name;
  shared.renamingAlbumId = null;
  shared.renameText = '';
}

export async function deleteAlbum(albumId) {
  await invoke('delete_shared_album', { albumId });
  shared.albums = shared.albums.filter((a) => a.id !== albumId);
  if (app.openAlbumId === albumId) app.openAlbumId = null;
  const files = await invoke('get_shared_files', {});
  shared.files = Array.isArray(files) ? files : [];
}

export async function moveToAlbum(cid, albumId) {
  await invoke('set_file_album', { cid, albumId });
  for (const f of shared.files) if (f.cid === cid) f.album_id = albumId;
}

export async function deleteSharedFile(cid) {
  await invoke('delete_shared_file', { cid });
  shared.pendingDelete = null;
  await loadShared();
}

export async function downloadAll(files) {
  let ok = 0;
  for (const f of files) {
    try {
      await invoke('fetch_media_on_demand', { cid: f.cid, groupId: '' });
      ok += 1;
    } catch {
      // The other files still go.
    }
  }
  if (ok > 0) showToast(`Descargando ${ok} archivos...`, 3000);
  else setTimeout(() => showToast('', 0), 3000);
}

export async function copyFileLink(cid) {
  const link = shareLink(app.nerveNodes, cid);
  if (!link) {
    showToast('Conectando al nerve...', 3000);
    return;
  }
  await copyText(link);
  showToast('Enlace copiado!', 2000);
}

export async function copyAlbumLink(albumId) {
  if (!app.nerveNodes.length) {
    showToast('Conectando al nerve...', 3000);
    return;
  }
  try {
    const token = await invoke('share_album', { albumId });
    const link = shareLink(app.nerveNodes, token);
    const ok = await copyText(link);
    if (!ok) throw 'el portapapeles no respondió';
    showToast('Enlace del album copiado!', 2000);
  } catch (e) {
    showToast(`Error: ${errorText(e)}`, 3000);
  }
}

// An album that someone posted into a group becomes an album of the user's. A
// manifest whose name matches an album the user already has still makes a new
// album: the user's own album is never filled with someone else's files silently.
export async function importPostedAlbum(message) {
  let albumId;
  try {
    albumId = await invoke('import_album', { albumJson: message.text });
    await loadShared();
  } catch (e) {
    console.warn('[IMPORT]', errorText(e));
    return;
  }
  app.openAlbumId = albumId;
  app.mediaAreaOpen = true;
  app.exploreMode = false;
  app.settingsOpen = false;
  app.galleryOpen = false;
  app.openGroupId = null;
}

export const kinds = { isImage: (f) => isImage(asItem(f)), isVideo: (f) => isVideo(asItem(f)) };

// The media context menu and its two sharing dialogs, one cell for all of it:
// closing empties the cell, which removes the menu, the groups view and any
// dialog together.
import { invoke } from './bridge.js';
import { app, refreshGroups, copyText } from './app.svelte.js';
import { errorText } from './format.js';
import { mediaMenuPlace } from './media_rules.js';

export const menu = $state({ current: null, toast: '' });

if (typeof document !== 'undefined') document.addEventListener('qb-close-media-menu', () => (menu.current = null));

export function openMediaMenu(e, { cid, filename = '', msgId, groupId, isOwn = false } = {}) {
  e.preventDefault();
  e.stopPropagation();
  document.dispatchEvent(new CustomEvent('qb-close-text-menu'));
  const place = mediaMenuPlace(e.clientX, e.clientY, window.innerWidth, window.innerHeight);
  menu.current = {
    ...place,
    cid,
    filename: filename ?? '',
    view: 'menu',
    groups: [],
    loading: false,
    shareSelected: [],
    sharing: false,
    msgId: msgId ?? null,
    groupId: groupId ?? null,
    isOwn: msgId ? isOwn === true : false,
    albumId: null,
  };
}

// The Media area opens the groups view and the dialogs directly.
export function openMediaView(view, { x = 0, y = 0, cid = '', filename = '', albumId = null } = {}) {
  menu.current = {
    ...mediaMenuPlace(x, y, window.innerWidth, window.innerHeight),
    cid, filename, view, groups: [], loading: false, shareSelected: [], sharing: false,
    msgId: null, groupId: null, isOwn: false, albumId,
  };
  if (view === 'groups') loadGroups();
}

export function closeMediaMenu() {
  menu.current = null;
}

export async function loadGroups() {
  const m = menu.current;
  if (!m) return;
  m.view = 'groups';
  m.loading = true;
  const cid = m.cid;
  let list = [];
  try {
    const r = await invoke('get_media_groups', { cid });
    list = Array.isArray(r) ? r : [];
  } catch {
    list = [];
  }
  if (menu.current?.cid !== cid) return;
  menu.current.groups = list;
  menu.current.loading = false;
}

export function toggleShareGroup(id) {
  const m = menu.current;
  if (!m) return;
  m.shareSelected = m.shareSelected.includes(id) ? m.shareSelected.filter((g) => g !== id) : [...m.shareSelected, id];
}

export async function shareToGroups() {
  const m = menu.current;
  if (!m || !m.shareSelected.length) return;
  m.sharing = true;
  try {
    await invoke('share_media_to_groups', { mediaCid: m.cid, targetGroupIds: [...m.shareSelected] });
    closeMediaMenu();
  } catch (e) {
    console.warn('[SHARE]', errorText(e));
    if (menu.current) menu.current.sharing = false;
  }
}

let toastTimer = null;
export function showToast(text, ms) {
  menu.toast = text;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => (menu.toast = ''), ms);
}

export async function sendAlbumToGroups() {
  const m = menu.current;
  if (!m || !m.shareSelected.length || !m.albumId) return;
  m.sharing = true;
  const chosen = [...m.shareSelected];
  try {
    for (const groupId of chosen) {
      const record = await invoke('send_album_to_group', { albumId: m.albumId, groupId });
      if (record && typeof record === 'object' && groupId === app.openGroupId
          && !app.messages.some((x) => x.id === record.id)) app.messages.push(record);
    }
  } catch (e) {
    console.warn('[SHARE-ALBUM]', errorText(e));
    if (menu.current) menu.current.sharing = false;
    return;
  }
  await refreshGroups().catch(() => {});
  closeMediaMenu();
  showToast(`Album enviado a ${chosen.length} grupo${chosen.length > 1 ? 's' : ''}`, 3000);
}

export async function saveToDisk(cid, filename) {
  try {
    await invoke('save_media_to_disk', { cid, filename: filename ?? '' });
  } catch (e) {
    console.warn('[SAVE]', errorText(e));
  }
}

export function copyCid(cid) {
  copyText(cid);
}

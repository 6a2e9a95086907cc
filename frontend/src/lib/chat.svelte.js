// The chat view's cells and operations: opening a group, paging its messages,
// merging new ones, sending, deleting and the selection mode; the moderation
// state of the loaded messages, the report dialog and the profile dialog; the
// group creation and information dialogs.
import { tick } from 'svelte';
import { invoke, alertBox } from './bridge.js';
import { app, refreshGroups, refreshGroupsSoon, debugLog, copyText as clipboardCopy } from './app.svelte.js';
import { errorText } from './format.js';
import { mergeMessages, parseTags, messageTextFits } from './text.js';

export const chat = $state({
  messagesLoading: false,
  syncingHint: false,
  hasOlderMessages: true,
  loadingOlder: false,
  composerText: '',
  replyTarget: null,
  sendError: '',
  textMenu: null,
  selectMode: false,
  selectedCids: [],
  selectAlbumName: '',
  headerCopyNotice: '',
  emptyCopyNotice: '',
  // Moderation and profiles.
  openDotsMenuId: null,
  modRefusal: null,
  reportTarget: null,
  reportSeverity: '',
  reportReason: '',
  reportHoldHint: '',
  reportNoSelection: false,
  reportConfirmOpen: false,
  groupReputation: null,
  profileEditing: false,
  profileNameDraft: '',
  profileError: '',
  // Group dialogs.
  newGroupName: '',
  newGroupDescription: '',
  newGroupTags: '',
  creatingGroup: false,
  createError: '',
  groupInfoOpen: false,
  groupReplication: null,
  replicationLoading: false,
  leaveConfirmGroupId: null,
  deleteConfirmGroupId: null,
});

// What the page's error report gets: the backend log, as an unhandled rejection would.
export function reportError(e) {
  console.warn('[ERROR]', errorText(e));
  debugLog(`[JS-REJECTION] ${errorText(e)}`);
}

let syncingTimer = null;
function stopSyncingTimer() {
  if (syncingTimer !== null) clearTimeout(syncingTimer);
  syncingTimer = null;
}

const pageOf = (answer) => (Array.isArray(answer) ? answer : []);

export function messagesElement() {
  return typeof document === 'undefined' ? null : document.getElementById('messages-container');
}

export function scrollToEnd(force = false) {
  const el = messagesElement();
  const near = !el || el.scrollHeight - el.scrollTop - el.clientHeight < 150;
  if (!force && !near) return;
  setTimeout(() => {
    const list = messagesElement();
    if (!list) return;
    list.scrollTop = list.scrollHeight;
    list.dispatchEvent(new Event('qb-at-end'));
  }, 50);
}

// Keeps a list that stands at its newest end there while what it shows changes
// size: a header line, a badge or a picture that comes in after the scroll to
// the end would otherwise leave the newest message partly out of view. A list
// the user scrolled away from is left where it is. Only a move upwards counts
// as scrolling away: a scroll event can be handled after a resize of the same
// frame, and the resize alone also leaves the end out of view.
//
// The list also keeps its place when it leaves the page and comes back with the
// same group's messages (the gallery or another view shown in its place): it
// stands again with the same message at the same height, or at its end.
let lastPlace = null;

function firstShown(node) {
  const top = node.getBoundingClientRect().top;
  for (const el of node.querySelectorAll('[id^="msg-"]')) {
    const r = el.getBoundingClientRect();
    if (r.bottom > top) return { id: el.id, offset: r.top - top };
  }
  return null;
}

function standAt(node, place) {
  const el = place.anchor ? document.getElementById(place.anchor.id) : null;
  if (el && node.contains(el)) {
    node.scrollTop += el.getBoundingClientRect().top - node.getBoundingClientRect().top - place.anchor.offset;
  } else node.scrollTop = place.scrollTop;
}

export function keepAtEnd(node) {
  let atEnd = false;
  const group = app.loadedGroupId;
  const place = lastPlace && lastPlace.group === group && group ? lastPlace : null;
  lastPlace = null;
  if (place?.atEnd) {
    node.scrollTop = node.scrollHeight;
    atEnd = true;
  } else if (place) standAt(node, place);
  let lastTop = node.scrollTop;
  const distance = () => node.scrollHeight - node.scrollTop - node.clientHeight;
  const onScroll = () => {
    if (distance() < 4) atEnd = true;
    else if (node.scrollTop < lastTop - 1) atEnd = false;
    lastTop = node.scrollTop;
  };
  const pinned = () => {
    atEnd = true;
    lastTop = node.scrollTop;
  };
  const resized = new ResizeObserver(() => {
    if (atEnd && distance() >= 1) {
      node.scrollTop = node.scrollHeight;
      lastTop = node.scrollTop;
    }
  });
  // Each row once, when it comes (a page of older messages adds fifty, not a
  // thousand observations).
  const watchAdded = (records) => {
    for (const r of records) {
      for (const child of r.addedNodes) if (child.nodeType === 1) resized.observe(child);
      for (const child of r.removedNodes) if (child.nodeType === 1) resized.unobserve(child);
    }
  };
  const added = new MutationObserver(watchAdded);
  resized.observe(node);
  for (const child of node.children) resized.observe(child);
  added.observe(node, { childList: true });
  node.addEventListener('scroll', onScroll, { passive: true });
  node.addEventListener('qb-at-end', pinned);
  return {
    destroy() {
      if (group && group === app.loadedGroupId) {
        lastPlace = { group, atEnd, scrollTop: lastTop, anchor: node.isConnected && !atEnd ? firstShown(node) : null };
      }
      node.removeEventListener('scroll', onScroll);
      node.removeEventListener('qb-at-end', pinned);
      added.disconnect();
      resized.disconnect();
    },
  };
}

export async function selectGroup(id) {
  console.log('[SELECT] selectGroup:', id);
  app.settingsOpen = false;
  app.exploreMode = false;
  app.mediaAreaOpen = false;
  app.galleryOpen = false;
  app.lightboxItem = null;
  // A reply bar belongs to the group it was opened in: carried into another
  // group it would send a reply to a message that group does not have.
  if (id !== app.openGroupId) chat.replyTarget = null;
  app.openGroupId = id;
  app.loadedGroupId = id;
  app.openGroupMemberCount = null;
  chat.hasOlderMessages = true;
  chat.messagesLoading = true;
  app.messages = [];
  stopSyncingTimer();
  // Only where another node may bring its messages: someone is connected, and
  // the group is not one this user has just made (nobody else has anything yet).
  const listed = app.groups.find((x) => x.id === id);
  chat.syncingHint = app.peerCount > 0 && !(listed?.is_creator === true && Number(listed?.message_count) === 0);
  syncingTimer = setTimeout(() => {
    syncingTimer = null;
    chat.syncingHint = false;
  }, 8000);
  try {
    await invoke('switch_group', { groupId: id });
    console.log('[SELECT] switch_group OK');
    const page = pageOf(await invoke('get_messages', { groupId: id, limit: 50 }));
    console.log('[SELECT] get_messages OK:', page.length, 'msgs');
    // Another group opened while this one was read: its page is not this one's.
    if (id !== app.loadedGroupId) return;
    app.messages = page;
    if (page.length) {
      chat.syncingHint = false;
      stopSyncingTimer();
    }
    chat.messagesLoading = false;
    app.moderation = {};
    await refreshGroups();
    scrollToEnd(true);
  } catch (e) {
    console.warn('[SELECT] selectGroup ERROR:', errorText(e));
    if (id === app.loadedGroupId) chat.messagesLoading = false;
    return;
  }
  if (id !== app.loadedGroupId) return;
  const ids = app.messages.map((m) => m.id);
  document.dispatchEvent(new CustomEvent('qb-group-opened', { detail: id }));
  invoke('get_group_members_count', { groupId: id })
    .then((n) => (app.openGroupMemberCount = n))
    .catch((e) => console.warn('[MEMBERS]', errorText(e)));
  loadOwnGroupReputation();
  loadGroupReputation();
  loadModeration(ids);
}

// Messages caught up from history may belong anywhere in what is shown, not only
// at its end: the read covers the loaded messages (up to a bound), and each new
// one takes its place in the order.
const MERGE_READ_LIMIT = 1000;

export async function mergeLatestMessages(groupId) {
  if (!groupId) return;
  let page;
  try {
    const limit = Math.min(Math.max(50, app.messages.length), MERGE_READ_LIMIT);
    page = pageOf(await invoke('get_messages', { groupId, limit }));
  } catch {
    return;
  }
  if (groupId !== app.loadedGroupId || !page.length) return;
  const have = new Set(app.messages.map((m) => m.id));
  const fresh = page.filter((m) => !have.has(m.id));
  if (!fresh.length) return;
  app.messages = mergeMessages(app.messages, fresh);
  scrollToEnd(false);
}

export async function loadOlderMessages() {
  if (chat.loadingOlder || !app.openGroupId || !app.messages.length) return;
  chat.loadingOlder = true;
  const groupId = app.openGroupId;
  try {
    const first = app.messages[0];
    const page = pageOf(await invoke('get_messages_before', {
      groupId, beforeTimestamp: first.timestamp, beforeId: first.id, limit: 50,
    }));
    if (groupId !== app.loadedGroupId) return;
    if (!page.length) {
      chat.hasOlderMessages = false;
    } else {
      const el = messagesElement();
      const height = el?.scrollHeight ?? 0;
      const top = el?.scrollTop ?? 0;
      const have = new Set(app.messages.map((m) => m.id));
      app.messages = mergeMessages(app.messages, page.filter((m) => !have.has(m.id)));
      await tick();
      if (el) el.scrollTop = top + (el.scrollHeight - height);
    }
  } catch (e) {
    console.warn('loadOlderMessages error:', errorText(e));
  } finally {
    chat.loadingOlder = false;
  }
}

export function onMessagesScroll(el) {
  if (el.scrollTop < 200 && chat.hasOlderMessages && !chat.loadingOlder) loadOlderMessages();
}

export async function sendMessage() {
  const text = chat.composerText.trim();
  const groupId = app.openGroupId;
  if (!text || !groupId) return;
  if (!messageTextFits(text)) {
    chat.sendError = 'Error: El mensaje es demasiado largo para enviarlo';
    return;
  }
  chat.composerText = '';
  const reply = chat.replyTarget;
  chat.replyTarget = null;
  chat.sendError = '';
  let record;
  try {
    record = await invoke('send_message', { groupId, text, replyToId: reply?.id ?? null });
  } catch (e) {
    // The typed text and the reply are the user's: a failed send gives them back
    // unless something new was typed meanwhile or another group was opened.
    if (app.openGroupId === groupId) {
      if (chat.composerText === '') chat.composerText = text;
      if (chat.replyTarget === null && reply) chat.replyTarget = reply;
      chat.sendError = `Error: ${errorText(e)}`;
    }
    reportError(e);
    return;
  }
  if (record && typeof record === 'object') {
    if (app.openGroupId === groupId && !app.messages.some((m) => m.id === record.id)) {
      app.messages = mergeMessages(app.messages, [record]);
      scrollToEnd(true);
    }
    refreshGroupsSoon();
  }
}

export function onNewMessage(payload) {
  if (typeof payload === 'string' || payload === null || payload === undefined) {
    if (app.loadedGroupId) {
      const id = app.loadedGroupId;
      mergeLatestMessages(id).then(() => refreshGroupsSoon());
    } else {
      refreshGroupsSoon();
    }
    return;
  }
  if (!payload.group_id) return;
  if (payload.group_id === app.loadedGroupId && !app.messages.some((m) => m.id === payload.id)) {
    app.messages = mergeMessages(app.messages, [payload]);
    if (payload.group_id === app.openGroupId && syncingTimer !== null) {
      chat.syncingHint = false;
      stopSyncingTimer();
    }
    scrollToEnd(false);
  }
  refreshGroupsSoon();
}

export function onGroupDeleted(payload) {
  if (payload?.group_id && payload.group_id === app.openGroupId) closeOpenGroup();
  return refreshGroups();
}

function closeOpenGroup() {
  app.openGroupId = null;
  app.loadedGroupId = null;
  app.messages = [];
}

let headerTimer = null;
export async function copyText(text) {
  const ok = await clipboardCopy(text);
  chat.headerCopyNotice = 'Copiado!';
  clearTimeout(headerTimer);
  headerTimer = setTimeout(() => (chat.headerCopyNotice = ''), 2000);
  return ok;
}

let emptyTimer = null;
export function copyFromEmptyState(kind, text) {
  copyText(text);
  chat.emptyCopyNotice = kind;
  clearTimeout(emptyTimer);
  emptyTimer = setTimeout(() => (chat.emptyCopyNotice = ''), 2000);
}

export async function deleteMessage(messageId, groupId) {
  try {
    const result = await invoke('delete_media', { messageId, groupId });
    app.messages = app.messages.filter((m) => m.id !== messageId);
    // Deleted here, but no member could be told yet: the user hears it is pending.
    if (result && result.pending) alertBox(result.notice);
  } catch (e) {
    alertBox(errorText(e));
  }
}

export function openTextMenu(e, m) {
  e.preventDefault();
  e.stopPropagation();
  document.dispatchEvent(new CustomEvent('qb-close-media-menu'));
  const x = e.clientX;
  const y = e.clientY;
  const w = window.innerWidth;
  const h = window.innerHeight;
  chat.textMenu = {
    x: x + 200 > w ? Math.max(8, w - 208) : x,
    y: y + 120 > h ? Math.max(8, h - 128) : y,
    messageId: m.id,
    groupId: m.group_id,
    // Only the author can delete a message; anyone can answer it.
    isOwn: m.is_own === true,
  };
}

export function replyTo(m, text) {
  chat.replyTarget = {
    id: m.id,
    sender_name: m.sender_name,
    text: text ?? (m.text || (m.media_cid ? '[Media]' : '')),
    media_type: m.media_type,
  };
}

export function toggleSelected(cid) {
  chat.selectedCids = chat.selectedCids.includes(cid)
    ? chat.selectedCids.filter((c) => c !== cid)
    : [...chat.selectedCids, cid];
}

export function cancelSelection() {
  chat.selectMode = false;
  chat.selectedCids = [];
  chat.selectAlbumName = '';
}

export async function createAlbumFromSelection(reloadAlbums) {
  const name = chat.selectAlbumName.trim();
  if (!name || !chat.selectedCids.length) return;
  try {
    const albumId = await invoke('create_album_from_cids', { albumName: name, cids: [...chat.selectedCids] });
    await reloadAlbums?.();
    app.openAlbumId = albumId;
    app.mediaAreaOpen = true;
    cancelSelection();
  } catch (e) {
    console.warn('[ALBUM]', errorText(e));
  }
}

// ---- Moderation -------------------------------------------------------------

export async function loadModeration(ids) {
  if (!ids?.length || !app.openGroupId) return;
  try {
    const answer = await invoke('get_messages_moderation', { messageIds: ids, groupId: app.openGroupId });
    if (answer && typeof answer === 'object') app.moderation = { ...app.moderation, ...answer };
  } catch (e) {
    console.warn('[MOD] load:', errorText(e));
  }
}

export async function loadGroupReputation() {
  if (!app.openGroupId) {
    chat.groupReputation = null;
    return;
  }
  try {
    chat.groupReputation = await invoke('get_group_reputation', { groupId: app.openGroupId });
  } catch (e) {
    console.warn('[MOD] rep:', errorText(e));
  }
}

export async function loadOwnGroupReputation() {
  const peerId = app.nodeInfo?.peer_id;
  if (!app.openGroupId || !peerId) {
    app.myGroupReputation = null;
    return;
  }
  try {
    app.myGroupReputation = await invoke('get_peer_reputation', { peerId, groupId: app.openGroupId });
  } catch (e) {
    console.warn('[MOD] myProfileRep:', errorText(e));
  }
}

export async function loadOwnGlobalScore() {
  const peerId = app.nodeInfo?.peer_id;
  if (!peerId) return;
  try {
    const r = await invoke('get_global_score', { peerId });
    app.globalScore = typeof r === 'number' ? r : (r?.score ?? null);
  } catch (e) {
    console.warn('[MOD] globalScore:', errorText(e));
  }
}

export function onTombstone(payload) {
  const entry = app.moderation?.[payload?.message_id];
  if (entry) app.moderation[payload.message_id] = { ...entry, is_tombstoned: true };
}

export async function likeMessage(messageId) {
  const groupId = app.openGroupId;
  if (!groupId) return;
  try {
    const sum = await invoke('like_message', { messageId, groupId });
    const entry = app.moderation[messageId] ?? {};
    const likes = (Number(entry.like_count) || 0) + (entry.user_liked === true ? 0 : 1);
    app.moderation[messageId] = { ...entry, weighted_like_sum: Number(sum) || 0, user_liked: true, like_count: likes };
  } catch (e) {
    console.warn('[MOD] like:', errorText(e));
    showRefusal(messageId, e);
  }
}

// The backend's reason for refusing a like or a report, under the message for a
// few seconds: without it the click seems to do nothing.
let refusalTimer = null;
function showRefusal(messageId, e) {
  chat.modRefusal = { messageId, text: errorText(e) };
  clearTimeout(refusalTimer);
  refusalTimer = setTimeout(() => (chat.modRefusal = null), 4000);
}

export function openReport(m, contentType) {
  chat.reportTarget = { message_id: m.id, group_id: m.group_id, content_type: contentType };
  chat.reportReason = '';
  chat.reportSeverity = '';
  chat.reportHoldHint = '';
  chat.reportNoSelection = false;
  chat.reportConfirmOpen = false;
  chat.openDotsMenuId = null;
}

export function closeReport() {
  chat.reportTarget = null;
  chat.reportReason = '';
  chat.reportSeverity = '';
  chat.reportHoldHint = '';
  chat.reportNoSelection = false;
  chat.reportConfirmOpen = false;
}

export async function submitReport() {
  const target = chat.reportTarget;
  const reason = chat.reportReason;
  if (!target || !reason) return;
  try {
    await invoke('report_message', { messageId: target.message_id, groupId: target.group_id, reason });
    const entry = app.moderation[target.message_id] ?? {};
    app.moderation[target.message_id] = {
      ...entry, user_reported: true, report_count: (Number(entry.report_count) || 0) + 1,
    };
  } catch (e) {
    console.warn('[MOD] report:', errorText(e));
    showRefusal(target.message_id, e);
  }
  closeReport();
}

// ---- Profiles ---------------------------------------------------------------

export async function openUserProfile(name, peerId, own = false) {
  chat.profileEditing = false;
  chat.profileError = '';
  const id = peerId ?? '';
  app.userProfile = { name, peer_id: id, is_own: own, rep: null, globalScore: null, repLoading: true };
  if (!id) {
    app.userProfile.repLoading = false;
    return;
  }
  const same = () => app.userProfile?.peer_id === id;
  const jobs = [];
  if (app.openGroupId) {
    jobs.push(invoke('get_peer_reputation', { peerId: id, groupId: app.openGroupId })
      .then((rep) => same() && (app.userProfile.rep = rep))
      .catch((e) => console.warn('[PROFILE] rep error:', errorText(e))));
  }
  jobs.push(invoke('get_global_score', { peerId: id })
    .then((s) => same() && (app.userProfile.globalScore = typeof s === 'number' ? s : (s?.score ?? null)))
    .catch((e) => console.warn('[PROFILE] global score error:', errorText(e))));
  await Promise.allSettled(jobs);
  if (same()) app.userProfile.repLoading = false;
}

export async function saveProfileName() {
  const name = chat.profileNameDraft.trim();
  if (!name) return;
  try {
    await invoke('set_display_name', { name });
    app.nodeInfo = await invoke('get_node_info', {});
    app.displayName = name;
    if (app.userProfile) app.userProfile.name = name;
    chat.profileEditing = false;
    chat.profileError = '';
  } catch (e) {
    chat.profileError = `Error: ${errorText(e)}`;
    reportError(e);
  }
}

// ---- Group dialogs ----------------------------------------------------------

export async function createGroup() {
  const name = chat.newGroupName.trim();
  if (!name || chat.creatingGroup) return;
  chat.creatingGroup = true;
  chat.createError = '';
  try {
    const record = await invoke('create_new_group', {
      name, description: chat.newGroupDescription.trim(), tags: parseTags(chat.newGroupTags),
    });
    app.createGroupOpen = false;
    chat.newGroupName = '';
    chat.newGroupDescription = '';
    chat.newGroupTags = '';
    await refreshGroups();
    if (record?.id) await selectGroup(record.id);
  } catch (e) {
    chat.createError = `Error: ${errorText(e)}`;
    reportError(e);
  } finally {
    chat.creatingGroup = false;
  }
}

export async function queryReplication() {
  const groupId = app.openGroupId;
  if (!groupId) return;
  chat.replicationLoading = true;
  chat.groupReplication = null;
  try {
    const r = await invoke('get_group_replication', { groupId });
    if (app.openGroupId === groupId) chat.groupReplication = r;
  } catch (e) {
    console.warn('Failed to get replication info:', errorText(e));
  } finally {
    chat.replicationLoading = false;
  }
}

export function openGroupInfo() {
  if (!app.openGroupId) return;
  chat.groupInfoOpen = true;
  queryReplication();
}

export async function leaveGroup(groupId, refreshDirectory) {
  try {
    await invoke('leave_group', { groupId });
    if (groupId === app.openGroupId) closeOpenGroup();
    await refreshGroups();
    await refreshDirectory();
  } catch (e) {
    reportError(e);
  }
}

export async function deleteGroup(groupId) {
  try {
    await invoke('delete_group', { groupId });
  } catch (e) {
    alertBox(errorText(e));
    return;
  }
  if (groupId === app.openGroupId) closeOpenGroup();
  await refreshGroups().catch(reportError);
}

export function onGroupMembersUpdated() {
  if (!app.openGroupId) {
    app.openGroupMemberCount = null;
    return;
  }
  invoke('get_group_members_count', { groupId: app.openGroupId })
    .then((n) => (app.openGroupMemberCount = n))
    .catch((e) => console.warn('[MEMBERS]', errorText(e)));
}

// The explore view's cells and loads: the directory, the remote search and
// browse pages, the trending list, the showcase and its rotation, peer look-up
// and joining.
import { invoke } from './bridge.js';
import { app, refreshGroups, debugLog } from './app.svelte.js';
import { errorText } from './format.js';
import { looksLikePeerId } from './text.js';
import { selectGroup, reportError } from './chat.svelte.js';

export const explore = $state({
  query: '',
  tag: 'Todos',
  directoryStats: { groups: 0, peers: 0 },
  resultsMode: 'trending',
  searchResults: [],
  searchOffset: 0,
  searchTotal: 0,
  searchHasMore: false,
  searching: false,
  peerLookup: null,
  peerLookupLoading: false,
  trendingGroups: [],
  browseGroups: [],
  browseOffset: 0,
  browseTotal: 0,
  browseHasMore: false,
  browseLoading: false,
  featuredGroups: [],
  featuredIndex: 0,
  featuredExitIndex: -1,
  joinError: '',
  // The directory has answered once: before, "no groups" would not be true.
  directoryRead: false,
});

const tagArg = () => (explore.tag === 'Todos' ? '' : explore.tag);

export async function refreshDirectory() {
  try {
    const q = explore.query;
    const tag = explore.tag;
    const list = q !== '' || (tag !== '' && tag !== 'Todos')
      ? await invoke('search_groups', { query: q, tag })
      : await invoke('discover_groups', {});
    app.directoryGroups = Array.isArray(list) ? list : [];
    const stats = await invoke('get_directory_stats', {});
    if (Array.isArray(stats)) explore.directoryStats = { groups: Number(stats[0]) || 0, peers: Number(stats[1]) || 0 };
    enrichMemberCounts('directory');
  } catch (e) {
    console.warn('refreshDirectory error:', errorText(e));
  }
  explore.directoryRead = true;
}

export async function loadTrending() {
  try {
    const list = await invoke('get_trending_groups', { limit: 10 });
    explore.trendingGroups = Array.isArray(list) ? list : [];
  } catch (e) {
    console.warn('loadTrending error:', errorText(e));
    explore.trendingGroups = [];
  }
}

export async function loadBrowseGroups(next = false) {
  explore.browseLoading = true;
  const offset = next ? explore.browseOffset : 0;
  try {
    const page = await invoke('search_groups_remote', { query: '', tag: tagArg(), sort: 'newest', offset, limit: 20 });
    const groups = Array.isArray(page?.groups) ? page.groups : [];
    if (next) {
      const have = new Set(explore.browseGroups.map((g) => g.id));
      explore.browseGroups = [...explore.browseGroups, ...groups.filter((g) => !have.has(g.id))];
    } else {
      explore.browseGroups = groups;
    }
    explore.browseTotal = Number(page?.total) || 0;
    explore.browseHasMore = page?.has_more === true;
    explore.browseOffset = offset + (page?.nerve_page_size !== undefined ? Number(page.nerve_page_size) || 0 : groups.length);
  } catch (e) {
    console.warn('loadBrowseGroups error:', errorText(e));
  } finally {
    explore.browseLoading = false;
    enrichMemberCounts('browse');
  }
}

export async function doRemoteSearch(next = false) {
  if (explore.query.trim() === '') {
    explore.resultsMode = 'trending';
    explore.searchResults = [];
    explore.searchOffset = 0;
    explore.searchTotal = 0;
    explore.searchHasMore = false;
    return;
  }
  explore.resultsMode = 'search';
  explore.searching = true;
  const offset = next ? explore.searchOffset : 0;
  try {
    const page = await invoke('search_groups_remote', {
      query: explore.query, tag: tagArg(), sort: 'relevance', offset, limit: 20,
    });
    const groups = Array.isArray(page?.groups) ? page.groups : [];
    explore.searchResults = next ? [...explore.searchResults, ...groups] : groups;
    explore.searchTotal = Number(page?.total) || 0;
    explore.searchHasMore = page?.has_more === true;
    explore.searchOffset = offset + groups.length;
  } catch (e) {
    console.warn('doRemoteSearch error:', errorText(e));
  } finally {
    explore.searching = false;
  }
}

let searchTimer = null;
export function onQueryInput() {
  clearTimeout(searchTimer);
  searchTimer = null;
  const q = explore.query.trim();
  if (looksLikePeerId(q)) {
    explore.peerLookup = null;
    explore.peerLookupLoading = true;
    invoke('lookup_peer', { peerId: q })
      .then((r) => (explore.peerLookup = r))
      .catch((e) => {
        console.warn('[PEER_LOOKUP]', errorText(e));
        explore.peerLookup = null;
      })
      .finally(() => (explore.peerLookupLoading = false));
    return;
  }
  explore.peerLookup = null;
  explore.peerLookupLoading = false;
  // An emptied field is the browse content again at once; nothing to ask for.
  if (q === '') doRemoteSearch(false);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    doRemoteSearch(false);
  }, 300);
  refreshDirectory();
}

export function chooseTag(tag) {
  explore.tag = tag;
  if (explore.query.trim() !== '') doRemoteSearch(false);
  else loadBrowseGroups(false);
  refreshDirectory();
}

// Member counts ten groups at a time; a list that changed meanwhile is looked up
// by id, so a stale answer only touches a group still shown.
async function enrichMemberCounts(which) {
  const read = () => (which === 'directory' ? app.directoryGroups : explore.browseGroups);
  const ids = read().map((g) => g.id);
  for (let i = 0; i < ids.length; i += 10) {
    const slice = ids.slice(i, i + 10);
    const answers = await Promise.allSettled(slice.map((groupId) => invoke('get_group_members_count', { groupId })));
    const list = read();
    let changed = false;
    answers.forEach((a, k) => {
      if (a.status !== 'fulfilled' || !(Number(a.value) > 0)) return;
      const g = list.find((x) => x.id === slice[k]);
      if (g && g.member_count !== Number(a.value)) {
        g.member_count = Number(a.value);
        changed = true;
      }
    });
    if (changed) {
      if (which === 'directory') app.directoryGroups = [...list];
      else explore.browseGroups = [...list];
    }
  }
}

// ---- Showcase ---------------------------------------------------------------

let rotation = null;
let exitTimer = null;
export function restartRotation() {
  clearInterval(rotation);
  rotation = setInterval(() => {
    if (explore.featuredGroups.length) showFeatured((explore.featuredIndex + 1) % explore.featuredGroups.length);
  }, 5000);
}

export function stopRotation() {
  clearInterval(rotation);
  rotation = null;
}

export function showFeatured(i) {
  if (i === explore.featuredIndex || !explore.featuredGroups.length) return;
  explore.featuredExitIndex = explore.featuredIndex;
  explore.featuredIndex = i;
  clearTimeout(exitTimer);
  exitTimer = setTimeout(() => (explore.featuredExitIndex = -1), 600);
  restartRotation();
}

export function fillFeaturedFromDirectory() {
  if (!app.directoryGroups.length) return;
  explore.featuredGroups = [...app.directoryGroups]
    .sort((a, b) => (Number(b.member_count) || 0) - (Number(a.member_count) || 0))
    .slice(0, 5)
    .map((g) => ({ ...g, activity_score: 0 }));
  explore.featuredIndex = 0;
  explore.featuredExitIndex = -1;
  restartRotation();
}

export function fillFeaturedFromTrending() {
  explore.featuredGroups = explore.trendingGroups.slice(0, 5);
  if (explore.featuredGroups.length) {
    explore.featuredIndex = 0;
    explore.featuredExitIndex = -1;
    restartRotation();
  }
}

// ---- Opening and joining ------------------------------------------------------

export async function openExplore() {
  app.exploreMode = true;
  app.settingsOpen = false;
  app.mediaAreaOpen = false;
  explore.query = '';
  explore.tag = 'Todos';
  explore.resultsMode = 'trending';
  explore.searchResults = [];
  explore.searchOffset = 0;
  explore.searchTotal = 0;
  explore.searchHasMore = false;
  explore.browseGroups = [];
  explore.browseOffset = 0;
  explore.browseTotal = 0;
  explore.browseHasMore = false;
  await refreshDirectory();
  await loadTrending();
  loadBrowseGroups(false);
}

const joinLog = (step) => debugLog(`[JOIN-FLOW] ${step}`);

export async function joinFromCard(groupId) {
  explore.joinError = '';
  try {
    joinLog(`click groupId=${groupId}`);
    await invoke('join_group', { groupId });
    joinLog('join_group OK');
    await refreshGroups();
    joinLog('refreshGroups OK');
    await refreshDirectory();
    joinLog('refreshDirectory OK');
    app.exploreMode = false;
    await selectGroup(groupId);
    joinLog('selectGroup OK');
  } catch (e) {
    joinLog(`ERROR: ${errorText(e)}`);
    explore.joinError = `Error: ${errorText(e)}`;
    reportError(e);
  }
}

export async function joinById() {
  const id = explore.query.trim();
  if (!id) return;
  explore.joinError = '';
  try {
    await invoke('join_group', { groupId: id });
    explore.query = '';
    await refreshGroups();
    await refreshDirectory();
    await selectGroup(id);
  } catch (e) {
    explore.joinError = `Error: ${errorText(e)}`;
    reportError(e);
  }
}

const directoryDebounce = { timer: null };
export function onDirectoryUpdated() {
  refreshDirectory();
  if (!app.exploreMode) return;
  clearTimeout(directoryDebounce.timer);
  directoryDebounce.timer = setTimeout(() => {
    directoryDebounce.timer = null;
    loadTrending();
    loadBrowseGroups(false);
  }, 250);
}

// The start's share: the directory first, then (without waiting) the showcase,
// the trending list and the first browse page.
export async function startExplore() {
  await refreshDirectory();
  fillFeaturedFromDirectory();
  loadTrending().then(fillFeaturedFromTrending);
  loadBrowseGroups(false);
}

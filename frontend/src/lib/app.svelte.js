// The page's global cells and the helpers every view shares. One instance of
// each cell; the writers are named where the cell is set.
import { invoke } from './bridge.js';
import { errorText } from './format.js';
import { leading } from './timing.js';
import { readStartPrefs } from './prefs.js';

export const SUPPORT_URL = typeof __SUPPORT_URL__ === 'string' ? __SUPPORT_URL__ : 'https://t.me/quorbelle';

export const app = $state({
  nodeInfo: null,
  displayName: '',
  appVersion: '',
  versionCheck: null,
  identityStatus: null,
  seedPhrase: null,
  seedPhraseError: '',
  mediaServerPort: 0,
  peerCount: 0,
  peers: [],
  networkStatus: null,
  nostrStatus: null,
  nostrStatusText: 'Conectando...',
  nostrPeersDiscovered: 0,
  savedRelays: [],
  nerveNodes: [],
  nerveNetwork: null,
  networkGroupTotal: null,
  groups: [],
  openGroupId: null,
  loadedGroupId: null,
  messages: [],
  directoryGroups: [],
  overlayShown: true,
  overlayPhase: 'net',
  overlayParked: false,
  localModeShown: false,
  updateDismissed: false,
  settingsOpen: false,
  mediaAreaOpen: false,
  exploreMode: true,
  galleryOpen: false,
  lightboxItem: null,
  backupTrayOpen: false,
  backupQueue: null,
  globalScore: null,
  myGroupReputation: null,
  openGroupMemberCount: null,
  openAlbumId: null,
  moderation: {},
  // The views' choices kept in local storage, as read at start.
  prefs: readStartPrefs(typeof localStorage === 'undefined' ? null : localStorage),
  // Content maps of the media views.
  downloadProgress: {},
  cacheBreakers: {},
  letheAvailability: {},
  mediaSources: {},
  sourceHints: {},
  attestationCounts: {},
  fetchesInFlight: {},
  fetchRetries: {},
  readyCids: {},
  healthData: null,
  uploads: [],
  // Dialogs and the onboarding road.
  aboutOpen: false,
  welcomeOpen: false,
  phraseDialogOpen: false,
  nameDialogOpen: false,
  nameEntry: '',
  restoreOpen: false,
  restoreFromWelcome: false,
  restoreInput: '',
  restoreStatus: '',
  newIdentityOpen: false,
  newIdentityStatus: '',
  phraseCopied: false,
  createGroupOpen: false,
  userProfile: null,
  nerveNetworkOpen: false,
  storageDialogOpen: false,
  // Settings cells (kept by the page, not by the panel).
  settings: {
    logsPath: '',
    logsStatus: '',
    nameEditorOpen: false,
    peerIdCopied: false,
    phraseShown: false,
    nostrListOpen: false,
    bootstrapListOpen: false,
    nerveListOpen: false,
    letheDiskPeers: [],
    relayListOpen: false,
    manualNerveListOpen: false,
    relayAddress: '',
    relayStatus: '',
    nerveAddress: '',
    nerveStatus: '',
    syncStatus: '',
    volunteerOn: false,
    nerveOn: false,
    nerveStats: null,
    nerveLimit: 1024,
    letheOn: false,
    letheCapacity: 50,
    letheStats: null,
    letheFolder: { custom_path: '', default_path: '', resolved_root: '' },
    letheFolderStatus: '',
    letheMoving: false,
    mediaCustomFolder: '',
    mediaDefaultFolder: '',
    mediaStatus: '',
    mediaBusy: false,
    movePrompt: false,
    resetPrompt: false,
    reorganizing: false,
    reorganizeStatus: '',
    breakdown: null,
    breakdownLoading: false,
    moderationFilterOn: true,
  },
});

export function seedWords() {
  return app.seedPhrase ? app.seedPhrase.split(' ') : [];
}

export function openGroup() {
  return app.groups.find((g) => g.id === app.openGroupId) ?? null;
}

// Console lines with a bracketed tag; the view keeps its old data.
export function quiet(tag) {
  return (e) => console.warn(tag, errorText(e));
}

export function debugLog(msg) {
  invoke('js_debug_log', { msg }).catch(() => {});
}

// Local mode, once the user has settled on it, holds for the later starts of
// the same node, in the window and in any browser on it alike: the choice is
// kept in the node's settings. Waiting for the network again forgets it.
export const LOCAL_MODE_KEY = 'ui:local_mode';
export function rememberLocalMode(on) {
  invoke('set_config_value', { key: LOCAL_MODE_KEY, value: on ? 'true' : 'false' })
    .catch((e) => console.warn('[LOCAL] keeping the choice failed:', errorText(e)));
}

// Derived connection flags.
export function connectionFlags() {
  const ns = app.networkStatus;
  const bootstrapOk = !!ns && Array.isArray(ns.bootstrap_entries) && ns.bootstrap_entries.some((e) => e?.status === 'ok');
  const natOpen = ns?.nat_status === 'Peer abierto';
  const networkReady = bootstrapOk && (ns?.relay_active === true || natOpen);
  const nostrConnected = String(app.nostrStatusText ?? '').includes('Conectado');
  const hasPeers = app.peerCount > 0;
  const nerveOk = !!ns && Array.isArray(ns.nerve_entries) && ns.nerve_entries.some((e) => e?.status === 'ok');
  const nervesKnown = app.nerveNodes.length > 0 || nerveOk;
  const fullyConnected = networkReady && nostrConnected && hasPeers && nervesKnown;
  return { bootstrapOk, natOpen, networkReady, nostrConnected, hasPeers, nervesKnown, nerveOk, fullyConnected };
}

// The user's groups, straight from the backend. The caller decides what a
// failure means; `groups` keeps its previous entries then.
export async function refreshGroups() {
  const list = await invoke('list_groups', {});
  app.groups = Array.isArray(list) ? list : [];
  return app.groups;
}

// Bursts (incoming messages, sent media) reload the list at most once per 250 ms:
// a call while a reload is pending does nothing, and the delayed reload ignores
// its failure.
export const refreshGroupsSoon = leading(250, () => refreshGroups().catch(() => {}));

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Pages served over plain HTTP may lack the asynchronous clipboard.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    return ok;
  }
}

// Loads of the settings (Vezuz, nerve, media folder, storage breakdown).
export async function loadNerveStats() {
  const s = await invoke('get_nerve_stats', {});
  app.settings.nerveStats = s;
  app.settings.nerveOn = !!s?.enabled;
}

export async function loadLetheStats() {
  const s = await invoke('get_lethe_stats', {});
  app.settings.letheStats = s;
  app.settings.letheOn = !!s?.enabled;
  if (s && s.capacity_gb !== undefined && s.capacity_gb !== null) app.settings.letheCapacity = Number(s.capacity_gb);
}

export async function loadLethePath() {
  const p = await invoke('get_lethe_path_cmd', {});
  app.settings.letheFolder = {
    custom_path: p?.custom_path ?? '',
    default_path: p?.default_path ?? '',
    resolved_root: p?.resolved_root ?? '',
  };
}

export async function loadLethePeers() {
  const list = await invoke('get_lethe_peers', {});
  app.settings.letheDiskPeers = Array.isArray(list) ? list : [];
}

export async function loadMediaPath() {
  const p = await invoke('get_media_path_cmd', {});
  app.settings.mediaCustomFolder = p?.custom_path ?? '';
  app.settings.mediaDefaultFolder = p?.default_path ?? '';
}

export async function loadStorageBreakdown() {
  app.settings.breakdownLoading = true;
  try {
    app.settings.breakdown = await invoke('get_media_storage_breakdown', {});
  } catch (e) {
    console.warn('[STORAGE] get_media_storage_breakdown failed:', errorText(e));
    app.settings.breakdown = null;
  } finally {
    app.settings.breakdownLoading = false;
  }
}

export async function loadNerveNetwork() {
  app.nerveNetwork = await invoke('get_nerve_network', {});
  return app.nerveNetwork;
}

export async function loadBackupQueue() {
  app.backupQueue = await invoke('get_backup_queue', {});
}

export async function loadNodeInfo() {
  app.nodeInfo = await invoke('get_node_info', {});
  return app.nodeInfo;
}

// The settings' own 10 s refresh while they are open.
let settingsTimers = [];
export function toggleSettings() {
  if (!app.settingsOpen) {
    if (app.overlayShown) {
      app.overlayShown = false;
      app.overlayParked = true;
    }
    app.settingsOpen = true;
    loadMediaPath().catch(() => {});
    loadStorageBreakdown();
    if (app.settings.nerveOn) {
      const nerve = () => loadNerveStats().catch((e) => console.warn('get_nerve_stats error:', errorText(e)));
      nerve();
      settingsTimers.push(setInterval(nerve, 10_000));
    }
    const lethe = () => {
      loadLetheStats().catch((e) => console.warn('get_lethe_stats error:', errorText(e)));
      loadLethePeers().catch((e) => console.warn('get_lethe_peers error:', errorText(e)));
    };
    lethe();
    settingsTimers.push(setInterval(lethe, 10_000));
  } else {
    app.settingsOpen = false;
    if (app.overlayParked && app.overlayPhase) {
      app.overlayShown = true;
      app.overlayParked = false;
    }
    settingsTimers.forEach(clearInterval);
    settingsTimers = [];
  }
}

// Status lines that clear themselves after a while; a newer text keeps its own time.
export function flash(set, get, value, ms) {
  set(value);
  setTimeout(() => {
    if (get() === value) set('');
  }, ms);
}

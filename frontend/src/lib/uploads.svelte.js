// Sending pictures and videos into the open group, one file after the other,
// and the upload strip's state: its estimate runs on the page's own clock, since
// the backend reports only which uploads are still running.
import { invoke, alertBox } from './bridge.js';
import { app, refreshGroupsSoon } from './app.svelte.js';
import { errorText } from './format.js';
import { scrollToEnd } from './chat.svelte.js';
import { mimeOfName, baseName, stripPercent } from './media_rules.js';

export const uploads = $state({
  sending: false,
  list: [],
  starts: {},
  tick: 0,
  finished: false,
  cancelling: false,
  cancelled: false,
  stopRequested: false,
  batchTotal: 0,
  batchPosition: 0,
  batchGroupId: null,
  batchFileName: '',
  chatDropHover: false,
});

let tickTimer = null;
let hideTimer = null;
// The backend's empty list and the answer of the send's last file travel apart,
// so the list can come first, while the send still counts as running. Kept
// here, it ends the strip once the send is over.
let endPending = false;

function startTick() {
  if (tickTimer !== null) return;
  uploads.tick = Date.now();
  tickTimer = setInterval(() => (uploads.tick = Date.now()), 80);
}
function stopTick() {
  if (tickTimer !== null) clearInterval(tickTimer);
  tickTimer = null;
}

export function percent() {
  return stripPercent(uploads.list, uploads.starts, uploads.tick || Date.now(), uploads.finished);
}

export function onUploadProgress(payload) {
  const list = Array.isArray(payload) ? payload.filter((u) => u && typeof u === 'object') : [];
  if (list.length) {
    endPending = false;
    // A cancelled upload goes on reporting until it reaches its next stop; only
    // an upload not listed before is a new one, which clears the cancel marks.
    const fresh = list.some((u) => !Object.hasOwn(uploads.starts, u.upload_id));
    const now = Date.now();
    const starts = {};
    for (const u of list) starts[u.upload_id] = uploads.starts[u.upload_id] ?? now;
    uploads.starts = starts;
    uploads.list = list;
    // While the page sends a batch it knows which file goes up; the backend's
    // list travels on another channel and can still name the file before.
    if (list[0].filename && !uploads.sending) uploads.batchFileName = String(list[0].filename);
    if (uploads.cancelling && !fresh) return;
    clearTimeout(hideTimer);
    hideTimer = null;
    uploads.finished = false;
    uploads.cancelling = false;
    uploads.cancelled = false;
    startTick();
    return;
  }
  // One file ended and the next has not begun, or the send's end is on its way.
  if (uploads.sending) {
    endPending = true;
    return;
  }
  endStrip();
}

function endStrip() {
  endPending = false;
  stopTick();
  uploads.starts = {};
  if (uploads.list.length || uploads.finished || uploads.cancelling || uploads.batchTotal > 0) uploads.finished = true;
  uploads.list = [];
  uploads.cancelling = false;
  clearTimeout(hideTimer);
  hideTimer = setTimeout(() => {
    hideTimer = null;
    uploads.finished = false;
    uploads.cancelled = false;
    uploads.batchTotal = 0;
    uploads.batchPosition = 0;
    uploads.batchGroupId = null;
    uploads.batchFileName = '';
  }, 1200);
}

export function cancelUploads() {
  uploads.cancelling = true;
  uploads.cancelled = true;
  uploads.stopRequested = true;
  stopTick();
  const first = uploads.list[0];
  if (first) invoke('cancel_upload', { uploadId: first.upload_id }).catch(() => {});
}

export async function sendPaths(paths) {
  if (uploads.sending || !app.openGroupId || !paths.length) return;
  uploads.sending = true;
  const group = app.openGroupId;
  const n = paths.length;
  const stamp = n > 1 ? Math.floor(Date.now() / 1000) : null;
  uploads.batchTotal = n;
  uploads.batchPosition = 1;
  uploads.batchGroupId = group;
  uploads.stopRequested = false;
  const failed = [];
  let sent = 0;
  for (const path of paths) {
    if (uploads.stopRequested) break;
    const name = baseName(path);
    uploads.batchPosition = sent + 1;
    uploads.batchFileName = name;
    try {
      const record = await invoke('send_media_file', { groupId: group, filePath: path, mimeType: mimeOfName(name), batchTs: stamp });
      if (record && typeof record === 'object') {
        if (app.openGroupId === group && !app.messages.some((m) => m.id === record.id)) app.messages.push(record);
        refreshGroupsSoon();
      }
      sent += 1;
    } catch (e) {
      if (uploads.stopRequested || errorText(e).includes('UPLOAD_CANCELLED')) {
        console.log('Upload cancelled:', name);
        break;
      }
      console.warn('Error sending media:', name, errorText(e));
      failed.push(`${name} (${errorText(e)})`);
    }
  }
  if (app.openGroupId === group) scrollToEnd(true);
  if (failed.length) alertBox(`Error enviando ${failed.length} archivo(s): ${failed.join(', ')}`);
  uploads.sending = false;
  // An empty list here means the backend's list of the last file came before
  // this answer, or never came for a file this small.
  if (endPending || !uploads.list.length) endStrip();
}

// The strip's label: peer-controlled group names stay text (the caller draws
// `group` in a <strong> of its own, never as markup).
export function stripLabel(groups, openGroupId) {
  const groupName = () => groups.find((g) => g.id === uploads.batchGroupId)?.name ?? 'otro grupo';
  if (uploads.cancelling) return { text: 'Cancelando…' };
  if (uploads.finished && uploads.cancelled) return { text: '✕ Cancelado' };
  if (uploads.finished) {
    return { text: uploads.batchGroupId && uploads.batchGroupId !== openGroupId ? `✓ Listo · ${groupName()}` : '✓ Listo' };
  }
  const pct = percent();
  if (uploads.batchGroupId && uploads.batchGroupId !== openGroupId) return { before: 'Subiendo a ', group: groupName(), after: ` · ${pct}%` };
  const name = uploads.sending ? uploads.batchFileName : uploads.list[0]?.filename || uploads.batchFileName;
  return { text: `${name} · ${pct}%` };
}

// Shared formatting of the page; pure functions, so they are tested on their own.

export function formatBytes(n) {
  const b = Number(n) || 0;
  if (b < 1024) return `${b} B`;
  if (b < 1024 ** 2) return `${(b / 1024).toFixed(1)} KB`;
  if (b < 1024 ** 3) return `${(b / 1024 ** 2).toFixed(1)} MB`;
  return `${(b / 1024 ** 3).toFixed(2)} GB`;
}

// Megabytes of the nerve network dialog.
export function formatMb(mb) {
  const v = Number(mb) || 0;
  return v >= 1024 ? `${(v / 1024).toFixed(1)} GB` : `${v} MB`;
}

export const NERVE_STEPS = [100, 250, 500, 1024, 2048, 5120, 10240, 20480, 51200, 102400, 204800, 512000, 1048576,
  2097152, 3145728, 5242880, 10485760, 0];
export const LETHE_STEPS = [10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 0];

// Slider position of a value: its index in the steps, or the fallback position.
export function stepIndex(steps, value, fallback) {
  const i = steps.indexOf(Number(value));
  return i < 0 ? fallback : i;
}

export function nerveLimitLabel(mb) {
  const v = Number(mb);
  if (v === 0) return 'Todo el espacio disponible';
  if (v >= 1048576) return `${Math.floor(v / 1048576)} TB`;
  if (v >= 1024) return `${Math.floor(v / 1024)} GB`;
  return `${v} MB`;
}

export function letheCapacityLabel(gb) {
  const v = Number(gb);
  if (v === 0) return 'Todo el espacio disponible';
  if (v >= 1024) return v % 1024 === 0 ? `${v / 1024} TB` : `${(v / 1024).toFixed(1)} TB`;
  return `${v} GB`;
}

// Colour of a reputation score: green from 0.5, amber from 0.2, red below.
export function scoreColour(score) {
  const s = Number(score) || 0;
  if (s >= 0.5) return '#22c55e';
  if (s >= 0.2) return '#eab308';
  return '#ef4444';
}

// A link target handed to the page by a node (the version check's link) is used
// only when it is an https address; anything else gives the fallback.
export function httpsOrFallback(target, fallback) {
  if (typeof target !== 'string' || target === '') return fallback;
  try {
    const url = new URL(target);
    return url.protocol === 'https:' ? url.href : fallback;
  } catch {
    return fallback;
  }
}

// Status texts that begin with "Error" show in the danger colour.
export function isErrorText(s) {
  return typeof s === 'string' && s.startsWith('Error');
}

export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Vezuz peer row of the infrastructure section.
export function letheShort(peerId) {
  const p = String(peerId ?? '');
  return `${p.slice(0, 8)}…${p.slice(-6)}`;
}

// Whether a custom media folder already ends in a folder named media.
export function endsInMediaFolder(path) {
  const p = String(path ?? '').replace(/[\\/]+$/, '').toLowerCase();
  return p.endsWith('\\media') || p.endsWith('/media');
}

// Completion text of the move, reorganise and consolidate commands.
export function movedText(prefix, r, skippedWord = 'ya estaban') {
  let s = `${prefix}${r?.moved ?? 0} movidos`;
  if (r?.skipped) s += `, ${r.skipped} ${skippedWord}`;
  if (r?.errors) s += `, ${r.errors} errores`;
  return s;
}

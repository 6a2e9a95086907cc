// The keyboard's focus follows what lies on top of the page: a dialog or the
// viewer that opens takes it (unless one of its own fields already has it), and
// when it closes the focus goes back to where it was. Escape closes the dialog
// on top by its ✕ as a click would.

const LAYER = '.modal-overlay, .lightbox, .welcome-screen, .bk-tray';
const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), textarea:not([disabled]), '
  + 'select:not([disabled]), [tabindex]:not([tabindex="-1"])';

const returns = [];
let shown = 0;

export function topLayer(doc = document) {
  const all = doc.querySelectorAll(LAYER);
  return all.length ? all[all.length - 1] : null;
}

function focusInto(layer) {
  const first = layer.querySelector('[autofocus]') ?? layer.querySelector(FOCUSABLE);
  if (first) first.focus();
  else {
    layer.tabIndex = -1;
    layer.focus();
  }
}

/// Called with the number of layers open whenever it changes (after the page
/// has drawn them).
export function followLayers(count, doc = document) {
  const before = shown;
  shown = count;
  if (count > before) {
    returns.push(doc.activeElement);
    const top = topLayer(doc);
    if (top && !top.contains(doc.activeElement)) focusInto(top);
  } else if (count < before) {
    const back = count === 0 ? returns[0] : returns.pop();
    if (count === 0) returns.length = 0;
    const top = count > 0 ? topLayer(doc) : null;
    if (back && back.isConnected && !back.closest('[inert]') && (!top || top.contains(back))) back.focus();
    else if (top) focusInto(top);
  }
}

export function escapeCloses(e, doc = document) {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  if (e.target?.closest?.('input, textarea')) return;
  const top = topLayer(doc);
  if (!top || !top.classList.contains('modal-overlay')) return;
  const close = top.querySelector('.close-btn');
  if (!close) return;
  e.preventDefault();
  close.click();
}

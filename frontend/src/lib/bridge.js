// The page's one way to the native side. Inside the desktop window the web view's
// script message handler carries every call; in a browser the loopback bridge
// does (POST /invoke/<name>, WebSocket /events). Nothing else in the page knows
// which of the two it runs on.
const native = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.quorbelle : undefined;
const handlers = new Map();
const pending = new Map();
let socket = null;
let opened = null;
let seq = 0;

export const inWindow = native !== undefined;

function text(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// Every reply is {"ok": value} or {"err": text}, in the window as over HTTP.
function unwrap(reply) {
  if (reply && typeof reply === 'object' && 'ok' in reply) return reply.ok;
  if (reply && typeof reply === 'object' && 'err' in reply) throw text(reply.err);
  throw 'the bridge answered without a result';
}

// The page's live subscriptions, so that they can be made again when the native
// side has dropped them (it does when the page falls too far behind its events):
// over the bridge the event socket then closes, in the window a notice comes.
const subscriptions = new Set();
const resubscribedHooks = new Set();
// Counts the event sockets opened (in the window, the losses): a subscription made
// under the current one needs no renewal.
let generation = 0;
let retryTimer = null;
let retryDelay = 250;

function deliver(msg) {
  if (msg && msg.resubscribe === true) {
    generation += 1;
    resubscribeSoon();
    return;
  }
  const h = handlers.get(msg.id);
  if (h) h(msg);
}

if (native) window.__quorbelle_event = deliver;

function connect() {
  if (opened) return opened;
  opened = new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/events`);
    ws.onopen = () => {
      generation += 1;
      socket = ws;
      resolve(ws);
    };
    ws.onerror = () => reject('event socket failed');
    ws.onclose = () => {
      socket = null;
      opened = null;
      for (const [, p] of pending) p.reject('event socket closed');
      pending.clear();
      resubscribeSoon();
    };
    ws.onmessage = (m) => {
      let msg;
      try {
        msg = JSON.parse(m.data);
      } catch {
        return;
      }
      if (msg.listening !== undefined) {
        const p = pending.get(msg.seq);
        pending.delete(msg.seq);
        if (p) p.resolve(msg.listening);
      } else if (msg.event !== undefined) {
        deliver(msg);
      }
    };
  });
  return opened;
}

// Registers one event name with the native side: the subscription's id.
// Registers one event name with the native side: the subscription's id and the
// generation it was made under.
async function register(event) {
  if (native) {
    const made = generation;
    const reply = await native.postMessage({ op: 'listen', event });
    if (reply && 'err' in reply) throw text(reply.err);
    return { id: reply.listening, made };
  }
  const ws = await connect();
  const made = generation;
  const s = ++seq;
  const id = await new Promise((resolve, reject) => {
    pending.set(s, { resolve, reject });
    ws.send(JSON.stringify({ listen: event, seq: s }));
  });
  return { id, made };
}

function unregister(event, id) {
  if (native) native.postMessage({ op: 'unlisten', event, id });
  else if (socket) socket.send(JSON.stringify({ unlisten: event, id }));
}

// Makes every live subscription again, a moment after they were lost (longer
// after each failed attempt, up to 5 s), then tells the page, which reloads what
// it shows: the events of the gap are gone.
function resubscribeSoon() {
  if (retryTimer !== null || subscriptions.size === 0) return;
  retryTimer = setTimeout(async () => {
    retryTimer = null;
    try {
      if (!native) await connect();  // a new socket is a new generation
      for (const sub of [...subscriptions]) {
        if (sub.made === generation) continue;
        const { id, made } = await register(sub.event);
        if (!subscriptions.has(sub)) {
          unregister(sub.event, id);  // dropped meanwhile
          continue;
        }
        handlers.delete(sub.id);
        sub.id = id;
        sub.made = made;
        handlers.set(id, sub.handler);
      }
    } catch {
      retryDelay = Math.min(retryDelay * 2, 5000);
      resubscribeSoon();
      return;
    }
    retryDelay = 250;
    for (const hook of [...resubscribedHooks]) {
      try {
        hook();
      } catch (e) {
        console.warn('resubscribed hook failed:', text(e));
      }
    }
  }, retryDelay);
}

// onResubscribed(hook): `hook` runs each time the subscriptions were lost and are
// back, for the page to reload what the lost events would have told it. Returns
// the function that drops the hook.
export function onResubscribed(hook) {
  resubscribedHooks.add(hook);
  return () => resubscribedHooks.delete(hook);
}

// invoke(command, arguments): the command's JSON answer, or a rejection with its
// error text.
export async function invoke(cmd, args = {}) {
  if (native) return unwrap(await native.postMessage({ op: 'invoke', cmd, args: args ?? {} }));
  let res;
  try {
    res = await fetch(`/invoke/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
  } catch (e) {
    throw text(e);
  }
  let reply;
  try {
    reply = await res.json();
  } catch {
    throw `the bridge answered ${res.status}`;
  }
  return unwrap(reply);
}

// listen(event, handler): resolves once the subscription is registered, with the
// function that drops it. The handler gets {event, id, payload}. The subscription
// outlives a lost event socket: it is made again when the socket is back.
export async function listen(event, handler) {
  const { id, made } = await register(event);
  const sub = { event, handler, id, made };
  subscriptions.add(sub);
  handlers.set(id, handler);
  return () => {
    if (!subscriptions.delete(sub)) return;
    handlers.delete(sub.id);
    unregister(event, sub.id);
  };
}

// The native open dialog: null when cancelled, a path, or a list of paths with
// `multiple`. Only the window has one.
export async function openDialog(options = {}) {
  if (!native) throw 'Elegir archivos o carpetas solo es posible en la ventana de la aplicación, no en el navegador';
  return unwrap(await native.postMessage({ op: 'dialog', options: Object.freeze({ ...options }) }));
}

// A path or URL with the desktop's default handler; in a browser, a new tab.
export async function openExternal(target) {
  if (!native) {
    window.open(target, '_blank', 'noopener,noreferrer');
    return null;
  }
  return unwrap(await native.postMessage({ op: 'open', target }));
}

// A message box the page does not wait for (the window answers alert with a
// native box of its own and returns at once).
export function alertBox(message) {
  setTimeout(() => window.alert(String(message)), 0);
}

// The window's file drags as one set: drag-over {position}, drag-leave,
// drag-drop {paths, position}. Resolves with one function that drops all three.
export async function listenFileDrag({ over, leave, drop }) {
  const stops = [];
  try {
    stops.push(await listen('drag-over', (e) => over?.(e.payload)));
    stops.push(await listen('drag-leave', () => leave?.()));
    stops.push(await listen('drag-drop', (e) => drop?.(e.payload)));
  } catch (e) {
    stops.forEach((stop) => stop());
    throw e;
  }
  return () => stops.forEach((stop) => stop());
}

// Tests and scripts reach the same bridge.
if (typeof window !== 'undefined') {
  window.__quorbelle = { invoke, listen, onResubscribed, openDialog, openExternal, alert: alertBox, listenFileDrag };
}

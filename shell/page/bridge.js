// The page's side of the bridge until the real interface is built: invoke and listen
// over the loopback server (POST /invoke/<name>, WebSocket /events), or over the
// window's script message handler when the page runs inside the desktop window.
const native = window.webkit?.messageHandlers?.quorbelle;
const pending = new Map();
const handlers = new Map();
let socket = null;
let opened = null;
let seq = 0;

function connect() {
  if (opened) return opened;
  opened = new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/events`);
    ws.onopen = () => { socket = ws; resolve(ws); };
    ws.onerror = () => reject(new Error('event socket failed'));
    ws.onclose = () => { socket = null; opened = null; };
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.listening !== undefined) {
        const p = pending.get(msg.seq);
        pending.delete(msg.seq);
        if (p) p(msg.listening);
      } else if (msg.event !== undefined) {
        const h = handlers.get(msg.id);
        if (h) h(msg);
      }
    };
  });
  return opened;
}

// Inside the window every reply is {"ok": value} or {"err": text}, as over HTTP.
function unwrap(reply) {
  if ('ok' in reply) return reply.ok;
  throw reply.err;
}

if (native) {
  window.__quorbelle_event = (msg) => {
    const h = handlers.get(msg.id);
    if (h) h(msg);
  };
}

export async function invoke(cmd, args = {}) {
  if (native) return unwrap(await native.postMessage({ op: 'invoke', cmd, args: args ?? {} }));
  const res = await fetch(`/invoke/${cmd}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  return unwrap(await res.json());
}

export async function listen(event, handler) {
  if (native) {
    const { listening: id } = await native.postMessage({ op: 'listen', event });
    handlers.set(id, handler);
    return () => {
      handlers.delete(id);
      native.postMessage({ op: 'unlisten', event, id });
    };
  }
  const ws = await connect();
  const s = ++seq;
  const id = await new Promise((resolve) => {
    pending.set(s, resolve);
    ws.send(JSON.stringify({ listen: event, seq: s }));
  });
  handlers.set(id, handler);
  return () => {
    handlers.delete(id);
    if (socket) socket.send(JSON.stringify({ unlisten: event, id }));
  };
}

// Native dialogs and the default handler exist only inside the window.
export async function openDialog(options = {}) {
  if (!native) throw 'dialogs need the desktop window';
  return unwrap(await native.postMessage({ op: 'dialog', options: Object.freeze({ ...options }) }));
}

export async function openExternal(target) {
  if (!native) {
    window.open(target, '_blank', 'noopener');
    return null;
  }
  return unwrap(await native.postMessage({ op: 'open', target }));
}

window.__quorbelle = { invoke, listen, openDialog, openExternal };

// The page's side of the bridge until the real interface is built: invoke and listen
// over the loopback server (POST /invoke/<name>, WebSocket /events), or over the
// window's script message handler when the page runs inside the desktop window.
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

export async function invoke(cmd, args = {}) {
  const res = await fetch(`/invoke/${cmd}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args ?? {}),
  });
  const reply = await res.json();
  if ('ok' in reply) return reply.ok;
  throw reply.err;
}

export async function listen(event, handler) {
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

window.__quorbelle = { invoke, listen };

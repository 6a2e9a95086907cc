// The real quorbelle backend for the page's tests: started with a temporary home
// and data folder, serving the page to a browser over its loopback bridge. The
// tests run inside a network namespace of their own (scripts/in_netns.sh), so nothing
// the node does reaches another machine.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, readlinkSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const quorbellePath = process.env.QB_QUORBELLE;

// A backend with a network of its own (ownNetwork) runs in a namespace inside
// the test's, joined to it by a veth pair: INNER_ADDRESS on its side,
// OUTER_ADDRESS on this one. Its peers reach it there, over the pair alone, so
// that shapeLink can hold that link to a rate with tc while the page's own
// traffic (on this namespace's loopback) stays unhindered. The test reaches its
// bridge through a forwarder in its namespace, at INNER_ADDRESS and the
// bridge's port.
export const INNER_ADDRESS = '198.18.78.2';
const OUTER_ADDRESS = '198.18.78.1';
const INNER_LINK = 'qbpair0';
const FORWARD = `const net = require('node:net');
const [host, port] = process.argv.slice(1);
net.createServer((c) => {
  const u = net.connect(Number(port), '127.0.0.1');
  c.pipe(u).on('error', () => u.destroy());
  u.pipe(c).on('error', () => c.destroy());
  c.on('error', () => u.destroy());
  u.on('error', () => c.destroy());
}).listen(Number(port), host, () => console.log('ready'));`;

export class Backend {
  constructor(name, { ownNetwork = false } = {}) {
    this.name = name;
    this.ownNetwork = ownNetwork;
    this.forwarders = [];
    this.home = mkdtempSync(join(tmpdir(), `qb-page-${name}-`));
    this.dataDir = join(this.home, 'data');
    this.urls = [];
    this.waiters = [];
  }

  // Resolves with the page's address once the bridge answers; a restart of the
  // process (restart_app) prints a new address on the same output.
  async start() {
    const n = this.urls.length;
    const args = ['--no-window', '--data-dir', this.dataDir];
    const [cmd, argv] = this.ownNetwork
      ? ['unshare', ['-n', '--', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh', quorbellePath, ...args]]
      : [quorbellePath, args];
    this.child = spawn(cmd, argv, {
      env: {
        HOME: this.home,
        PATH: process.env.PATH,
        QUORBELLE_IP_ECHO_URLS: '',
        QUORBELLE_DISABLE_BACKUP: '1',
        VIVUZUROZU_ALLOW_LOOPBACK: '1',
      },
      stdio: ['ignore', 'pipe', 'ignore'],
      detached: true,
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      if (!line.startsWith('http://')) return;
      this.urls.push(line.trim());
      this.waiters.splice(0).forEach((w) => w());
    });
    this.outputClosed = new Promise((resolve) => this.child.stdout.once('close', resolve));
    if (this.ownNetwork) await this.joinNetwork();
    const url = await this.nextUrl(n);
    if (this.ownNetwork) await this.forward(Number(new URL(url).port));
    return url;
  }

  // The address its peers dial.
  get peerAddress() {
    return this.ownNetwork ? INNER_ADDRESS : PEER_ADDRESS;
  }

  // The veth pair into the new namespace, once the process stands in it.
  async joinNetwork() {
    const pid = String(this.child.pid);
    const own = readlinkSync('/proc/self/ns/net');
    const limit = Date.now() + 10_000;
    for (;;) {
      let ns = own;
      try {
        ns = readlinkSync(`/proc/${pid}/ns/net`);
      } catch {}
      if (ns !== own) break;
      if (Date.now() > limit) throw new Error(`${this.name}: the process never stood in a network of its own`);
      await new Promise((r) => setTimeout(r, 10));
    }
    this.outerLink = `qb${this.name}`.slice(0, 15);
    const ip = (...a) => execFileSync('ip', a, { stdio: ['ignore', 'ignore', 'inherit'] });
    const inside = (...a) => execFileSync('nsenter', ['-t', pid, '-n', ...a], { stdio: ['ignore', 'ignore', 'inherit'] });
    ip('link', 'add', this.outerLink, 'type', 'veth', 'peer', 'name', INNER_LINK, 'netns', pid);
    ip('addr', 'add', `${OUTER_ADDRESS}/30`, 'dev', this.outerLink);
    ip('link', 'set', this.outerLink, 'up');
    inside('ip', 'addr', 'add', `${INNER_ADDRESS}/30`, 'dev', INNER_LINK);
    inside('ip', 'link', 'set', INNER_LINK, 'up');
    this.inside = inside;
  }

  async forward(port) {
    const f = spawn('nsenter', ['-t', String(this.child.pid), '-n', process.execPath, '-e', FORWARD, INNER_ADDRESS, String(port)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    this.forwarders.push(f);
    await new Promise((resolve, reject) => {
      f.stdout.once('data', resolve);
      f.once('exit', (code) => reject(new Error(`${this.name}: the forwarder ended (${code})`)));
    });
  }

  // Both directions of the pair held to `rate` (a tc rate: "50mbit"), or, without one, free again.
  shapeLink(rate = null) {
    const tc = (run, dev) => (rate
      ? run('tc', 'qdisc', 'replace', 'dev', dev, 'root', 'tbf', 'rate', rate, 'burst', '256kb', 'latency', '100ms')
      : run('tc', 'qdisc', 'del', 'dev', dev, 'root'));
    const here = (...a) => execFileSync(a[0], a.slice(1), { stdio: ['ignore', 'ignore', 'inherit'] });
    tc(here, this.outerLink);
    tc(this.inside, INNER_LINK);
  }

  // The n-th address the process printed (0: the first start).
  async nextUrl(n, ms = 60_000) {
    const limit = Date.now() + ms;
    while (this.urls.length <= n) {
      if (Date.now() > limit) throw new Error(`${this.name}: no page address after ${ms} ms`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 500);
      });
    }
    return this.urls[n];
  }

  get url() {
    return this.urls[this.urls.length - 1];
  }
  get origin() {
    return new URL(this.url).origin;
  }
  get token() {
    return new URL(this.url).searchParams.get('token');
  }

  // Calls a command as the page does, from the test itself.
  async invoke(cmd, args = {}) {
    const headers = { 'Content-Type': 'application/json', 'X-Quorbelle-Token': this.token, Origin: this.origin };
    const body = JSON.stringify(args);
    const reply = this.ownNetwork ? await this.invokeInside(cmd, headers, body) : await (await fetch(`${this.origin}/invoke/${cmd}`, {
      method: 'POST', headers, body,
    })).json();
    if ('err' in reply) throw new Error(reply.err);
    return reply.ok;
  }

  // Through the forwarder, with the Host the bridge takes for its own.
  invokeInside(cmd, headers, body) {
    const url = new URL(this.url);
    return new Promise((resolve, reject) => {
      const req = request({ host: INNER_ADDRESS, port: url.port, path: `/invoke/${cmd}`, method: 'POST',
        headers: { ...headers, Host: url.host, 'Content-Length': Buffer.byteLength(body) } }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => {
          try {
            resolve(JSON.parse(text));
          } catch (e) {
            reject(new Error(`${cmd}: ${res.statusCode} ${text.slice(0, 200)}`));
          }
        });
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  // Whether the backend has a body for a command (a missing one says so).
  async has(cmd, args = {}) {
    try {
      await this.invoke(cmd, args);
      return true;
    } catch (e) {
      return !String(e.message).includes('not available in this build');
    }
  }

  log() {
    try {
      return readFileSync(join(this.dataDir, 'quorbelle.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // The first line of the log that matches, waited for at most `ms`.
  async waitLog(pattern, ms = 30_000) {
    const limit = Date.now() + ms;
    for (;;) {
      const line = this.log().split('\n').find((l) => pattern.test(l));
      if (line) return line;
      if (Date.now() > limit) throw new Error(`${this.name}: no log line ${pattern} after ${ms} ms`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  // Stops the processes and keeps the data folder, for a start again.
  async halt() {
    await this.kill();
    this.child = null;
  }

  // Stops every process of the backend's group: a restart leaves a new instance
  // in the same group, holding the same output open.
  async stop() {
    await this.kill();
    rmSync(this.home, { recursive: true, force: true });
  }

  async kill() {
    for (const f of this.forwarders.splice(0)) f.kill('SIGKILL');
    if (this.child) {
      const kill = (sig) => {
        try {
          process.kill(-this.child.pid, sig);
        } catch {}
      };
      kill('SIGTERM');
      const late = await Promise.race([this.outputClosed.then(() => false), new Promise((r) => setTimeout(() => r(true), 15_000))]);
      if (late) kill('SIGKILL');
    }
  }
}

// A second user for the tests that need another peer: B is started once alone
// (a fresh store clears the peer lists), then again with A's TCP listener in its
// bootstrap list, at an address of this namespace that the nodes do not take
// for a private one. Resolves once each counts the other as connected.
export const PEER_ADDRESS = '198.18.77.1';

export async function startPeerOf(a, name = 'peer') {
  const { execFileSync } = await import('node:child_process');
  const { writeFileSync } = await import('node:fs');
  try {
    execFileSync('ip', ['addr', 'add', `${PEER_ADDRESS}/32`, 'dev', 'lo'], { stdio: 'ignore' });
  } catch {
    // Already there from an earlier call.
  }
  const b = new Backend(name);
  await b.start();
  await b.waitLog(/run_network_loop started/);
  await b.halt();
  const listen = await a.waitLog(/Listening on: \/ip4\/[0-9.]+\/tcp\/\d+/);
  const port = listen.match(/\/tcp\/(\d+)/)[1];
  const peerId = (await a.invoke('get_node_info')).peer_id;
  const address = `/ip4/${a.peerAddress}/tcp/${port}/p2p/${peerId}`;
  writeFileSync(join(b.dataDir, 'bootstrap_nodes.txt'), `${address}\n`);
  writeFileSync(join(b.dataDir, 'peer_filter_v2.done'), 'v2');
  await b.start();
  const connected = async (n) => {
    const stats = await n.invoke('get_directory_stats').catch(() => null);
    return Array.isArray(stats) && stats[1] >= 1;
  };
  const limit = Date.now() + 60_000;
  while (!((await connected(a)) && (await connected(b)))) {
    if (Date.now() > limit) throw new Error(`${name} did not connect to ${a.name} at ${address}`);
    await new Promise((r) => setTimeout(r, 200));
  }
  return b;
}

// Sends messages from `from` until one reaches `to` in the group: the first
// message can go out before the gossip mesh between the two has formed.
export async function meshReady(from, to, groupId) {
  const limit = Date.now() + 40_000;
  for (let i = 0; Date.now() < limit; i++) {
    const sent = await from.invoke('send_message', { groupId, text: `calentando ${i}` });
    const until = Date.now() + 3000;
    while (Date.now() < until) {
      if ((await to.invoke('get_messages', { groupId, limit: 50 })).some((m) => m.id === sent.id)) return;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('no message crossed between the two users');
}

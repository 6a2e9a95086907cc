// The real quorbelle backend for the page's tests: started with a temporary home
// and data folder, serving the page to a browser over its loopback bridge. The
// tests run inside a network namespace of their own (scripts/in_netns.sh), so nothing
// the node does reaches another machine.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const quorbellePath = process.env.QB_QUORBELLE;

export class Backend {
  constructor(name) {
    this.name = name;
    this.home = mkdtempSync(join(tmpdir(), `qb-page-${name}-`));
    this.dataDir = join(this.home, 'data');
    this.urls = [];
    this.waiters = [];
  }

  // Resolves with the page's address once the bridge answers; a restart of the
  // process (restart_app) prints a new address on the same output.
  start() {
    const n = this.urls.length;
    this.child = spawn(quorbellePath, ['--no-window', '--data-dir', this.dataDir], {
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
    return this.nextUrl(n);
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
    const res = await fetch(`${this.origin}/invoke/${cmd}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quorbelle-Token': this.token, Origin: this.origin },
      body: JSON.stringify(args),
    });
    const reply = await res.json();
    if ('err' in reply) throw new Error(reply.err);
    return reply.ok;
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
  const address = `/ip4/${PEER_ADDRESS}/tcp/${port}/p2p/${peerId}`;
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

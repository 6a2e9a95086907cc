// What the interop scripts share: a process (p2p_probe or peer.mjs) driven through
// JSON lines, several js nodes in one process driven the same way, and the
// history-sync layout written independently of our codec.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

const WAIT_MS = 20000

export class Peer {
  // `onEvent(peer, event)` sees every event as it arrives; `log: false` prints no
  // lines and `keep: false` keeps no events nobody waits for (both for long runs).
  // A null `command` starts no process: HostedPeers hands it its events.
  constructor (label, command, argv, { log = true, keep = true, onEvent = null, waitMs = WAIT_MS } = {}) {
    this.label = label
    this.events = []
    this.waiters = []
    this.keep = keep
    this.log = log
    this.onEvent = onEvent
    this.waitMs = waitMs
    if (command == null) return
    this.child = spawnLines(label, command, argv, (line, event) => this.receive(line, event))
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)))
  }

  receive (line, event) {
    if (this.log) console.log(`[${this.label}] ${line}`)
    if (this.onEvent) this.onEvent(this, event)
    if (this.keep || this.waiters.length > 0) this.events.push(event)
    for (const w of [...this.waiters]) w()
  }

  send (command) { this.child.stdin.write(JSON.stringify(command) + '\n') }

  // Resolves with the first event matching `match` that arrives after index `from`.
  // Each waiter looks at every event once: a node with many waiters and a long
  // history (the hub of a network) would otherwise rescan it on every event.
  wait (what, match, from = 0) {
    return new Promise((resolve, reject) => {
      let next = from
      const check = () => {
        for (; next < this.events.length; next++) {
          if (!match(this.events[next])) continue
          this.waiters = this.waiters.filter((w) => w !== check)
          clearTimeout(timer)
          resolve(this.events[next])
          return
        }
      }
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check)
        reject(new Error(`${this.label}: timed out waiting for ${what}`))
      }, this.waitMs)
      this.waiters.push(check)
      check()
    })
  }

  // Starts listening on 127.0.0.1 and learns the peer's id and address.
  async start () {
    const id = await this.wait('peer_id', (e) => e.event === 'peer_id')
    this.id = id.peer
    this.send({ cmd: 'listen', addr: '/ip4/127.0.0.1/tcp/0' })
    const listening = await this.wait('listening', (e) => e.event === 'listening')
    this.addr = listening.addr.includes('/p2p/') ? listening.addr : `${listening.addr}/p2p/${this.id}`
  }

  async quit () {
    this.send({ cmd: 'quit' })
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000)
    const code = await this.exited
    clearTimeout(timer)
    return code
  }
}

// Spawns a process that answers in JSON lines; `receive(line, event)` gets each.
function spawnLines (label, command, argv, receive) {
  const child = spawn(command, argv, {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, VIVUZUROZU_ALLOW_LOOPBACK: '1' }
  })
  createInterface({ input: child.stdout }).on('line', (line) => {
    let event
    try {
      event = JSON.parse(line)
    } catch {
      console.log(`[${label}] not JSON: ${line}`)
      return
    }
    receive(line, event)
  })
  return child
}

// `count` js nodes in one process (peer.mjs --nodes), each driven as a Peer of
// its own: `peers[i]` sends its commands to node i and sees only node i's events.
// One Node.js process for a whole network instead of one per node: each start
// of a process compiles js-libp2p again.
export class HostedPeers {
  constructor (labels, command, argv, options = {}) {
    this.peers = labels.map((label, index) => new HostedPeer(this, index, label, options))
    // The nodes' streams and messages are short-lived garbage: a larger young
    // generation takes about a tenth off the process's CPU (a 16-node network).
    const flags = command === process.execPath ? ['--max-semi-space-size=32'] : []
    this.child = spawnLines(labels.join(','), command, [...flags, ...argv, '--nodes', String(labels.length)], (line, event) => {
      const peer = this.peers[event.node]
      if (peer) peer.receive(line, event)
      else console.log(`[${labels.join(',')}] ${line}`)
    })
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)))
    for (const p of this.peers) {
      p.child = this.child
      p.exited = this.exited
    }
  }
}

class HostedPeer extends Peer {
  constructor (host, index, label, options) {
    super(label, null, null, options)
    this.host = host
    this.index = index
  }

  send (command) { this.child.stdin.write(JSON.stringify({ ...command, node: this.index }) + '\n') }

  // Stops this node alone; 0 once it has (and the last one's process has exited).
  async quit () {
    const from = this.events.length
    this.send({ cmd: 'quit' })
    try {
      await this.wait('stopped', (e) => e.event === 'stopped', from)
    } catch {
      return null
    }
    this.stopped = true
    if (this.host.peers.every((p) => p.stopped)) return await this.exited
    return 0
  }
}

// History-sync layout, written here independently of our codec: big-endian u32
// length before each string and blob, big-endian u64 numbers, one flag byte.
export const SYNC = '/qrbl3/sync/1.0.0'
function u32 (n) { const b = Buffer.alloc(4); b.writeUInt32BE(n); return b }
function u64 (n) { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b }
function blob (bytes) { return Buffer.concat([u32(bytes.length), bytes]) }
export function encodeRequest (r) { return Buffer.concat([blob(Buffer.from(r.group_id, 'utf8')), u64(r.after_ts)]) }
export function encodeResponse (r) {
  return Buffer.concat([
    blob(Buffer.from(r.name, 'utf8')), blob(Buffer.from(r.description, 'utf8')),
    blob(Buffer.from(r.messages_hex, 'hex')), blob(Buffer.from(r.likes_hex, 'hex')),
    blob(Buffer.from(r.reports_hex, 'hex')), u64(r.total_messages), Buffer.from([r.truncated ? 1 : 0])
  ])
}

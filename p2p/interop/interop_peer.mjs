// What the interop scripts share: a process (p2p_probe or peer.mjs) driven through
// JSON lines, and the history-sync layout written independently of our codec.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

const WAIT_MS = 20000

export class Peer {
  // `onEvent(peer, event)` sees every event as it arrives; `log: false` prints no
  // lines and `keep: false` keeps no events nobody waits for (both for long runs).
  constructor (label, command, argv, { log = true, keep = true, onEvent = null, waitMs = WAIT_MS } = {}) {
    this.label = label
    this.events = []
    this.waiters = []
    this.keep = keep
    this.waitMs = waitMs
    this.child = spawn(command, argv, {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, VIVUZUROZU_ALLOW_LOOPBACK: '1' }
    })
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)))
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      let event
      try {
        event = JSON.parse(line)
      } catch {
        console.log(`[${label}] not JSON: ${line}`)
        return
      }
      if (log) console.log(`[${label}] ${line}`)
      if (onEvent) onEvent(this, event)
      if (this.keep || this.waiters.length > 0) this.events.push(event)
      for (const w of [...this.waiters]) w()
    })
  }

  send (command) { this.child.stdin.write(JSON.stringify(command) + '\n') }

  // Resolves with the first event matching `match` that arrives after index `from`.
  wait (what, match, from = 0) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.events.slice(from).find(match)
        if (found) {
          this.waiters = this.waiters.filter((w) => w !== check)
          clearTimeout(timer)
          resolve(found)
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

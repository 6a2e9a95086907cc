// A test peer in a child process that speaks JSON lines: commands to its stdin,
// events from its stdout (p2p_probe, peer.mjs and gossip_peer.mjs all do).
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'

export class PeerProcess {
  // `onEvent(peer, event)` sees every event as it arrives (none are kept when
  // `keep` is false, for long runs); `log` prints every line.
  constructor (label, command, argv, { log = true, keep = true, onEvent = null, waitMs = 60000 } = {}) {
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

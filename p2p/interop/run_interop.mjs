// Interop test: our node (p2p_probe) and a js-libp2p node (peer.mjs) on 127.0.0.1
// dial each other in both directions over pnet + Noise + yamux, echo 100
// concurrent streams each way, move 256 MiB on one stream, and fail cleanly on
// both sides with a wrong pre-shared key.
//
//   node run_interop.mjs --probe /path/to/p2p_probe [--big-bytes N]
//
// Exit 0 on success, 1 on a failed check, 77 when node_modules is missing (the
// test is then skipped: scripts/setup.sh installs it).
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { option, skipUnlessInstalled } from './script_args.mjs'

const here = dirname(fileURLToPath(import.meta.url))
skipUnlessInstalled('libp2p')

const probePath = option('--probe')
const bigBytes = Number(option('--big-bytes', String(256 * 1024 * 1024)))
// Waits are bounded so that a hang fails the test instead of blocking the suite;
// nothing here measures speed. js moves about 15 MiB/s when the machine is quiet,
// and a loaded one can make the 256 MiB stream take minutes.
const WAIT_MS = 300000

const work = mkdtempSync(join(tmpdir(), 'qb-interop-'))
function keyFile (name, byte) {
  const path = join(work, name)
  writeFileSync(path, '/key/swarm/psk/1.0.0/\n/base16/\n' + byte.repeat(32))
  return path
}
const keyA = keyFile('a.key', '5a')
const keyB = keyFile('b.key', 'c3')

class Peer {
  constructor (label, command, argv) {
    this.label = label
    this.events = []
    this.waiters = []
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
      if (event.event !== 'stream_result') console.log(`[${label}] ${line}`)
      this.events.push(event)
      for (const w of [...this.waiters]) w()
    })
  }

  send (command) {
    this.child.stdin.write(JSON.stringify(command) + '\n')
  }

  // Resolves with the events matching `match` once `count` of them arrived.
  wait (what, match, count = 1) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.events.filter(match)
        if (found.length >= count) {
          this.waiters = this.waiters.filter((w) => w !== check)
          clearTimeout(timer)
          resolve(found)
        }
      }
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check)
        reject(new Error(`${this.label}: timed out waiting for ${what}`))
      }, WAIT_MS)
      this.waiters.push(check)
      check()
    })
  }

  async quit () {
    this.send({ cmd: 'quit' })
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000)
    const code = await this.exited
    clearTimeout(timer)
    return code
  }
}

const ours = (label, key) => new Peer(label, probePath, ['--psk-file', key])
const theirs = (label, key) => new Peer(label, process.execPath, [join(here, 'peer.mjs'), '--psk-file', key])

let failures = 0
function check (ok, text) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`)
  if (!ok) failures++
}

async function start (peer) {
  const [id] = await peer.wait('peer_id', (e) => e.event === 'peer_id')
  peer.id = id.peer
  peer.send({ cmd: 'echo_serve', protocol: '/x/echo/1' })
  peer.send({ cmd: 'listen', addr: '/ip4/127.0.0.1/tcp/0' })
  const [listening] = await peer.wait('listening', (e) => e.event === 'listening')
  peer.addr = listening.addr.includes('/p2p/') ? listening.addr : `${listening.addr}/p2p/${peer.id}`
}

async function streams (from, to, count, bytes, what) {
  const before = from.events.filter((e) => e.event === 'stream_result').length
  for (let i = 0; i < count; i++) from.send({ cmd: 'stream_send', peer: to.id, protocol: '/x/echo/1', bytes })
  const results = (await from.wait(what, (e) => e.event === 'stream_result', before + count)).slice(before)
  const good = results.filter((r) => r.sha256_match && r.bytes_echoed === bytes)
  check(good.length === count, `${what}: ${good.length}/${count} streams echoed intact`)
  return results
}

async function scenario (dialer, listener, bigFrom, bigTo) {
  await Promise.all([start(dialer), start(listener)])
  dialer.send({ cmd: 'dial', addr: listener.addr })
  await dialer.wait('connected', (e) => e.event === 'connected' && e.peer === listener.id)
  await listener.wait('connected', (e) => e.event === 'connected' && e.peer === dialer.id)
  check(true, `${dialer.label} dialled ${listener.label}`)
  await Promise.all([
    streams(dialer, listener, 100, 64 * 1024, `${dialer.label} -> ${listener.label}`),
    streams(listener, dialer, 100, 64 * 1024, `${listener.label} -> ${dialer.label}`)
  ])
  const [big] = await streams(bigFrom, bigTo, 1, bigBytes, `${bigFrom.label} -> ${bigTo.label} one stream of ${bigBytes} bytes`)
  if (big) console.log(`     ${bigBytes} bytes echoed in ${big.millis} ms`)
}

async function wrongKey (dialer, listener) {
  await Promise.all([start(dialer), start(listener)])
  dialer.send({ cmd: 'dial', addr: listener.addr })
  const [err] = await dialer.wait('dial error', (e) => e.event === 'error')
  check(/dial failed/i.test(err.text), `${dialer.label} with another key: dial fails (${err.text.slice(0, 120)})`)
  // The listener stays up and never reports the peer as connected.
  listener.send({ cmd: 'listen', addr: '/ip4/127.0.0.1/tcp/0' })
  await listener.wait('second listener', (e) => e.event === 'listening', 2)
  check(!dialer.events.some((e) => e.event === 'connected') && !listener.events.some((e) => e.event === 'connected'),
    `${dialer.label}/${listener.label} with different keys: no connection on either side`)
  return listener
}

const all = []
try {
  {
    const o = ours('ours', keyA); const j = theirs('js', keyA); all.push(o, j)
    await scenario(j, o, o, j) // js dials ours; ours sends the big stream
    check(await o.quit() === 0, 'ours exits cleanly'); await j.quit()
  }
  {
    const o = ours('ours', keyA); const j = theirs('js', keyA); all.push(o, j)
    await scenario(o, j, j, o) // ours dials js; js sends the big stream
    check(await o.quit() === 0, 'ours exits cleanly'); await j.quit()
  }
  {
    const o = ours('ours', keyA); const j = theirs('js', keyB); all.push(o, j)
    await wrongKey(o, j)
    await j.quit(); await o.quit()
  }
  {
    const o = ours('ours', keyA); const j = theirs('js', keyB); all.push(o, j)
    await wrongKey(j, o)
    const [err] = await o.wait('inbound error', (e) => e.event === 'error')
    check(/incoming connection/.test(err.text), `ours reports the failed inbound handshake (${err.text.slice(0, 120)})`)
    await j.quit(); await o.quit()
  }
} catch (err) {
  check(false, err.message)
} finally {
  for (const p of all) p.child.kill('SIGKILL')
  rmSync(work, { recursive: true, force: true })
}
console.log(failures === 0 ? 'interop: all checks passed' : `interop: ${failures} check(s) failed`)
process.exit(failures === 0 ? 0 : 1)

// Interop test of Kademlia on /qrbl3/kad/1.0.0: our node (p2p_probe --kad) and
// js-libp2p kad-dht nodes (peer.mjs --kad) on 127.0.0.1, with the same
// pre-shared key. A record put on one side is got from the other, both ways;
// providers announced on one side are found from the other, both ways; and in a
// network of 15 of ours and 15 js nodes every node finds every node's record.
//
//   node run_interop_kad.mjs --probe /path/to/p2p_probe [--nodes N]
//
// Exit 0 on success, 1 on a failed check, 77 when node_modules is missing.
import { createHash } from 'node:crypto'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { Peer } from './interop_peer.mjs'
import { option, skipUnlessInstalled } from './script_args.mjs'

const here = dirname(fileURLToPath(import.meta.url))
skipUnlessInstalled('@libp2p', 'kad-dht')
const probePath = option('--probe')
const networkSize = Number(option('--nodes', '30'))
// Bounded waits: a hang fails the test; nothing here measures speed.
const WAIT_MS = 120000

const work = mkdtempSync(join(tmpdir(), 'qb-interop-kad-'))
const keyPath = join(work, 'k.key')
writeFileSync(keyPath, '/key/swarm/psk/1.0.0/\n/base16/\n' + '4b'.repeat(32))

let failures = 0
function check (ok, text) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`)
  if (!ok) failures++
}

const b64 = (text) => Buffer.from(text).toString('base64')
// A provider key as js reads one: a sha2-256 multihash.
const providerKey = (text) => Buffer.concat([Buffer.from([0x12, 0x20]), createHash('sha256').update(text).digest()]).toString('base64')

const all = []
const byId = new Map()
// Ours adds a peer that connected to it, as the application does once it knows
// the peer's address; js does the same by itself after identify.
function addRoutable (peer, event) {
  if (event.event !== 'kad_routable' && event.event !== 'kad_unroutable') return
  const other = byId.get(event.peer)
  if (other) peer.send({ cmd: 'kad_add_address', peer: other.id, addr: other.addr })
}
function spawnOurs (label, opts = {}) {
  const p = new Peer(label, probePath, ['--psk-file', keyPath, '--kad'], { waitMs: WAIT_MS, onEvent: addRoutable, ...opts })
  all.push(p)
  return p
}
function spawnJs (label, opts = {}) {
  const p = new Peer(label, process.execPath, [join(here, 'peer.mjs'), '--psk-file', keyPath, '--kad'], { waitMs: WAIT_MS, ...opts })
  all.push(p)
  return p
}
async function started (peers) {
  await Promise.all(peers.map((p) => p.start()))
  for (const p of peers) byId.set(p.id, p)
}
// `peer` learns `other` (routing table, and a dial).
function learn (peer, other) {
  peer.send({ cmd: 'kad_add_address', peer: other.id, addr: other.addr })
  peer.send({ cmd: 'dial', addr: other.addr })
}
const after = (peer) => peer.events.length

async function pair () {
  const o = spawnOurs('ours')
  const j = spawnJs('js')
  await started([o, j])
  o.send({ cmd: 'dial', addr: j.addr })
  const routable = await o.wait('kad_routable', (e) => e.event === 'kad_routable' && e.peer === j.id)
  check(routable.peer === j.id, 'ours reports the js node it dialled as routable, not as a table entry')
  o.send({ cmd: 'kad_add_address', peer: j.id, addr: j.addr })
  j.send({ cmd: 'kad_add_address', peer: o.id, addr: o.addr })
  o.send({ cmd: 'kad_bootstrap' })
  const boot = await o.wait('kad_bootstrap_result', (e) => e.event === 'kad_bootstrap_result')
  check(boot.ok === true, `ours bootstraps through js (${boot.error})`)

  // Records, both ways.
  const ourKey = b64('/qrbl3/grp-ours')
  let from = after(o)
  o.send({ cmd: 'kad_put', key: ourKey, value: b64('value from ours') })
  const put = await o.wait('kad_put_result', (e) => e.event === 'kad_put_result' && e.key === ourKey, from)
  check(put.ok === true, `ours puts a record (${put.error})`)
  from = after(j)
  j.send({ cmd: 'kad_get', key: ourKey })
  const got = await j.wait('js kad_get_result', (e) => e.event === 'kad_get_result' && e.key === ourKey, from)
  check(got.value === b64('value from ours'), `js gets our record (${got.error})`)

  const jsKey = b64('/qrbl3/grp-js')
  from = after(j)
  j.send({ cmd: 'kad_put', key: jsKey, value: b64('value from js') })
  const jsPut = await j.wait('js kad_put_result', (e) => e.event === 'kad_put_result' && e.key === jsKey, from)
  check(jsPut.ok === true, `js puts a record (${jsPut.error})`)
  from = after(o)
  o.send({ cmd: 'kad_get', key: jsKey })
  const ourGot = await o.wait('kad_get_result', (e) => e.event === 'kad_get_result' && e.key === jsKey, from)
  check(ourGot.value === b64('value from js'), `ours gets the js record (${ourGot.error})`)

  // A record nobody put is not found, and says so.
  from = after(o)
  o.send({ cmd: 'kad_get', key: b64('/qrbl3/nobody') })
  const none = await o.wait('kad_get_result', (e) => e.event === 'kad_get_result' && e.key === b64('/qrbl3/nobody'), from)
  check(none.value === null && typeof none.error === 'string', `ours finds no record nobody put (${none.error})`)

  // Providers, both ways.
  const ourCid = providerKey('content of ours')
  from = after(o)
  o.send({ cmd: 'kad_provide', key: ourCid })
  const provided = await o.wait('kad_provide_result', (e) => e.event === 'kad_provide_result' && e.key === ourCid, from)
  check(provided.ok === true, `ours announces itself as a provider (${provided.error})`)
  from = after(j)
  j.send({ cmd: 'kad_find_providers', key: ourCid })
  const jsFound = await j.wait('js kad_providers', (e) => e.event === 'kad_providers' && e.key === ourCid, from)
  check(jsFound.providers.includes(o.id), `js finds ours as provider (${JSON.stringify(jsFound.providers)})`)

  const jsCid = providerKey('content of js')
  from = after(j)
  j.send({ cmd: 'kad_provide', key: jsCid })
  const jsProvided = await j.wait('js kad_provide_result', (e) => e.event === 'kad_provide_result' && e.key === jsCid, from)
  check(jsProvided.ok === true, `js announces itself as a provider (${jsProvided.error})`)
  from = after(o)
  o.send({ cmd: 'kad_find_providers', key: jsCid })
  const ourFound = await o.wait('kad_providers', (e) => e.event === 'kad_providers' && e.key === jsCid, from)
  check(ourFound.providers.includes(j.id), `ours finds js as provider (${JSON.stringify(ourFound.providers)})`)

  check(await o.quit() === 0, 'ours exits cleanly')
  await j.quit()
}

async function network (size) {
  const quiet = { log: false }
  const peers = []
  for (let i = 0; i < size; i++) peers.push(i % 2 === 0 ? spawnOurs(`ours${i}`, quiet) : spawnJs(`js${i}`, quiet))
  await started(peers)
  // Each node knows the first node and the one before it.
  for (let i = 1; i < size; i++) {
    learn(peers[i], peers[0])
    if (i > 1) learn(peers[i], peers[i - 1])
  }
  for (let i = 1; i < size; i++) {
    await peers[i].wait('connected', (e) => e.event === 'connected')
  }
  // Records go out only once the network has formed: the first node, which every
  // node dialled, has added them all (a bootstrap answered after those commands
  // shows they are done). A record put while it still knew only some of them
  // went to the nearest peers of that partial view, which later lookups, made
  // with the whole view, need not ask.
  const hub = peers[0]
  await Promise.all(peers.slice(1).map((p) => hub.wait(`routable ${p.label}`,
    (e) => (e.event === 'kad_routable' || e.event === 'kad_unroutable') && e.peer === p.id)))
  const settled = after(hub)
  hub.send({ cmd: 'kad_bootstrap' })
  await hub.wait('hub bootstrap', (e) => e.event === 'kad_bootstrap_result', settled)
  const key = (i) => b64(`/qrbl3/grp-${i}`)
  const value = (i) => b64(`record of node ${i}`)
  const puts = peers.map((p, i) => {
    const from = after(p)
    p.send({ cmd: 'kad_put', key: key(i), value: value(i) })
    return p.wait(`put ${i}`, (e) => e.event === 'kad_put_result' && e.key === key(i), from)
  })
  const putResults = await Promise.all(puts)
  const stored = putResults.filter((r) => r.ok).length
  check(stored === size, `${stored}/${size} nodes put their record`)

  // Every node looks up every record, one node's lookups at a time in parallel.
  let found = 0
  const missed = []
  await Promise.all(peers.map(async (p) => {
    for (let i = 0; i < size; i++) {
      const from = after(p)
      p.send({ cmd: 'kad_get', key: key(i) })
      const r = await p.wait(`${p.label} get ${i}`, (e) => e.event === 'kad_get_result' && e.key === key(i), from)
      if (r.value === value(i)) found++
      else missed.push(`${p.label}:${i}(${r.error})`)
    }
  }))
  check(found === size * size, `${found}/${size * size} lookups found the record${missed.length ? ' missed: ' + missed.slice(0, 10).join(' ') : ''}`)
  await Promise.all(peers.map((p) => p.quit()))
}

try {
  await pair()
  await network(networkSize)
} catch (err) {
  check(false, err.message)
} finally {
  for (const p of all) p.child.kill('SIGKILL')
  rmSync(work, { recursive: true, force: true })
}
console.log(failures === 0 ? 'interop kad: all checks passed' : `interop kad: ${failures} check(s) failed`)
process.exit(failures === 0 ? 0 : 1)

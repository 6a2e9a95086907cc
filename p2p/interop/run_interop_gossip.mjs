// Interop test of gossipsub: three of our nodes (p2p_probe) and three js-libp2p
// gossipsub nodes (gossip_peer.mjs) on 127.0.0.1, all with the same pre-shared
// key, in a connected topology that is not complete:
//
//     O0 - J0 - O1 - J1 - O2 - J2 - O0,  J0 - J2,  O1 - O2
//
// Every node publishes 100 messages on each of two topics; every node must get
// each message of the others exactly once, from its real publisher. Then a peer
// that speaks no gossipsub of its own writes frames by hand to one of our nodes
// and one js node: a correctly signed message, which must reach all six once, and
// a message with a forged signature, which must reach nobody.
//
//   node run_interop_gossip.mjs --probe /path/to/p2p_probe
//
// Exit 0 on success, 1 on a failed check, 77 when node_modules is missing.
import { createHash, generateKeyPairSync, sign } from 'node:crypto'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { Peer } from './interop_peer.mjs'
import { option, skipUnlessInstalled } from './script_args.mjs'

const here = dirname(fileURLToPath(import.meta.url))
skipUnlessInstalled('@chainsafe', 'libp2p-gossipsub')
const probePath = option('--probe')
const PER_TOPIC = 100
const TOPICS = ['qrbl3/group/' + 'ab'.repeat(32), 'qrbl3/directory']

const work = mkdtempSync(join(tmpdir(), 'qb-interop-g-'))
const keyPath = join(work, 'g.key')
writeFileSync(keyPath, '/key/swarm/psk/1.0.0/\n/base16/\n' + '3c'.repeat(32))

let failures = 0
function check (ok, text) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`)
  if (!ok) failures++
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const hexId = (data) => createHash('sha256').update(data).digest('hex')

// ---- the RPC written by hand, apart from both implementations
function varint (n) {
  const out = []
  let v = BigInt(n)
  while (v >= 0x80n) {
    out.push(Number(v & 0x7fn) | 0x80)
    v >>= 7n
  }
  out.push(Number(v))
  return Buffer.from(out)
}
const field = (tag, bytes) => Buffer.concat([varint((tag << 3) | 2), varint(bytes.length), bytes])
function encodeMessage (m) {
  return Buffer.concat([field(1, m.from), field(2, m.data), field(3, m.seqno), field(4, Buffer.from(m.topic)),
    field(5, m.signature)])
}
function encodeRpc ({ subscriptions, messages }) {
  const subs = subscriptions.map((t) => field(1, Buffer.concat([Buffer.from([0x08, 0x01]), field(2, Buffer.from(t))])))
  return Buffer.concat([...subs, ...messages.map((m) => field(2, encodeMessage(m)))])
}
const frame = (body) => Buffer.concat([varint(body.length), body])

const BASE58 = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
function base58 (bytes) {
  let n = BigInt('0x' + Buffer.from(bytes).toString('hex'))
  let out = ''
  while (n > 0n) {
    out = BASE58[Number(n % 58n)] + out
    n /= 58n
  }
  for (const b of bytes) {
    if (b !== 0) break
    out = '1' + out
  }
  return out
}

// A publisher that exists only in these bytes: an Ed25519 key, its peer id
// (identity multihash of the protobuf key), and messages signed as pubsub signs.
function makePublisher () {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url')
  const from = Buffer.concat([Buffer.from([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]), raw])
  const signed = (topic, data, seqno, signedData = data) => {
    const m = { from, data: Buffer.from(data), seqno: Buffer.alloc(8), topic }
    m.seqno.writeBigUInt64BE(BigInt(seqno))
    const unsigned = Buffer.concat([field(1, m.from), field(2, Buffer.from(signedData)), field(3, m.seqno),
      field(4, Buffer.from(topic))])
    m.signature = sign(null, Buffer.concat([Buffer.from('libp2p-pubsub:'), unsigned]), privateKey)
    return m
  }
  return { id: base58(from), signed }
}

// ---- the nodes
const received = new Map() // label -> Map(message_id -> [event])
function track (peer, e) {
  if (e.event !== 'message') {
    if (e.event !== 'published') console.log(`[${peer.label}] ${JSON.stringify(e)}`)
    return
  }
  if (!received.has(peer.label)) received.set(peer.label, new Map())
  const got = received.get(peer.label)
  if (!got.has(e.message_id)) got.set(e.message_id, [])
  got.get(e.message_id).push(e)
  for (const w of peer.countWaiters ?? []) w()
}
const count = (peer) => received.get(peer.label)?.size ?? 0
function waitCount (peer, n, ms = 60000) {
  return new Promise((resolve, reject) => {
    const done = () => count(peer) >= n
    if (done()) return resolve()
    const timer = setTimeout(() => reject(new Error(`${peer.label}: ${count(peer)} of ${n} messages`)), ms)
    peer.countWaiters = [...(peer.countWaiters ?? []), () => {
      if (!done()) return
      clearTimeout(timer)
      resolve()
    }]
  })
}

// Every node's mesh of each topic (T0, T1), by label, and the RPCs our nodes
// dropped to full queues.
async function meshes () {
  const labels = new Map(nodes.map((n) => [n.id, n.label]))
  const out = []
  for (const n of nodes) {
    for (const [i, topic] of TOPICS.entries()) {
      const from = n.events.length
      n.send({ cmd: 'mesh', topic })
      const m = await n.wait(`${n.label} mesh`, (e) => e.event === 'mesh' && e.topic === topic, from).catch(() => null)
      const peers = m ? m.peers.map((p) => labels.get(p) ?? p).join(',') : '?'
      out.push(`${n.label}/T${i} [${peers}]${m?.dropped_rpcs ? ` ${m.dropped_rpcs} RPCs dropped` : ''}`)
    }
  }
  return out.join(' ')
}

const options = { log: false, onEvent: track, waitMs: 60000 }
const ours = [0, 1, 2].map((i) => new Peer(`O${i}`, probePath, ['--psk-file', keyPath], options))
const js = [0, 1, 2].map((i) => new Peer(`J${i}`, process.execPath,
  [join(here, 'gossip_peer.mjs'), '--psk-file', keyPath], options))
const nodes = [...ours, ...js]
const [O0, O1, O2] = ours
const [J0, J1, J2] = js
const edges = [[O0, J0], [J0, O1], [O1, J1], [J1, O2], [O2, J2], [J2, O0], [J0, J2], [O1, O2]]
let raw = null

try {
  await Promise.all(nodes.map((n) => n.start()))
  for (const n of nodes) for (const t of TOPICS) n.send({ cmd: 'subscribe', topic: t })
  // One link at a time, each side learning that the other is in both topics before
  // the next. Our nodes graft a newcomer into a mesh below its target (2) at once
  // and the js nodes take the GRAFT, so the meshes form the ring O0 J0 O1 J1 O2 J2
  // and every message reaches every node through them. Dialled all at once, the order in which subscriptions
  // arrived now and then split the meshes into {O0, J0, J2} and {O1, J1, O2},
  // joined only by links outside them, and O0's messages of a topic could miss the
  // other half for good (gossip goes to one random peer outside the mesh per
  // heartbeat).
  for (const [a, b] of edges) {
    a.send({ cmd: 'dial', addr: b.addr })
    for (const [x, y] of [[a, b], [b, a]]) {
      for (const t of TOPICS) {
        const sub = await x.wait(`${y.label} subscribed to ${t}`,
          (e) => e.event === 'subscribed' && e.peer === y.id && e.topic === t)
        check(Boolean(sub), `${x.label} sees ${y.label} subscribe to ${t}`)
      }
    }
  }
  await sleep(2500) // a couple of heartbeats for the meshes

  const publisherOf = new Map()
  for (const n of nodes) {
    for (const t of TOPICS) {
      for (let k = 0; k < PER_TOPIC; ++k) {
        const data = Buffer.from(`${n.label} ${t} ${k} ${'x'.repeat(k)}`)
        publisherOf.set(hexId(data), { peer: n, topic: t, data: data.toString('base64') })
        n.send({ cmd: 'publish', topic: t, data: data.toString('base64') })
      }
    }
  }
  const expected = (nodes.length - 1) * TOPICS.length * PER_TOPIC
  // Generous: on a loaded machine the js nodes verify a burst of 1200 messages slowly.
  const waited = await Promise.allSettled(nodes.map((n) => waitCount(n, expected, 120000)))
  const short = nodes.filter((n, i) => waited[i].status === 'rejected')
  if (short.length > 0) {
    // Whose messages are missing, on which topic, and the meshes tell a lost link
    // or a split mesh from a slow node. With this network's degree (D 2, Dlo 1) the
    // mesh can split into parts joined by links outside it; a publisher's messages
    // then cross only by gossip, to one random peer outside the mesh per heartbeat
    // for three heartbeats, and can miss every peer across the split.
    const lines = short.map((n) => {
      const got = received.get(n.label) ?? new Map()
      const missing = new Map()
      for (const [id, origin] of publisherOf) {
        if (origin.peer === n || got.has(id)) continue
        const key = `${origin.peer.label}/T${TOPICS.indexOf(origin.topic)}`
        missing.set(key, (missing.get(key) ?? 0) + 1)
      }
      return `${n.label}: ${count(n)} of ${expected}, missing by publisher/topic ${JSON.stringify(Object.fromEntries(missing))}`
    })
    throw new Error(`${lines.join('; ')}; meshes: ${await meshes()}`)
  }
  await sleep(3000) // room for duplicates to show up

  for (const n of nodes) {
    const published = n.events.filter((e) => e.event === 'published')
    const refused = n.events.filter((e) => e.event === 'error')
    check(published.length === TOPICS.length * PER_TOPIC && refused.length === 0,
      `${n.label} published all ${TOPICS.length * PER_TOPIC} (${refused.map((e) => e.text).join(', ') || 'no errors'})`)
    const got = received.get(n.label) ?? new Map()
    let twice = 0
    let wrong = 0
    let own = 0
    for (const [id, events] of got) {
      if (events.length !== 1) twice++
      const origin = publisherOf.get(id)
      const e = events[0]
      if (!origin) {
        wrong++
        continue
      }
      if (origin.peer === n) own++
      if (e.source !== origin.peer.id || e.topic !== origin.topic || e.data !== origin.data ||
          e.message_id !== hexId(Buffer.from(e.data, 'base64'))) wrong++
    }
    check(got.size === expected && twice === 0 && wrong === 0 && own === 0,
      `${n.label} got ${got.size} of ${expected} messages, ${twice} more than once, ${wrong} wrong, ${own} own`)
    const neighbours = new Set(edges.filter((e) => e.includes(n)).map((e) => (e[0] === n ? e[1] : e[0]).id))
    const strangers = [...got.values()].filter((evs) => !neighbours.has(evs[0].propagation_source)).length
    check(strangers === 0, `${n.label} got every message from a neighbour (${strangers} not)`)
  }

  // ---- hand-made frames from a peer outside the gossip
  raw = new Peer('X', process.execPath, [join(here, 'gossip_peer.mjs'), '--psk-file', keyPath, '--raw'],
    { waitMs: 60000 })
  await raw.start()
  const author = makePublisher()
  const topic = TOPICS[0]
  const genuine = author.signed(topic, 'injected genuine', 1)
  const forged = author.signed(topic, 'injected forged', 2, 'what was really signed')
  const bytes = frame(encodeRpc({ subscriptions: [topic], messages: [forged, genuine] })).toString('hex')
  for (const target of [O1, J1]) {
    raw.send({ cmd: 'dial', addr: target.addr })
    await raw.wait(`connected to ${target.label}`, (e) => e.event === 'connected' && e.peer === target.id)
    await sleep(500) // identify, so that the js node knows X's protocols
    raw.send({ cmd: 'raw_send', peer: target.id, protocol: '/qrbl3/meshsub/1.1.0', hex: bytes })
    await raw.wait(`frames sent to ${target.label}`, (e) => e.event === 'raw_sent' && e.peer === target.id)
  }
  const genuineId = hexId(genuine.data)
  const forgedId = hexId(forged.data)
  await Promise.all(nodes.map((n) => waitCount(n, expected + 1, 30000).catch(() => {})))
  await sleep(3000)
  for (const n of nodes) {
    const got = received.get(n.label) ?? new Map()
    const g = got.get(genuineId) ?? []
    check(g.length === 1 && g[0].source === author.id,
      `${n.label} got the injected genuine message ${g.length} time(s), source ${g[0]?.source}`)
    check(!got.has(forgedId), `${n.label} never delivered the forged message`)
  }
} catch (err) {
  check(false, err.message)
} finally {
  for (const n of ours) check(await n.quit() === 0, `${n.label} exits cleanly`)
  for (const n of [...js, ...(raw ? [raw] : [])]) await n.quit()
  rmSync(work, { recursive: true, force: true })
}
console.log(failures === 0 ? 'interop gossip: all checks passed' : `interop gossip: ${failures} check(s) failed`)
process.exit(failures === 0 ? 0 : 1)

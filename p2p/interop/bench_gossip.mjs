// The js side of the gossipsub benchmark (p2p/gossipsub/gossipsub_benchmark.cc
// runs it): js gossipsub nodes (gossip_peer.mjs), one process each, on 127.0.0.1
// in the topology given, all in one topic; messages of `size` bytes published
// round robin at `rate` per second; latency from the publisher's publish call to
// each delivery (both stamped with the wall clock). Prints one JSON line:
// {"deliveries":N,"expected":M,"median_ms":x,"p99_ms":y,"rss_per_node_bytes":z}.
//
//   node bench_gossip.mjs --nodes 20 --edges 0-1,1-2,... [--rate 100] [--seconds 20]
//        [--warmup 2] [--size 1024]
import { createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { Peer } from './interop_peer.mjs'
import { option } from './script_args.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const nodeCount = Number(option('--nodes', '20'))
const edges = option('--edges', '').split(',').filter(Boolean).map((e) => e.split('-').map(Number))
const rate = Number(option('--rate', '100'))
const seconds = Number(option('--seconds', '20'))
const warmup = Number(option('--warmup', '2'))
const size = Number(option('--size', '1024'))
const TOPIC = 'qrbl3/group/' + 'cd'.repeat(32)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const log = (text) => process.stderr.write(text + '\n')

const work = mkdtempSync(join(tmpdir(), 'qb-bench-g-'))
const keyPath = join(work, 'g.key')
writeFileSync(keyPath, '/key/swarm/psk/1.0.0/\n/base16/\n' + '42'.repeat(32))

const publishedAt = new Map() // message id -> { at, index }
const deliveries = [] // [message id, at]
function onEvent (peer, e) {
  if (e.event === 'message') deliveries.push([e.message_id, e.at_us])
  else if (e.event === 'published') publishedAt.set(e.message_id, e.at_us)
  else if (e.event === 'error') log(`[${peer.label}] ${e.text}`)
}
const nodes = []
for (let i = 0; i < nodeCount; ++i) {
  nodes.push(new Peer(`J${i}`, process.execPath, [join(here, 'gossip_peer.mjs'), '--psk-file', keyPath],
    { log: false, keep: false, onEvent, waitMs: 60000 }))
}
let result = null
try {
  for (const n of nodes) n.keep = true
  await Promise.all(nodes.map((n) => n.start()))
  for (const n of nodes) n.send({ cmd: 'subscribe', topic: TOPIC })
  const degree = new Array(nodeCount).fill(0)
  for (const [a, b] of edges) {
    nodes[a].send({ cmd: 'dial', addr: nodes[b].addr })
    ++degree[a]
    ++degree[b]
  }
  await Promise.all(nodes.map(async (n, i) => {
    let seen = 0
    await n.wait('neighbours subscribed', (e) => e.event === 'subscribed' && ++seen >= degree[i])
  }))
  for (const n of nodes) {
    n.keep = false
    n.events = []
  }
  await sleep(3000) // heartbeats for the meshes

  const total = Math.round((warmup + seconds) * rate)
  const measured = new Set()
  const start = performance.now()
  for (let i = 0; i < total; ++i) {
    const due = start + (i * 1000) / rate
    const wait = due - performance.now()
    if (wait > 0) await sleep(wait)
    const data = randomBytes(size)
    data.writeUInt32BE(i, 0)
    if (i >= warmup * rate) measured.add(data)
    nodes[i % nodeCount].send({ cmd: 'publish', topic: TOPIC, data: data.toString('base64') })
  }
  await sleep(5000) // stragglers that need gossip
  const ids = new Set()
  for (const d of measured) ids.add(createHash('sha256').update(d).digest('hex'))
  const latencies = []
  for (const [id, at] of deliveries) {
    if (!ids.has(id) || !publishedAt.has(id)) continue
    latencies.push((at - publishedAt.get(id)) / 1000)
  }
  latencies.sort((x, y) => x - y)
  const pick = (q) => latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))] : null
  let rss = 0
  await Promise.all(nodes.map(async (n) => {
    n.keep = true
    n.send({ cmd: 'stats' })
    const s = await n.wait('stats', (e) => e.event === 'stats')
    rss += s.rss_bytes
  }))
  result = {
    deliveries: latencies.length,
    expected: ids.size * (nodeCount - 1),
    median_ms: pick(0.5),
    p99_ms: pick(0.99),
    rss_per_node_bytes: Math.round(rss / nodeCount)
  }
} catch (err) {
  log(`bench_gossip: ${err.message}`)
} finally {
  await Promise.all(nodes.map((n) => n.quit()))
  rmSync(work, { recursive: true, force: true })
}
console.log(JSON.stringify(result))
process.exit(result ? 0 : 1)

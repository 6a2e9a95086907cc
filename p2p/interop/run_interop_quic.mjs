// Interop test over QUIC v1: our node (p2p_probe --quic) and a js-libp2p node with
// @chainsafe/libp2p-quic (peer.mjs --quic) on 127.0.0.1. Both also hold the TCP
// private-network key, which QUIC does not use. Dials both ways, identify both
// ways, ping both ways, a history-sync request-response each way checked byte for
// byte, an echoed stream each way, and a dial under another peer id refused as a
// wrong peer id.
//
//   node run_interop_quic.mjs --probe /path/to/p2p_probe
//
// Exit 0 on success, 1 on a failed check, 77 when node_modules is missing.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { Peer, SYNC, encodeRequest, encodeResponse } from './interop_peer.mjs'
import { option, skipUnlessInstalled } from './script_args.mjs'

const here = dirname(fileURLToPath(import.meta.url))
skipUnlessInstalled('@chainsafe', 'libp2p-quic')
const probePath = option('--probe')

const work = mkdtempSync(join(tmpdir(), 'qb-interop-q-'))
const keyPath = join(work, 'a.key')
writeFileSync(keyPath, '/key/swarm/psk/1.0.0/\n/base16/\n' + '5d'.repeat(32))

let failures = 0
function check (ok, text) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`)
  if (!ok) failures++
}

async function start (peer) {
  const id = await peer.wait('peer_id', (e) => e.event === 'peer_id')
  peer.id = id.peer
  peer.send({ cmd: 'listen', addr: '/ip4/127.0.0.1/udp/0/quic-v1' })
  const listening = await peer.wait('listening', (e) => e.event === 'listening' && e.addr.includes('/quic-v1'))
  peer.addr = listening.addr.includes('/p2p/') ? listening.addr : `${listening.addr}/p2p/${peer.id}`
  peer.port = listening.addr.split('/')[4]
}

const isQuic = (addr) => /^\/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1/.test(addr ?? '')

// `from` dials `to` over QUIC; both report the connection on a QUIC address.
async function connect (from, to) {
  const mark = from.events.length
  const markTo = to.events.length
  from.send({ cmd: 'dial', addr: to.addr })
  const out = await from.wait(`${from.label} connects`, (e) => (e.event === 'connected' && e.peer === to.id) ||
    (e.event === 'error' && e.text.startsWith('dial failed')), mark)
  if (out.event === 'error') throw new Error(`${from.label} -> ${to.label}: ${out.text}`)
  const back = await to.wait(`${to.label} sees it`, (e) => e.event === 'connected' && e.peer === from.id, markTo)
  check(isQuic(out.addr) && isQuic(back.addr), `${from.label} -> ${to.label} over QUIC: ${out.addr} / ${back.addr}`)
}

// Ours closes; both sides must have let go of the connection before a new dial,
// since js-libp2p answers a dial to a peer with the connection it still holds.
async function disconnect (o, j) {
  const mark = o.events.length
  const markJ = j.events.length
  o.send({ cmd: 'close', peer: j.id })
  await Promise.all([
    o.wait('ours closes', (e) => e.event === 'disconnected' && e.peer === j.id, mark),
    j.wait('js sees the close', (e) => e.event === 'disconnected' && e.peer === o.id, markJ)
  ])
}

async function echoBothWays (o, j) {
  const bytes = 4 * 1024 * 1024 + 17
  const mark = o.events.length
  o.send({ cmd: 'stream_send', peer: j.id, protocol: '/x/echo/1', bytes })
  const ours = await o.wait('ours echo', (e) => e.event === 'stream_result' || e.event === 'error', mark)
  check(ours.event === 'stream_result' && ours.sha256_match === true, `ours -> js stream of ${bytes} bytes: ${JSON.stringify(ours)}`)
  const mark2 = j.events.length
  j.send({ cmd: 'stream_send', peer: o.id, protocol: '/x/echo/1', bytes })
  const js = await j.wait('js echo', (e) => e.event === 'stream_result' || e.event === 'error', mark2)
  check(js.event === 'stream_result' && js.sha256_match === true, `js -> ours stream of ${bytes} bytes: ${JSON.stringify(js)}`)
}

async function identifyBothWays (o, j) {
  const seen = await j.wait('js identified ours', (e) => e.event === 'identified' && e.peer === o.id)
  check(/^quorbelle-desktop\/[0-9a-f]{10}$/.test(seen.agent_version ?? ''), `js sees our agent ${seen.agent_version}`)
  check(seen.protocol_version === '/qrbl3/1.0.0', `js sees our protocol version ${seen.protocol_version}`)
  check(seen.listen_addrs.some((a) => a.startsWith(`/ip4/127.0.0.1/udp/${o.port}/quic-v1`)),
    `js sees our QUIC listen address: ${JSON.stringify(seen.listen_addrs)}`)
  await o.wait('ours identified js', (e) => e.event === 'identified' && e.peer === j.id)
  const mark = o.events.length
  o.send({ cmd: 'identify', peer: j.id })
  const info = await o.wait('identify answer', (e) => e.event === 'identify' || e.event === 'error', mark)
  check(/^js-libp2p\//.test(info.agent_version ?? ''), `ours sees the js agent ${info.agent_version}`)
  check((info.listen_addrs ?? []).some((a) => a.startsWith(`/ip4/127.0.0.1/udp/${j.port}/quic-v1`)),
    `ours sees the js QUIC listen address: ${JSON.stringify(info.listen_addrs)}`)
  check(isQuic(info.observed_addr), `js tells ours where it sees us: ${info.observed_addr}`)
}

async function pingBothWays (o, j) {
  const mark = o.events.length
  o.send({ cmd: 'ping', peer: j.id })
  const pong = await o.wait('ping from ours', (e) => (e.event === 'ping' || e.event === 'ping_failure') && e.peer === j.id, mark)
  check(pong.event === 'ping' && pong.rtt_ms > 0 && pong.rtt_ms < 5000, `ours pings js: ${JSON.stringify(pong)}`)
  const mark2 = j.events.length
  j.send({ cmd: 'ping', peer: o.id })
  const pong2 = await j.wait('ping from js', (e) => (e.event === 'ping' || e.event === 'ping_failure') && e.peer === o.id, mark2)
  check(pong2.event === 'ping' && pong2.rtt_ms >= 0 && pong2.rtt_ms < 5000, `js pings ours: ${JSON.stringify(pong2)}`)
}

async function syncBothWays (o, j) {
  const answer = {
    name: 'QUIC-Gruppe', description: 'über UDP', messages_hex: '0102030405', likes_hex: 'aa',
    reports_hex: '', total_messages: 5, truncated: false
  }
  j.send({ cmd: 'raw_serve', protocol: SYNC, answer_hex: encodeResponse(answer).toString('hex') })
  await j.wait('js serves sync', (e) => e.event === 'serving' && e.protocol === SYNC)
  const ask = { group_id: 'g-quic', after_ts: 1700000123 }
  const mark = o.events.length
  o.send({ cmd: 'sync_request', peer: j.id, ...ask })
  const jsGot = await j.wait('js gets the sync request', (e) => e.event === 'raw_request' && e.protocol === SYNC)
  check(jsGot.hex === encodeRequest(ask).toString('hex'), `our sync request bytes over QUIC: ${jsGot.hex}`)
  const got = await o.wait('ours gets the answer', (e) => (e.event === 'sync_response' || e.event === 'sync_failure') && e.peer === j.id, mark)
  const { event: _e, peer: _p, ...fields } = got
  check(JSON.stringify(fields) === JSON.stringify(answer), `ours reads the js sync answer: ${JSON.stringify(got)}`)

  const ours = {
    name: 'ours', description: '', messages_hex: 'ff', likes_hex: '', reports_hex: '0b', total_messages: 1, truncated: true
  }
  o.send({ cmd: 'sync_answer', ...ours })
  const ask2 = { group_id: 'g2', after_ts: 7 }
  const mark2 = o.events.length
  j.send({ cmd: 'raw_request', peer: o.id, protocol: SYNC, hex: encodeRequest(ask2).toString('hex') })
  const oursGot = await o.wait('ours gets the request', (e) => e.event === 'sync_request' && e.peer === j.id, mark2)
  check(oursGot.group_id === ask2.group_id && oursGot.after_ts === ask2.after_ts, `ours reads the js request: ${JSON.stringify(oursGot)}`)
  const back = await j.wait('js gets the answer', (e) => (e.event === 'raw_response' || e.event === 'raw_failure') && e.protocol === SYNC)
  check(back.event === 'raw_response' && back.hex === encodeResponse(ours).toString('hex'), `our sync answer bytes: ${back.hex ?? back.text}`)
}

const all = []
try {
  const o = new Peer('ours', probePath, ['--psk-file', keyPath, '--quic'])
  const j = new Peer('js', process.execPath, [join(here, 'peer.mjs'), '--psk-file', keyPath, '--quic'])
  all.push(o, j)
  await Promise.all([start(o), start(j)])
  o.send({ cmd: 'echo_serve', protocol: '/x/echo/1' })
  j.send({ cmd: 'echo_serve', protocol: '/x/echo/1' })

  // A QUIC address under another peer's id: the TLS certificate names the real one.
  const stranger = j.id.slice(0, -4) + (j.id.endsWith('aaaa') ? 'bbbb' : 'aaaa')
  const mark = o.events.length
  o.send({ cmd: 'dial', addr: j.addr.replace(j.id, stranger) })
  const wrong = await o.wait('wrong peer id', (e) => e.event === 'error' && e.text.startsWith('dial failed'), mark)
  check(wrong.text.includes(`unexpected peer id ${j.id}`), `dial under another peer id: ${wrong.text}`)

  await connect(o, j)
  await identifyBothWays(o, j)
  await pingBothWays(o, j)
  await syncBothWays(o, j)
  await echoBothWays(o, j)
  await disconnect(o, j)

  await connect(j, o)
  await pingBothWays(o, j)
  await echoBothWays(o, j)
  check(await o.quit() === 0, 'ours exits cleanly')
  await j.quit()
} catch (err) {
  check(false, err.message)
} finally {
  for (const p of all) p.child.kill('SIGKILL')
  rmSync(work, { recursive: true, force: true })
}
console.log(failures === 0 ? 'interop quic: all checks passed' : `interop quic: ${failures} check(s) failed`)
process.exit(failures === 0 ? 0 : 1)

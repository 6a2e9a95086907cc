// Interop test of identify, ping and history sync: our node (p2p_probe) and a
// js-libp2p node (peer.mjs) on 127.0.0.1, with the same pre-shared key. Each
// side's identify info as the other reports it, a ping each way on
// /qrbl3/ping/1.0.0, and a history-sync exchange each way on /qrbl3/sync/1.0.0
// whose bytes this script writes and reads with its own encoder, and identify push
// each way after a protocol change.
//
//   node run_interop_behaviours.mjs --probe /path/to/p2p_probe
//
// Exit 0 on success, 1 on a failed check, 77 when node_modules is missing.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { Peer, SYNC, encodeRequest, encodeResponse } from './interop_peer.mjs'
import { option, skipUnlessInstalled } from './script_args.mjs'

const here = dirname(fileURLToPath(import.meta.url))
skipUnlessInstalled('@libp2p', 'identify')
const probePath = option('--probe')

const work = mkdtempSync(join(tmpdir(), 'qb-interop-b-'))
const keyPath = join(work, 'a.key')
writeFileSync(keyPath, '/key/swarm/psk/1.0.0/\n/base16/\n' + '7e'.repeat(32))

let failures = 0
function check (ok, text) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`)
  if (!ok) failures++
}

async function start (peer) {
  const id = await peer.wait('peer_id', (e) => e.event === 'peer_id')
  peer.id = id.peer
  peer.send({ cmd: 'listen', addr: '/ip4/127.0.0.1/tcp/0' })
  const listening = await peer.wait('listening', (e) => e.event === 'listening')
  peer.addr = listening.addr.includes('/p2p/') ? listening.addr : `${listening.addr}/p2p/${peer.id}`
  peer.port = listening.addr.split('/')[4]
}

async function behaviours (o, j) {
  await Promise.all([start(o), start(j)])
  o.send({ cmd: 'dial', addr: j.addr })
  await o.wait('connected', (e) => e.event === 'connected' && e.peer === j.id)

  // Ours as js sees it.
  const seen = await j.wait('js identified ours', (e) => e.event === 'identified' && e.peer === o.id)
  check(/^quorbelle-desktop\/[0-9a-f]{10}$/.test(seen.agent_version ?? ''), `js sees our agent ${seen.agent_version}`)
  check(seen.protocol_version === '/qrbl3/1.0.0', `js sees our protocol version ${seen.protocol_version}`)
  for (const p of ['/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0', '/qrbl3/ping/1.0.0']) {
    check(seen.protocols.includes(p), `js sees that we serve ${p}`)
  }
  check(seen.listen_addrs.some((a) => a.startsWith(`/ip4/127.0.0.1/tcp/${o.port}`)),
    `js sees our listen address on port ${o.port}: ${JSON.stringify(seen.listen_addrs)}`)

  // Js as ours reports it.
  await o.wait('ours identified js', (e) => e.event === 'identified' && e.peer === j.id)
  const mark = o.events.length
  o.send({ cmd: 'identify', peer: j.id })
  const info = await o.wait('identify answer', (e) => e.event === 'identify' || e.event === 'error', mark)
  check(info.event === 'identify', `ours answers identify (${info.event})`)
  check(/^js-libp2p\//.test(info.agent_version ?? ''), `ours sees the js agent ${info.agent_version}`)
  check(info.protocol_version === 'ipfs/0.1.0', `ours sees the js protocol version ${info.protocol_version}`)
  for (const p of ['/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0', '/qrbl3/ping/1.0.0']) {
    check((info.protocols ?? []).includes(p), `ours sees that js serves ${p}`)
  }
  check((info.listen_addrs ?? []).some((a) => a.startsWith(`/ip4/127.0.0.1/tcp/${j.port}`)),
    `ours sees the js listen address on port ${j.port}: ${JSON.stringify(info.listen_addrs)}`)
  const jsSide = j.events.find((e) => e.event === 'connected' && e.peer === o.id)
  const ourPort = jsSide.addr.split('/')[4]
  check(typeof info.observed_addr === 'string' && info.observed_addr.startsWith(`/ip4/127.0.0.1/tcp/${ourPort}`),
    `js tells ours where it sees us (port ${ourPort}): ${info.observed_addr}`)

  // Identify on a peer id we never met is an error, not made-up info.
  const stranger = j.id.slice(0, -4) + (j.id.endsWith('aaaa') ? 'bbbb' : 'aaaa')
  const mark2 = o.events.length
  o.send({ cmd: 'identify', peer: stranger })
  const none = await o.wait('identify of a stranger', (e) => e.event === 'identify' || e.event === 'error', mark2)
  check(none.event === 'error', `identify of an unknown peer is an error (${none.text ?? none.event})`)

  // Ping ours -> js on the custom id.
  const mark3 = o.events.length
  o.send({ cmd: 'ping', peer: j.id })
  const pong = await o.wait('ping from ours', (e) => (e.event === 'ping' || e.event === 'ping_failure') && e.peer === j.id, mark3)
  check(pong.event === 'ping' && typeof pong.rtt_ms === 'number' && pong.rtt_ms > 0 && pong.rtt_ms < 5000,
    `ours pings js: ${JSON.stringify(pong)}`)

  // Ping js -> ours.
  const mark4 = j.events.length
  j.send({ cmd: 'ping', peer: o.id })
  const pong2 = await j.wait('ping from js', (e) => (e.event === 'ping' || e.event === 'ping_failure') && e.peer === o.id, mark4)
  check(pong2.event === 'ping' && typeof pong2.rtt_ms === 'number' && pong2.rtt_ms >= 0 && pong2.rtt_ms < 5000,
    `js pings ours: ${JSON.stringify(pong2)}`)

  // History sync, ours asks js.
  const answer = {
    name: 'Gruppe Ärger', description: 'line one\nline two', messages_hex: '0a0b0c0d0e0f10', likes_hex: '',
    reports_hex: 'ff00ff', total_messages: 4294967301, truncated: true
  }
  j.send({ cmd: 'raw_serve', protocol: SYNC, answer_hex: encodeResponse(answer).toString('hex') })
  await j.wait('js serves sync', (e) => e.event === 'serving' && e.protocol === SYNC)
  const ask = { group_id: 'group-é-7', after_ts: 1700000000 + 2 ** 32 }
  const mark5 = o.events.length
  o.send({ cmd: 'sync_request', peer: j.id, ...ask })
  const jsGot = await j.wait('js gets the sync request', (e) => e.event === 'raw_request' && e.protocol === SYNC)
  check(jsGot.hex === encodeRequest(ask).toString('hex'), `our sync request bytes: ${jsGot.hex}`)
  const got = await o.wait('ours gets the sync answer',
    (e) => (e.event === 'sync_response' || e.event === 'sync_failure') && e.peer === j.id, mark5)
  const { event: _e, peer: _p, ...fields } = got
  check(JSON.stringify(fields) === JSON.stringify(answer), `ours reads the js sync answer: ${JSON.stringify(got)}`)

  // History sync, js asks ours.
  const ours = {
    name: 'our group', description: '', messages_hex: '01020304', likes_hex: 'aabb', reports_hex: '',
    total_messages: 2, truncated: false
  }
  o.send({ cmd: 'sync_answer', ...ours })
  const ask2 = { group_id: 'g2', after_ts: 0 }
  const mark6 = o.events.length
  j.send({ cmd: 'raw_request', peer: o.id, protocol: SYNC, hex: encodeRequest(ask2).toString('hex') })
  const oursGot = await o.wait('ours gets the sync request', (e) => e.event === 'sync_request' && e.peer === j.id, mark6)
  check(oursGot.group_id === ask2.group_id && oursGot.after_ts === ask2.after_ts,
    `ours reads the js sync request: ${JSON.stringify(oursGot)}`)
  const back = await j.wait('js gets the sync answer',
    (e) => (e.event === 'raw_response' || e.event === 'raw_failure') && e.protocol === SYNC)
  check(back.event === 'raw_response' && back.hex === encodeResponse(ours).toString('hex'),
    `our sync answer bytes: ${back.hex ?? back.text}`)
  const sent = await o.wait('ours reports the answer sent', (e) => e.event === 'sync_response_sent' && e.peer === j.id, mark6)
  check(Boolean(sent), 'ours reports ResponseSent')

  // Identify push after a protocol change, ours -> js.
  const mark7 = j.events.length
  o.send({ cmd: 'echo_serve', protocol: '/x/pushed/1' })
  o.send({ cmd: 'identify_push', peer: j.id })
  const pushed = await j.wait('js gets our push',
    (e) => e.event === 'identified' && e.peer === o.id && e.protocols.includes('/x/pushed/1'), mark7)
  check(pushed.agent_version === seen.agent_version, `js learns our new protocol from the push: ${JSON.stringify(pushed.protocols)}`)

  // And js -> ours: js pushes by itself when it starts serving a new protocol.
  const mark8 = o.events.length
  j.send({ cmd: 'raw_serve', protocol: '/x/jsnew/1' })
  const jsPush = await o.wait('ours gets the js push', (e) => e.event === 'identified' && e.peer === j.id && e.pushed, mark8)
  check(Boolean(jsPush), 'ours reports the js push')
  const mark9 = o.events.length
  o.send({ cmd: 'identify', peer: j.id })
  const after = await o.wait('identify after push', (e) => e.event === 'identify' || e.event === 'error', mark9)
  check((after.protocols ?? []).includes('/x/jsnew/1'), `ours sees the pushed js protocol: ${JSON.stringify(after.protocols)}`)
}

// A js peer without the ping service: our ping reports Unsupported. Ours has no
// history-sync answer set: the js request ends without an answer and ours reports
// ResponseOmission.
async function unsupported (o, j) {
  await Promise.all([start(o), start(j)])
  o.send({ cmd: 'dial', addr: j.addr })
  await o.wait('connected', (e) => e.event === 'connected' && e.peer === j.id)
  const mark = o.events.length
  o.send({ cmd: 'ping', peer: j.id })
  const r = await o.wait('ping answer', (e) => (e.event === 'ping' || e.event === 'ping_failure') && e.peer === j.id, mark)
  check(r.event === 'ping_failure' && r.failure === 'Unsupported', `ping to a peer without ping: ${JSON.stringify(r)}`)

  const mark2 = o.events.length
  j.send({ cmd: 'raw_request', peer: o.id, protocol: SYNC, hex: encodeRequest({ group_id: 'g', after_ts: 1 }).toString('hex') })
  const asked = await o.wait('ours gets the sync request', (e) => e.event === 'sync_request' && e.peer === j.id, mark2)
  check(asked.group_id === 'g' && asked.after_ts === 1, `ours reads the request: ${JSON.stringify(asked)}`)
  const omitted = await o.wait('ours reports the omission',
    (e) => (e.event === 'sync_inbound_failure' || e.event === 'sync_response_sent') && e.peer === j.id, mark2)
  check(omitted.event === 'sync_inbound_failure' && omitted.failure === 'ResponseOmission',
    `unanswered request: ${JSON.stringify(omitted)}`)
  const back = await j.wait('js sees the end', (e) => (e.event === 'raw_response' || e.event === 'raw_failure') && e.protocol === SYNC)
  check(back.event === 'raw_failure' || back.hex === '', `js gets no answer bytes: ${JSON.stringify(back)}`)
}

// The application's node (p2p_probe --full-node): js sees every protocol id the
// application announces, and the two still identify, ping and sync both ways; a
// record the node's Kademlia member puts is got by js.
const APP_PROTOCOLS = [
  '/qrbl3/meshsub/1.1.0', '/qrbl3/meshsub/1.0.0', '/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0',
  '/qrbl3/circuit/relay/0.2.0/stop', '/qrbl3/dcutr/1.0.0', '/qrbl3/autonat/1.0.0',
  '/qrbl3/ping/1.0.0', '/qrbl3/media/1.0.0', '/qrbl3/media/2.0.0', '/qrbl3/sync/1.0.0',
  '/qrbl3/thumbs/1.0.0', '/qrbl3/repl-query/1.0.0', '/qrbl3/dir-sync/1.0.0',
  '/qrbl3/pin-request/1.0.0', '/qrbl3/lethe-query/1.0.0', '/qrbl3/lethe-query/1.1.0', '/qrbl3/kad/1.0.0'
]

async function fullNode (o, j) {
  await Promise.all([start(o), start(j)])
  j.send({ cmd: 'dial', addr: o.addr })
  await o.wait('connected', (e) => e.event === 'connected' && e.peer === j.id)
  const seen = await j.wait('js identified the full node', (e) => e.event === 'identified' && e.peer === o.id)
  check(/^quorbelle-desktop\/[0-9a-f]{10}$/.test(seen.agent_version ?? ''), `js sees the node's agent ${seen.agent_version}`)
  check(seen.protocol_version === '/qrbl3/1.0.0', `js sees the node's protocol version ${seen.protocol_version}`)
  const missing = APP_PROTOCOLS.filter((p) => !seen.protocols.includes(p))
  check(missing.length === 0, `js sees every application protocol (missing: ${JSON.stringify(missing)})`)
  check(!seen.protocols.includes('/qrbl3/nerve-sync/1.0.0'), 'nerve sync is not announced while it is off')
  check(!seen.protocols.includes('/qrbl3/circuit/relay/0.2.0/hop'), 'no relay hop without the relay server')

  const mark = o.events.length
  o.send({ cmd: 'ping', peer: j.id })
  const r = await o.wait('full node pings js', (e) => (e.event === 'ping' || e.event === 'ping_failure') && e.peer === j.id, mark)
  check(r.event === 'ping', `the full node pings js on /qrbl3/ping/1.0.0: ${JSON.stringify(r)}`)

  const mark2 = o.events.length
  const answer = { name: 'n', description: 'd', messages_hex: '0102', likes_hex: '', reports_hex: '', total_messages: 1, truncated: false }
  o.send({ cmd: 'sync_answer', ...answer })
  j.send({ cmd: 'raw_request', peer: o.id, protocol: SYNC, hex: encodeRequest({ group_id: 'g', after_ts: 2 }).toString('hex') })
  const asked = await o.wait('the full node gets the sync request', (e) => e.event === 'sync_request' && e.peer === j.id, mark2)
  check(asked.after_ts === 2, `the full node reads the request: ${JSON.stringify(asked)}`)
  const back = await j.wait('js gets the answer', (e) => (e.event === 'raw_response' || e.event === 'raw_failure') && e.protocol === SYNC)
  check(back.event === 'raw_response' && back.hex === encodeResponse(answer).toString('hex'),
    `js reads the node's answer: ${JSON.stringify(back)}`)

  const key = Buffer.from('/qrbl3/grp-full-node').toString('base64')
  const value = Buffer.from('group of the full node').toString('base64')
  const mark3 = o.events.length
  o.send({ cmd: 'kad_add_address', peer: j.id, addr: j.addr })
  o.send({ cmd: 'kad_put', key, value })
  const put = await o.wait('the full node puts a record', (e) => e.event === 'kad_put_result' && e.key === key, mark3)
  check(put.ok === true, `the full node's Kademlia member puts a record (${put.error})`)
  j.send({ cmd: 'kad_get', key })
  const got = await j.wait('js gets the record', (e) => e.event === 'kad_get_result' && e.key === key)
  check(got.value === value, `js gets the full node's record (${got.error})`)
}

const all = []
try {
  {
    const o = new Peer('ours', probePath, ['--psk-file', keyPath])
    const j = new Peer('js', process.execPath, [join(here, 'peer.mjs'), '--psk-file', keyPath])
    all.push(o, j)
    await behaviours(o, j)
    check(await o.quit() === 0, 'ours exits cleanly'); await j.quit()
  }
  {
    const o = new Peer('ours', probePath, ['--psk-file', keyPath])
    const j = new Peer('js-noping', process.execPath, [join(here, 'peer.mjs'), '--psk-file', keyPath, '--no-ping'])
    all.push(o, j)
    await unsupported(o, j)
    check(await o.quit() === 0, 'ours exits cleanly'); await j.quit()
  }
  {
    const o = new Peer('ours-full', probePath, ['--psk-file', keyPath, '--full-node'])
    const j = new Peer('js-full', process.execPath, [join(here, 'peer.mjs'), '--psk-file', keyPath, '--kad'])
    all.push(o, j)
    await fullNode(o, j)
    check(await o.quit() === 0, 'the full node exits cleanly'); await j.quit()
  }
} catch (err) {
  check(false, err.message)
} finally {
  for (const p of all) p.child.kill('SIGKILL')
  rmSync(work, { recursive: true, force: true })
}
console.log(failures === 0 ? 'interop behaviours: all checks passed' : `interop behaviours: ${failures} check(s) failed`)
process.exit(failures === 0 ? 0 : 1)

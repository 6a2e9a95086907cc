// js-libp2p gossipsub test peer: the gossip commands and events of p2p_probe on
// stdin/stdout, over TCP + pnet + Noise + yamux, with this network's gossipsub
// settings. Only 127.0.0.1 is ever used.
//
//   node gossip_peer.mjs [--psk-file PATH] [--key-seed HEX] [--raw]
//
// --raw: no gossipsub at all; the peer only accepts gossipsub streams (and reads
// them to the end) and writes hand-made frames with raw_send. Tests use it to put
// bytes on the wire that no honest node would send.
//
// Commands: listen, dial, subscribe {topic}, unsubscribe {topic}, publish {topic,
// data (Base64)}, mesh {topic}, stats, raw_send {peer, protocol, hex}, quit.
// Events: peer_id, listening, connected, disconnected, subscribed, unsubscribed,
// message, published, mesh, stats, raw_sent, error. Message and published events
// carry "at_us", the wall-clock time in microseconds, for latency measurements.
import { createHash } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { createInterface } from 'node:readline'

import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair, generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { peerIdFromString } from '@libp2p/peer-id'
import { preSharedKey } from '@libp2p/pnet'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

export const PROTOCOLS = ['/qrbl3/meshsub/1.1.0', '/qrbl3/meshsub/1.0.0']

function emit (event) {
  process.stdout.write(JSON.stringify(event) + '\n')
}
const nowMicros = () => Math.round((performance.timeOrigin + performance.now()) * 1000)

const args = process.argv.slice(2)
function option (name) {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : undefined
}
const raw = args.includes('--raw')
const pskFile = option('--psk-file')
const seedHex = option('--key-seed')
const privateKey = seedHex
  ? await generateKeyPairFromSeed('Ed25519', Buffer.from(seedHex, 'hex'))
  : await generateKeyPair('Ed25519')

// The message id of this network: the lower-case hex SHA-256 of the data, carried
// as its 64 ASCII bytes.
const hexId = (data) => createHash('sha256').update(data).digest('hex')
const encoder = new TextEncoder()
const decoder = new TextDecoder()

function ourGossipsub () {
  const init = {
    fallbackToFloodsub: false,
    floodPublish: true,
    doPX: false,
    emitSelf: false,
    globalSignaturePolicy: 'StrictSign',
    msgIdFn: (msg) => encoder.encode(hexId(msg.data)),
    msgIdToStrFn: (id) => decoder.decode(id),
    D: 2,
    Dlo: 1,
    Dhi: 4,
    Dscore: 1,
    Dout: 0,
    Dlazy: 1,
    gossipFactor: 0.25,
    heartbeatInterval: 1000,
    fanoutTTL: 60000,
    mcacheLength: 5,
    mcacheGossip: 3,
    seenTTL: 60000,
    pruneBackoff: 60000,
    unsubcribeBackoff: 10000,
    graftFloodThreshold: 10000,
    opportunisticGraftTicks: 60,
    opportunisticGraftPeers: 2,
    gossipsubIWantFollowupMs: 3000,
    prunePeers: 0,
    directConnectTicks: 300,
    maxInboundDataLength: 1048576,
    // Every node of a test shares 127.0.0.1; this network keeps no scores.
    scoreParams: { IPColocationFactorWeight: 0, behaviourPenaltyWeight: 0 }
  }
  return (components) => {
    const g = gossipsub(init)(components)
    g.multicodecs = PROTOCOLS
    return g
  }
}

const node = await createLibp2p({
  privateKey,
  addresses: { listen: [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  ...(pskFile ? { connectionProtector: preSharedKey({ psk: readFileSync(pskFile) }) } : {}),
  // Test runs share a loaded machine, where these processes stall for seconds:
  // handshakes get time, and slow pings do not close connections.
  connectionManager: { maxConnections: 1000, dialTimeout: 30000, inboundUpgradeTimeout: 30000 },
  connectionMonitor: { enabled: false },
  // gossipsub needs identify to learn which peers speak it.
  services: raw ? { identify: identify() } : { identify: identify(), pubsub: ourGossipsub() }
})

node.addEventListener('connection:open', (evt) => {
  emit({ event: 'connected', peer: evt.detail.remotePeer.toString(), addr: evt.detail.remoteAddr.toString() })
})
node.addEventListener('connection:close', (evt) => {
  emit({ event: 'disconnected', peer: evt.detail.remotePeer.toString(), cause: 'closed' })
})

const pubsub = node.services.pubsub
if (pubsub) {
  pubsub.addEventListener('gossipsub:message', (evt) => {
    const { propagationSource, msgId, msg } = evt.detail
    const at = nowMicros()
    emit({
      event: 'message',
      topic: msg.topic,
      source: msg.from?.toString() ?? null,
      propagation_source: propagationSource.toString(),
      data: Buffer.from(msg.data).toString('base64'),
      message_id: msgId,
      at_us: at
    })
  })
  pubsub.addEventListener('subscription-change', (evt) => {
    for (const s of evt.detail.subscriptions) {
      emit({ event: s.subscribe ? 'subscribed' : 'unsubscribed', peer: evt.detail.peerId.toString(), topic: s.topic })
    }
  })
}
await node.start()
if (raw) {
  // Accept gossipsub streams so that peers keep us, and read them to the end.
  for (const protocol of PROTOCOLS) {
    await node.handle(protocol, async ({ stream }) => {
      try {
        for await (const _ of stream.source) { /* drained */ }
      } catch {}
    })
  }
}
emit({ event: 'peer_id', peer: node.peerId.toString() })

async function rawSend (peer, protocol, hex) {
  try {
    const stream = await node.dialProtocol(peerIdFromString(peer), protocol)
    // Kept open: a closing stream could be read as the end of the peer.
    stream.sink((async function * () {
      yield Buffer.from(hex, 'hex')
      await new Promise(() => {})
    })()).catch(() => {})
    emit({ event: 'raw_sent', peer, protocol })
  } catch (err) {
    emit({ event: 'error', text: `raw_send: ${err.message}` })
  }
}

const input = createInterface({ input: process.stdin })
for await (const line of input) {
  let cmd
  try {
    cmd = JSON.parse(line)
  } catch {
    emit({ event: 'error', text: `bad command: ${line}` })
    continue
  }
  try {
    if (cmd.cmd === 'quit') break
    if (cmd.cmd === 'listen') {
      await node.components.transportManager.listen([multiaddr(cmd.addr)])
      for (const addr of node.getMultiaddrs()) emit({ event: 'listening', addr: addr.toString() })
    } else if (cmd.cmd === 'dial') {
      node.dial(multiaddr(cmd.addr)).catch((err) => emit({ event: 'error', text: `dial failed: ${err.message}` }))
    } else if (cmd.cmd === 'subscribe') {
      pubsub.subscribe(cmd.topic)
    } else if (cmd.cmd === 'unsubscribe') {
      pubsub.unsubscribe(cmd.topic)
    } else if (cmd.cmd === 'publish') {
      const data = Buffer.from(cmd.data, 'base64')
      const at = nowMicros()
      pubsub.publish(cmd.topic, data)
        .then(() => emit({ event: 'published', topic: cmd.topic, message_id: hexId(data), at_us: at }))
        .catch((err) => emit({ event: 'error', text: err.message }))
    } else if (cmd.cmd === 'mesh') {
      emit({ event: 'mesh', topic: cmd.topic, peers: pubsub.getMeshPeers(cmd.topic).map(String) })
    } else if (cmd.cmd === 'stats') {
      emit({ event: 'stats', rss_bytes: process.memoryUsage().rss })
    } else if (cmd.cmd === 'raw_send') {
      rawSend(cmd.peer, cmd.protocol, cmd.hex)
    } else {
      emit({ event: 'error', text: `unknown command: ${cmd.cmd}` })
    }
  } catch (err) {
    emit({ event: 'error', text: `${cmd.cmd}: ${err.message}` })
  }
}
await node.stop()
process.exit(0)

// js-libp2p test peer for the interop tests: speaks the same JSON-lines protocol
// as p2p_probe (commands on stdin, events on stdout), over TCP + pnet + Noise +
// yamux, and with --quic also over QUIC v1. Only 127.0.0.1 is ever used.
import { createHash, randomBytes } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { createInterface } from 'node:readline'

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify, identifyPush } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPair, generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromString } from '@libp2p/peer-id'
import { preSharedKey } from '@libp2p/pnet'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

function emit (event) {
  process.stdout.write(JSON.stringify(event) + '\n')
}

const args = process.argv.slice(2)
function option (name) {
  const i = args.indexOf(name)
  return i >= 0 ? args[i + 1] : undefined
}

const pskFile = option('--psk-file')
const seedHex = option('--key-seed')
const privateKey = seedHex
  ? await generateKeyPairFromSeed('Ed25519', Buffer.from(seedHex, 'hex'))
  : await generateKeyPair('Ed25519')

// The QUIC module (a native binary) is loaded only when asked for.
const quicTransport = args.includes('--quic') ? [(await import('@chainsafe/libp2p-quic')).quic()] : []

// So is Kademlia: a peer without --kad neither loads nor runs it. On 127.0.0.1
// private addresses must be kept, and keys of the /qrbl3/ namespace need a
// validator and a selector.
const kadModule = args.includes('--kad') ? await import('@libp2p/kad-dht') : null
const kadService = kadModule
  ? {
      dht: kadModule.kadDHT({
        protocol: '/qrbl3/kad/1.0.0',
        clientMode: false,
        peerInfoMapper: kadModule.passthroughMapper,
        validators: { qrbl3: async () => {} },
        selectors: { qrbl3: () => 0 }
      })
    }
  : {}

const node = await createLibp2p({
  privateKey,
  addresses: { listen: [] },
  transports: [tcp(), ...quicTransport],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  ...(pskFile ? { connectionProtector: preSharedKey({ psk: readFileSync(pskFile) }) } : {}),
  connectionManager: { maxConnections: 1000 },
  // Its pings would close a connection that a loaded test machine keeps busy
  // for seconds (the 256 MiB stream); the tests' own pings are not affected.
  connectionMonitor: { enabled: false },
  services: {
    identify: identify(),
    identifyPush: identifyPush(),
    ...(args.includes('--no-ping') ? {} : { ping: ping({ protocolPrefix: 'qrbl3' }) }),
    ...kadService
  }
})

// What js learnt about a peer from its identify message.
node.addEventListener('peer:identify', (evt) => {
  const r = evt.detail
  emit({
    event: 'identified',
    peer: r.peerId.toString(),
    protocol_version: r.protocolVersion ?? null,
    agent_version: r.agentVersion ?? null,
    listen_addrs: r.listenAddrs.map((a) => a.toString()),
    protocols: [...r.protocols],
    observed_addr: r.observedAddr ? r.observedAddr.toString() : null
  })
})

node.addEventListener('connection:open', (evt) => {
  const c = evt.detail
  emit({ event: 'connected', peer: c.remotePeer.toString(), addr: c.remoteAddr.toString() })
})
node.addEventListener('connection:close', (evt) => {
  const c = evt.detail
  emit({ event: 'disconnected', peer: c.remotePeer.toString(), cause: 'closed' })
})
await node.start()
emit({ event: 'peer_id', peer: node.peerId.toString() })

async function echo ({ stream }) {
  try {
    await stream.sink(stream.source)
  } catch (err) {
    emit({ event: 'error', text: `echo: ${err.message}` })
  }
}

async function streamSend (peer, protocol, bytes) {
  const started = Date.now()
  try {
    const stream = await node.dialProtocol(peerIdFromString(peer), protocol)
    const sent = createHash('sha256')
    const echoed = createHash('sha256')
    let echoedBytes = 0
    const chunk = 256 * 1024
    const source = async function * () {
      let left = bytes
      while (left > 0) {
        const piece = randomBytes(Math.min(left, chunk))
        sent.update(piece)
        left -= piece.length
        yield piece
      }
    }
    const reading = (async () => {
      for await (const piece of stream.source) {
        const view = piece.subarray()
        echoed.update(view)
        echoedBytes += view.length
      }
    })()
    await stream.sink(source())
    await reading
    emit({
      event: 'stream_result',
      peer,
      protocol,
      bytes_sent: bytes,
      bytes_echoed: echoedBytes,
      sha256_match: echoedBytes === bytes && sent.digest('hex') === echoed.digest('hex'),
      millis: Date.now() - started
    })
  } catch (err) {
    emit({ event: 'error', text: `stream_send: ${err.message}` })
  }
}

// Reads a whole stream source into one Buffer.
async function readAll (source) {
  const parts = []
  for await (const piece of source) parts.push(Buffer.from(piece.subarray()))
  return Buffer.concat(parts)
}

// Serves `protocol` with raw bytes: reads the request to its end, reports it, and
// answers with `answerHex` (nothing, and a reset, when null).
async function rawServe (protocol, answerHex) {
  await node.handle(protocol, async ({ stream, connection }) => {
    try {
      const request = await readAll(stream.source)
      emit({ event: 'raw_request', peer: connection.remotePeer.toString(), protocol, hex: request.toString('hex') })
      if (answerHex === null) {
        stream.abort(new Error('no answer'))
        return
      }
      await stream.sink([Buffer.from(answerHex, 'hex')])
    } catch (err) {
      emit({ event: 'error', text: `raw_serve: ${err.message}` })
    }
  }, { maxInboundStreams: 1000, maxOutboundStreams: 1000 })
}

// One raw exchange: sends the request bytes, closes for writing, reads the answer.
async function rawRequest (peer, protocol, hex) {
  try {
    const stream = await node.dialProtocol(peerIdFromString(peer), protocol)
    const reading = readAll(stream.source)
    await stream.sink([Buffer.from(hex, 'hex')])
    const answer = await reading
    emit({ event: 'raw_response', peer, protocol, hex: answer.toString('hex') })
  } catch (err) {
    emit({ event: 'raw_failure', peer, protocol, text: `${err.name}: ${err.message}` })
  }
}

// Kademlia commands, keys and values in Base64 as p2p_probe takes them. A
// provider key is read as a CID: it must be a sha2-256 multihash.
const b64 = (bytes) => Buffer.from(bytes).toString('base64')
async function providerCid (key) {
  const { CID } = await import('multiformats/cid')
  const Digest = await import('multiformats/hashes/digest')
  return CID.createV1(0x55, Digest.decode(Buffer.from(key, 'base64')))
}
async function kadCommand (cmd) {
  const dht = node.services.dht
  if (dht == null) {
    emit({ event: 'error', text: `${cmd.cmd}: started without --kad` })
    return
  }
  const key = cmd.key == null ? null : Buffer.from(cmd.key, 'base64')
  if (cmd.cmd === 'kad_add_address') {
    const peer = peerIdFromString(cmd.peer)
    await node.peerStore.merge(peer, { multiaddrs: [multiaddr(cmd.addr)] })
    await dht.routingTable.add(peer)
  } else if (cmd.cmd === 'kad_put') {
    try {
      for await (const e of dht.put(key, Buffer.from(cmd.value, 'base64'))) void e
      emit({ event: 'kad_put_result', key: cmd.key, ok: true, error: null })
    } catch (err) {
      emit({ event: 'kad_put_result', key: cmd.key, ok: false, error: `${err.name}: ${err.message}` })
    }
  } else if (cmd.cmd === 'kad_get') {
    try {
      for await (const e of dht.get(key)) {
        if (e.name === 'VALUE') {
          emit({ event: 'kad_get_result', key: cmd.key, value: b64(e.value), publisher: null, error: null })
          return
        }
      }
      emit({ event: 'kad_get_result', key: cmd.key, value: null, publisher: null, error: 'not found' })
    } catch (err) {
      emit({ event: 'kad_get_result', key: cmd.key, value: null, publisher: null, error: `${err.name}: ${err.message}` })
    }
  } else if (cmd.cmd === 'kad_provide') {
    try {
      for await (const e of dht.provide(await providerCid(cmd.key))) void e
      emit({ event: 'kad_provide_result', key: cmd.key, ok: true, error: null })
    } catch (err) {
      emit({ event: 'kad_provide_result', key: cmd.key, ok: false, error: `${err.name}: ${err.message}` })
    }
  } else if (cmd.cmd === 'kad_find_providers') {
    const providers = new Set()
    try {
      for await (const e of dht.findProviders(await providerCid(cmd.key))) {
        if (e.name === 'PROVIDER') for (const p of e.providers) providers.add(p.id.toString())
      }
      emit({ event: 'kad_providers', key: cmd.key, providers: [...providers] })
    } catch (err) {
      emit({ event: 'kad_providers', key: cmd.key, providers: [...providers], error: `${err.name}: ${err.message}` })
    }
  } else if (cmd.cmd === 'kad_bootstrap') {
    try {
      for await (const e of dht.getClosestPeers(node.peerId.toMultihash().bytes)) void e
      emit({ event: 'kad_bootstrap_result', ok: true, error: null })
    } catch (err) {
      emit({ event: 'kad_bootstrap_result', ok: false, error: `${err.name}: ${err.message}` })
    }
  } else {
    emit({ event: 'error', text: `unknown command: ${cmd.cmd}` })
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
      // js-libp2p answers a dial with the connection it already has to that peer,
      // even one that is closing; that is no new connection, and no event follows.
      node.dial(multiaddr(cmd.addr))
        .then((c) => {
          if (c.status !== 'open') emit({ event: 'error', text: `dial failed: an existing ${c.status} connection came back` })
        })
        .catch((err) => emit({ event: 'error', text: `dial failed: ${err.name}: ${err.message}` }))
    } else if (cmd.cmd === 'echo_serve') {
      await node.handle(cmd.protocol, echo, { maxInboundStreams: 1000, maxOutboundStreams: 1000 })
    } else if (cmd.cmd === 'stream_send') {
      streamSend(cmd.peer, cmd.protocol, cmd.bytes)
    } else if (cmd.cmd === 'ping') {
      node.services.ping.ping(peerIdFromString(cmd.peer))
        .then((rtt) => emit({ event: 'ping', peer: cmd.peer, rtt_ms: rtt }))
        .catch((err) => emit({ event: 'ping_failure', peer: cmd.peer, failure: `${err.name}: ${err.message}` }))
    } else if (cmd.cmd === 'raw_serve') {
      await rawServe(cmd.protocol, cmd.answer_hex ?? null)
      emit({ event: 'serving', protocol: cmd.protocol })
    } else if (cmd.cmd === 'raw_request') {
      rawRequest(cmd.peer, cmd.protocol, cmd.hex)
    } else if (cmd.cmd.startsWith('kad_')) {
      kadCommand(cmd).catch((err) => emit({ event: 'error', text: `${cmd.cmd}: ${err.message}` }))
    } else if (cmd.cmd === 'close') {
      await node.hangUp(peerIdFromString(cmd.peer))
    } else {
      emit({ event: 'error', text: `unknown command: ${cmd.cmd}` })
    }
  } catch (err) {
    emit({ event: 'error', text: `${cmd.cmd}: ${err.message}` })
  }
}
await node.stop()
process.exit(0)

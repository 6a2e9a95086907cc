// Checks our Nostr keys, ids and signatures against nostr-tools, an independent
// implementation: its NIP-06 derivation, its getEventHash and verifyEvent on
// events we signed, and our verification of events it signed (one changed byte
// of id, signature, a tag or created_at refused). Exit 77 (skipped) when the
// packages are not installed.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

let tools;
try {
  tools = {
    pure: await import('nostr-tools/pure'),
    nip06: await import('nostr-tools/nip06'),
  };
} catch {
  console.log('nostr-tools not installed: skipped');
  process.exit(77);
}
const { finalizeEvent, getEventHash, verifyEvent } = tools.pure;
const { privateKeyFromSeedWords, generateSeedWords } = tools.nip06;

const toolPath = process.argv[process.argv.indexOf('--tool') + 1];
const child = spawn(toolPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = createInterface({ input: child.stdout });
const pending = [];
lines.on('line', (line) => pending.shift()(JSON.parse(line)));
const ask = (request) =>
  new Promise((resolve) => {
    pending.push(resolve);
    child.stdin.write(JSON.stringify(request) + '\n');
  });
const hex = (bytes) => Buffer.from(bytes).toString('hex');

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed++;
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e.message}`);
  }
}

const phrases = [
  'leader monkey parrot ring guide accident before fence cannon height naive bean',
  'what bleak badge arrange retreat wolf trade produce cricket blur garlic valid proud rude strong choose busy staff weather area salt hollow arm fade',
  generateSeedWords(),
  generateSeedWords(),
];

await check('NIP-06 keys', async () => {
  for (const phrase of phrases) {
    const ours = await ask({ op: 'keys', phrase });
    assert.equal(ours.secret, hex(privateKeyFromSeedWords(phrase)), phrase);
  }
  const bad = await ask({ op: 'keys', phrase: 'leader monkey parrot' });
  assert.match(bad.error, /^Invalid mnemonic/);
});

// Text that exercises the serialisation: every NIP-01 escape, U+2028/U+2029,
// non-ASCII, an emoji, and a solidus (which JSON may but need not escape).
const tricky = 'q"uo\\te\nline\ttab\rcr\bbs\fff \u2028\u2029 é 日本 😀 a/b';
const announcement = [
  ['d', 'qrbl3'],
  ['peer_id', '12D3KooWQfuZEjsnKsn5WLXD3mLYGpd4nXFLyQtvbSwS7LWmdTjW'],
  ['protocol', '/quorbelle/1.0.0'],
  ['role', 'desktop'],
  ['multiaddr', '/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWQfuZEjsnKsn5WLXD3mLYGpd4nXFLyQtvbSwS7LWmdTjW'],
];

await check('our events pass verifyEvent with the same id', async () => {
  for (const [kind, content, tags] of [
    [10100, '', announcement],
    [1, tricky, [['t', tricky], ['x']]],
    [30000, '', []],
  ]) {
    const { event } = await ask({ op: 'sign', phrase: phrases[0], kind, content, tags, created_at: 1765000000 });
    assert.equal(getEventHash(event), event.id);
    assert.ok(verifyEvent({ ...event }), JSON.stringify(event));
  }
});

await check('its events pass our verification, changed ones do not', async () => {
  const sk = privateKeyFromSeedWords(phrases[1]);
  for (const [content, tags] of [
    ['', announcement],
    [tricky, [['t', tricky]]],
    ['ctrl \u0001\u001f\u007f\u0000 end', [['c', '\u0002']]],
  ]) {
    const event = finalizeEvent({ kind: 10100, created_at: 1765000001, tags, content }, sk);
    assert.deepEqual(await ask({ op: 'verify', event }), { ok: true });
    const flip = (s, at) => s.slice(0, at) + (s[at] === '0' ? '1' : '0') + s.slice(at + 1);
    const changed = [
      { ...event, id: flip(event.id, 7) },
      { ...event, sig: flip(event.sig, 70) },
      { ...event, created_at: event.created_at + 1 },
      { ...event, tags: [...event.tags.slice(0, -1), [...event.tags.at(-1).slice(0, -1), event.tags.at(-1).at(-1) + 'x']] },
    ];
    for (const bad of changed) assert.equal((await ask({ op: 'verify', event: bad })).ok, false);
  }
});

child.stdin.end();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

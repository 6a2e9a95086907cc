// The libp2p peer id of a BIP-39 phrase, worked out here independently of the
// backend: the Ed25519 key is the first 32 bytes of the phrase's seed (empty
// passphrase), the id the identity multihash of its public key protobuf.
import { pbkdf2Sync, createPrivateKey, createPublicKey } from 'node:crypto';

const ALPHABET = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz';

function base58(bytes) {
  let n = BigInt('0x' + Buffer.from(bytes).toString('hex'));
  let out = '';
  while (n > 0n) {
    out = ALPHABET[Number(n % 58n)] + out;
    n /= 58n;
  }
  for (const b of bytes) {
    if (b !== 0) break;
    out = '1' + out;
  }
  return out;
}

export function peerIdOfPhrase(phrase) {
  const seed = pbkdf2Sync(Buffer.from(phrase.normalize('NFKD')), 'mnemonic', 2048, 64, 'sha512');
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed.subarray(0, 32)]);
  const spki = createPublicKey(createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' })).export({ format: 'der', type: 'spki' });
  const publicKey = Buffer.concat([Buffer.from([0x08, 0x01, 0x12, 0x20]), spki.subarray(spki.length - 32)]);
  return base58(Buffer.concat([Buffer.from([0x00, publicKey.length]), publicKey]));
}

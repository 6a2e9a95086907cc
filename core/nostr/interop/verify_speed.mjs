// Prints the seconds nostr-tools' verifyEvent takes over the events of a file
// (one JSON event a line), for the verification benchmark.
import { readFileSync } from 'node:fs';
import { verifyEvent } from 'nostr-tools/pure';

const events = readFileSync(process.argv[2], 'utf8').trim().split('\n').map((line) => JSON.parse(line));
const start = process.hrtime.bigint();
let valid = 0;
for (const e of events) if (verifyEvent(e)) valid++;
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
if (valid !== events.length) process.exit(1);
console.log(seconds.toFixed(6));

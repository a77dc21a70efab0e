// Checks the digests a views scenario reported (lines "INFO RESULT digest {...}" and
// "INFO RESULT keccak {...}" on standard input) with this runner's own Keccak-256 from
// @noble/hashes: the proof-of-work preimage is challenge (32 bytes) ‖ address (20) ‖ nonce as a
// 256-bit big-endian number (32). Prints PASS/FAIL lines; exits 1 when one fails or is missing.
import { keccak_256 } from '@noble/hashes/sha3.js';

const hex = (bytes) => '0x' + Buffer.from(bytes).toString('hex');
const input = await new Promise((resolve) => {
  let text = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (d) => { text += d; });
  process.stdin.on('end', () => resolve(text));
});
const results = {};
for (const line of input.split('\n')) {
  const m = /^INFO RESULT (digest|keccak) (.*)$/.exec(line);
  if (m) results[m[1]] = JSON.parse(m[2]);
}

let failed = 0;
const check = (ok, name, detail) => {
  if (!ok) failed += 1;
  console.log(`${ok ? 'PASS' : 'FAIL'} ${name}${detail ? ' — ' + detail : ''}`);
};

const d = results.digest;
if (!d) {
  check(false, 'the digest calculator reported its result');
} else {
  const pre = new Uint8Array(84);
  pre.set(Buffer.from(d.challenge.slice(2), 'hex'), 0);
  pre.set(Buffer.from(d.address.slice(2), 'hex'), 32);
  let n = BigInt(d.nonce);
  for (let i = 83; i >= 52; i--) { pre[i] = Number(n & 0xffn); n >>= 8n; }
  const want = hex(keccak_256(pre));
  check(d.digest === want, 'the digest calculator equals Keccak-256 of challenge ‖ address ‖ nonce', `${d.digest} vs ${want}`);
}
const k = results.keccak;
if (!k) {
  check(false, 'the text tool reported its result');
} else {
  const want = hex(keccak_256(new TextEncoder().encode(k.text)));
  check(k.digest === want, 'the text tool equals Keccak-256 of the UTF-8 text', `${k.digest} vs ${want}`);
}
process.exit(failed === 0 ? 0 : 1);

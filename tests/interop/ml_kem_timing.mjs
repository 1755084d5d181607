// Times @noble/post-quantum's ML-KEM-768 for the crypto benchmark, which prints
// these figures beside ours. Output: one JSON object of microseconds per operation.
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { randomBytes } from 'node:crypto';

function time(fn, minMs = 400) {
  for (let i = 0; i < 20; i++) fn();  // warm the JIT
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < BigInt(minMs) * 1000000n) {
    for (let i = 0; i < 10; i++) fn();
    n += 10;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / 1000 / n;
}

const seed = new Uint8Array(randomBytes(64));
const { publicKey, secretKey } = ml_kem768.keygen(seed);
const msg = new Uint8Array(randomBytes(32));
const { cipherText } = ml_kem768.encapsulate(publicKey, msg);
const result = {
  keygen_us: time(() => ml_kem768.keygen(seed)),
  encaps_us: time(() => ml_kem768.encapsulate(publicKey, msg)),
  decaps_us: time(() => ml_kem768.decapsulate(cipherText, secretKey)),
};
process.stdout.write(JSON.stringify(result));

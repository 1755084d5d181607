// Independent ML-KEM-768 peer for the crypto suite: reads a JSON list of
// operations from the file named on the command line and prints one JSON list
// of results. Hex in, hex out; a thrown error becomes {"error": message}.
import { readFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (u8) => Buffer.from(u8).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'));

function run(op) {
  switch (op.op) {
    case 'keygen': {
      const seed = op.seed ? bytes(op.seed) : undefined;
      const { publicKey, secretKey } = ml_kem768.keygen(seed);
      return { pk: hex(publicKey), sk: hex(secretKey) };
    }
    case 'encaps': {
      const msg = op.m ? bytes(op.m) : undefined;
      const { cipherText, sharedSecret } = ml_kem768.encapsulate(bytes(op.pk), msg);
      return { ct: hex(cipherText), ss: hex(sharedSecret) };
    }
    case 'decaps':
      return { ss: hex(ml_kem768.decapsulate(bytes(op.ct), bytes(op.sk))) };
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

const ops = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = ops.map((op) => {
  try {
    return run(op);
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
});
process.stdout.write(JSON.stringify(out));

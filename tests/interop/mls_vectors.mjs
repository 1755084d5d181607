// RFC 9420 test-vector values computed by ts-mls's own primitives for cipher
// suite 2: tree math, the labelled KDF forms, signatures and HPKE with labels,
// the secret tree and the epoch key schedule. Reads a JSON list of requests
// from the file named on the command line and prints one JSON list of
// results; hex in, hex out; a thrown error becomes {"error": message}.
import { readFileSync } from 'node:fs';
import { getCiphersuiteFromName, getCiphersuiteImpl } from 'ts-mls';
import * as tm from 'ts-mls/treemath.js';
import { expandWithLabel, deriveSecret, deriveTreeSecret } from 'ts-mls/crypto/kdf.js';
import { signWithLabel, verifyWithLabel } from 'ts-mls/crypto/signature.js';
import { encryptWithLabel, decryptWithLabel } from 'ts-mls/crypto/hpke.js';
import { createSecretTree, ratchetToGeneration } from 'ts-mls/secretTree.js';
import { defaultKeyRetentionConfig } from 'ts-mls/keyRetentionConfig.js';
import { initializeKeySchedule } from 'ts-mls/keySchedule.js';

const impl = await getCiphersuiteImpl(getCiphersuiteFromName('MLS_128_DHKEMP256_AES128GCM_SHA256_P256'));
const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h ?? '', 'hex'));

async function run(r) {
  switch (r.op) {
    case 'tree': {
      const n = r.leaves;
      const width = tm.nodeWidth(n);
      const root = tm.root(n);
      const nodes = [];
      for (let x = 0; x < width; x++) {
        const e = { x };
        if (x % 2 === 1) {
          e.left = tm.left(x);
          e.right = tm.right(x);
        }
        if (x !== root) {
          e.parent = tm.parent(x, n);
          e.sibling = tm.sibling(x, n);
        }
        nodes.push(e);
      }
      return { root, width, nodes };
    }
    case 'expand':
      return { out: hex(await expandWithLabel(bytes(r.secret), r.label, bytes(r.context), r.length, impl.kdf)) };
    case 'derive_secret':
      return { out: hex(await deriveSecret(bytes(r.secret), r.label, impl.kdf)) };
    case 'derive_tree_secret':
      return { out: hex(await deriveTreeSecret(bytes(r.secret), r.label, r.generation, r.length, impl.kdf)) };
    case 'sign':
      return { sig: hex(await signWithLabel(bytes(r.priv), r.label, bytes(r.content), impl.signature)) };
    case 'verify':
      return { ok: await verifyWithLabel(bytes(r.pub), r.label, bytes(r.content), bytes(r.sig), impl.signature) };
    case 'encrypt': {
      const pk = await impl.hpke.importPublicKey(bytes(r.pub));
      const { ct, enc } = await encryptWithLabel(pk, r.label, bytes(r.context), bytes(r.pt), impl.hpke);
      return { kem_output: hex(enc), ct: hex(ct) };
    }
    case 'decrypt': {
      const sk = await impl.hpke.importPrivateKey(bytes(r.priv));
      return { pt: hex(await decryptWithLabel(sk, r.label, bytes(r.context), bytes(r.kem_output), bytes(r.ct), impl.hpke)) };
    }
    case 'secret_tree': {
      const tree = await createSecretTree(r.leaves, bytes(r.encryption_secret), impl.kdf);
      const out = [];
      for (const q of r.queries) {
        const res = await ratchetToGeneration(tree, { leafIndex: q.leaf, generation: q.generation, reuseGuard: new Uint8Array(4) },
          q.handshake ? 'commit' : 'application', defaultKeyRetentionConfig, impl);
        out.push({ key: hex(res.key), nonce: hex(res.nonce) });
      }
      return { out };
    }
    case 'key_schedule': {
      const ks = await initializeKeySchedule(bytes(r.epoch_secret), impl.kdf);
      const o = {};
      for (const [k, v] of Object.entries(ks)) if (v instanceof Uint8Array) o[k] = hex(v);
      return o;
    }
    default:
      throw new Error(`unknown op ${r.op}`);
  }
}

const reqs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = [];
for (const r of reqs) {
  try {
    out.push(await run(r));
  } catch (e) {
    out.push({ error: String(e && e.message ? e.message : e) });
  }
}
process.stdout.write(JSON.stringify(out));

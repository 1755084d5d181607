// Independent HPKE peer (@hpke/core) for the crypto suite: DHKEM(P-256,
// HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode. Reads a JSON list of
// operations from the file named on the command line and prints one JSON list
// of results. Hex in, hex out; a thrown error becomes {"error": message}.
import { readFileSync } from 'node:fs';
import { CipherSuite, DhkemP256HkdfSha256, HkdfSha256, Aes128Gcm } from '@hpke/core';

const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h ?? '', 'hex'));

const suite = new CipherSuite({ kem: new DhkemP256HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });

async function run(op) {
  switch (op.op) {
    case 'derive': {
      const kp = await suite.kem.deriveKeyPair(bytes(op.ikm));
      return { sk: hex(await suite.kem.serializePrivateKey(kp.privateKey)), pk: hex(await suite.kem.serializePublicKey(kp.publicKey)) };
    }
    case 'seal': {
      const recipientPublicKey = await suite.kem.deserializePublicKey(bytes(op.pk));
      const params = { recipientPublicKey, info: bytes(op.info) };
      if (op.ikm_e) params.ekm = bytes(op.ikm_e);
      const ctx = await suite.createSenderContext(params);
      const cts = [];
      for (const pt of op.pts) cts.push(hex(await ctx.seal(bytes(pt), bytes(op.aad))));
      const exported = op.export_context !== undefined ? hex(await ctx.export(bytes(op.export_context), op.export_len)) : undefined;
      return { enc: hex(ctx.enc), cts, exported };
    }
    case 'open': {
      const recipientKey = await suite.kem.deserializePrivateKey(bytes(op.sk));
      const ctx = await suite.createRecipientContext({ recipientKey, enc: bytes(op.enc), info: bytes(op.info) });
      const pts = [];
      for (const ct of op.cts) pts.push(hex(await ctx.open(bytes(ct), bytes(op.aad))));
      return { pts };
    }
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

const ops = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = [];
for (const op of ops) {
  try {
    out.push(await run(op));
  } catch (e) {
    out.push({ error: String(e && e.message ? e.message : e) });
  }
}
process.stdout.write(JSON.stringify(out));

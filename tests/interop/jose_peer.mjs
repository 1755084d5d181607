// Test peer: the npm `jose` package issues tokens for our verifier and verifies ours.
//   node jose_peer.mjs issue <out.json>   keys and tokens (valid and refused) for every algorithm
//   node jose_peer.mjs verify <in.json>   one line per entry: "ok" or "err <jose error code>"
import { readFileSync, writeFileSync } from 'node:fs';
import { createHmac } from 'node:crypto';
import * as jose from 'jose';

const ALGS = ['HS256', 'HS384', 'HS512', 'ES256', 'ES384', 'RS256', 'RS384', 'RS512', 'PS256', 'PS384', 'PS512', 'EdDSA'];
const ISS = 'https://issuer.test';
const AUD = 'vorn';
const now = () => Math.floor(Date.now() / 1000);
const b64u = (s) => Buffer.from(s).toString('base64url');

async function keysFor(alg) {
  if (alg.startsWith('HS')) {
    const secret = jose.base64url.encode(crypto.getRandomValues(new Uint8Array(48)));
    const key = new TextEncoder().encode(secret);
    return { sign: key, secret, jwk: { kty: 'oct', k: b64u(secret) } };
  }
  const { publicKey, privateKey } = await jose.generateKeyPair(alg, { extractable: true });
  return { sign: privateKey, pem: await jose.exportSPKI(publicKey), jwk: await jose.exportJWK(publicKey) };
}

function sign(claims, alg, key, header = {}) {
  return new jose.SignJWT(claims).setProtectedHeader({ alg, typ: 'JWT', ...header }).sign(key);
}

async function issue(out) {
  const entries = [];
  for (const alg of ALGS) {
    const k = await keysFor(alg);
    const base = { sub: 'agent-1', iss: ISS, aud: [AUD], iat: now(), exp: now() + 600, role: 'reader' };
    const token = await sign(base, alg, k.sign, { kid: 'k-' + alg });
    const [h, p, s] = token.split('.');
    const flipped = (s[0] === 'A' ? 'B' : 'A') + s.slice(1);
    const refusals = {
      tampered_signature: `${h}.${p}.${flipped}`,
      tampered_payload: `${h}.${b64u(JSON.stringify({ ...base, sub: 'admin' }))}.${s}`,
      expired: await sign({ ...base, iat: now() - 7200, exp: now() - 3600 }, alg, k.sign),
      not_yet_valid: await sign({ ...base, nbf: now() + 3600 }, alg, k.sign),
      wrong_audience: await sign({ ...base, aud: ['other'] }, alg, k.sign),
      missing_audience: await sign((({ aud, ...r }) => r)(base), alg, k.sign),
      wrong_issuer: await sign({ ...base, iss: 'https://evil.test' }, alg, k.sign),
      missing_issuer: await sign((({ iss, ...r }) => r)(base), alg, k.sign),
      none: new jose.UnsecuredJWT(base).encode(),
    };
    if (k.pem) {
      // The classic confusion: an HMAC over the token keyed with the public key's PEM text.
      const hh = b64u(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
      const pp = b64u(JSON.stringify(base));
      const mac = createHmac('sha256', k.pem).update(`${hh}.${pp}`).digest('base64url');
      refusals.hmac_with_public_key = `${hh}.${pp}.${mac}`;
    }
    const jwk = { ...k.jwk, kid: 'k-' + alg, alg };
    const thumbprint = await jose.calculateJwkThumbprint(k.jwk, 'sha256');
    entries.push({ alg, pem: k.pem ?? null, secret: k.secret ?? null, jwk: JSON.stringify(jwk), thumbprint, token, refusals });
  }
  writeFileSync(out, JSON.stringify({ issuer: ISS, audience: AUD, entries }));
}

async function verify(input) {
  const items = JSON.parse(readFileSync(input, 'utf8'));
  for (const it of items) {
    try {
      const key = it.secret !== null ? new TextEncoder().encode(it.secret) : await jose.importSPKI(it.pem, it.alg);
      await jose.jwtVerify(it.token, key, { algorithms: [it.alg], issuer: it.issuer, audience: it.audience });
      console.log('ok');
    } catch (e) {
      console.log('err ' + (e.code ?? e.name));
    }
  }
}

const [mode, file] = process.argv.slice(2);
if (mode === 'issue') await issue(file);
else if (mode === 'verify') await verify(file);
else { console.error('usage: issue|verify <file>'); process.exit(2); }
console.log('done');

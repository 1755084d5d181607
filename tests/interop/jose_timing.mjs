// Times npm jose's jwtVerify for the auth benchmark, which prints these figures
// beside ours. Output: one JSON object of microseconds per verification by algorithm.
import * as jose from 'jose';

async function time(fn, minMs = 400) {
  for (let i = 0; i < 200; i++) await fn();  // warm the JIT
  let n = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0n;
  while (elapsed < BigInt(minMs) * 1000000n) {
    for (let i = 0; i < 50; i++) await fn();
    n += 50;
    elapsed = process.hrtime.bigint() - start;
  }
  return Number(elapsed) / 1000 / n;
}

const out = {};
for (const alg of ['HS256', 'ES256', 'RS256', 'EdDSA']) {
  let signKey, verifyKey;
  if (alg === 'HS256') {
    signKey = verifyKey = new TextEncoder().encode('0123456789abcdef0123456789abcdef');
  } else {
    const pair = await jose.generateKeyPair(alg);
    signKey = pair.privateKey;
    verifyKey = pair.publicKey;
  }
  const now = Math.floor(Date.now() / 1000);
  const token = await new jose.SignJWT({ sub: 'agent', iss: 'https://issuer.test', aud: ['vorn'], iat: now, exp: now + 3600 })
    .setProtectedHeader({ alg, typ: 'JWT' }).sign(signKey);
  const opts = { algorithms: [alg], issuer: 'https://issuer.test', audience: 'vorn' };
  out[alg] = await time(() => jose.jwtVerify(token, verifyKey, opts));
}
process.stdout.write(JSON.stringify(out));

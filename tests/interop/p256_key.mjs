// A fresh P-256 signing key for the peers: the key object and its JWK.
//
// The key leaves the generating call as PEM and becomes a key object of its
// own. On Node.js 20 a key object straight from generateKeyPairSync shares a
// lock with the job that made it; a garbage collection that frees the job while
// the key is exported takes that lock a second time, and the peer hangs for
// good before it prints a line.
import crypto from 'node:crypto';

export function newP256Key() {
  const { privateKey } = crypto.generateKeyPairSync('ec', {
    namedCurve: 'P-256',
    privateKeyEncoding: { type: 'pkcs8', format: 'pem' },
    publicKeyEncoding: { type: 'spki', format: 'pem' },
  });
  const key = crypto.createPrivateKey(privateKey);
  return { key, jwk: key.export({ format: 'jwk' }) };
}

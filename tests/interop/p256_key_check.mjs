// Makes P-256 keys and their JWKs as the signing peers do at start,
// then prints "DONE". Run with `node --gc-interval=50` the collector runs every
// few allocations, so a key whose export can meet a collection freeing its
// generating job hangs here instead of now and then in a peer.
import { newP256Key } from './p256_key.mjs';

for (let i = 0; i < 200; ++i) newP256Key();
console.log('DONE');

// An OpenID provider on loopback for the OIDC client tests, driven by lines on stdin.
//
//   node oidc_peer.mjs <cert.pem> <key.pem> <access-token-ttl-seconds>
//
// Prints "READY <port>" once it listens on https://127.0.0.1:<port>. Commands, one per
// line, each answered by one line:
//   mint               -> "RT <refresh token>" for the public client "rt-client"
//   count              -> "COUNT discovery=<n> token=<n> jwks=<n>"
//   down / up          -> "DOWN" / "UP": stops listening, listens again on the same port
//   rotate             -> "ROTATED": a new signing key first in the JWK set
//   jwt <audience> [exp-in-seconds]
//                      -> "JWT <access token>" a JWT access token of the cc client;
//                         with a second argument its exp is now plus that (negative:
//                         already expired)
import https from 'node:https';
import readline from 'node:readline';
import fs from 'node:fs';
import crypto from 'node:crypto';
import { newP256Key } from './p256_key.mjs';
import Provider from 'oidc-provider';

const [certFile, keyFile, ttlText] = process.argv.slice(2);
const ttl = Number(ttlText || 3600);
const tls = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };

const counts = { discovery: 0, token: 0, jwks: 0 };
let handler = null;
const server = https.createServer(tls, (req, res) => {
  if (req.url.startsWith('/.well-known/openid-configuration')) counts.discovery++;
  else if (req.url.startsWith('/token')) counts.token++;
  else if (req.url.startsWith('/jwks')) counts.jwks++;
  handler(req, res);
});
server.keepAliveTimeout = 1;

function newKey(kid) {
  return { ...newP256Key().jwk, kid, alg: 'ES256', use: 'sig' };
}
let keys = [newKey('k1')];
let provider;

function build(port) {
  const issuer = `https://127.0.0.1:${port}`;
  const p = new Provider(issuer, {
    clients: [
      { client_id: 'cc-client', client_secret: 'cc secret:1', grant_types: ['client_credentials'], redirect_uris: [], response_types: [], id_token_signed_response_alg: 'ES256' },
      { client_id: 'rt-client', token_endpoint_auth_method: 'none', grant_types: ['refresh_token', 'authorization_code'],
        redirect_uris: ['https://127.0.0.1/cb'], response_types: ['code'], id_token_signed_response_alg: 'ES256' },
    ],
    jwks: { keys },
    features: {
      clientCredentials: { enabled: true },
      devInteractions: { enabled: false },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => 'urn:vorn:test',
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, resource) => ({ scope: 'read', audience: resource, accessTokenFormat: 'jwt', accessTokenTTL: ttl,
                                                      jwt: { sign: { alg: 'ES256' } } }),
      },
    },
    scopes: ['openid', 'offline_access', 'read'],
    rotateRefreshToken: true,
    ttl: { AccessToken: ttl, ClientCredentials: ttl, RefreshToken: 86400, Grant: 86400 },
    findAccount: (ctx, id) => ({ accountId: id, claims: () => ({ sub: id }) }),
  });
  p.on('server_error', (ctx, err) => process.stderr.write(`server_error ${err.stack}\n`));
  return p;
}

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  provider = build(port);
  handler = provider.callback();
  console.log(`READY ${port}`);
});

async function mint() {
  const client = await provider.Client.find('rt-client');
  const grant = new provider.Grant({ accountId: 'user-1', clientId: 'rt-client' });
  grant.addOIDCScope('openid offline_access');
  grant.addResourceScope('urn:vorn:test', 'read');
  const grantId = await grant.save();
  const now = Math.floor(Date.now() / 1000);
  const rt = new provider.RefreshToken({
    client, accountId: 'user-1', grantId, scope: 'openid offline_access', gty: 'authorization_code',
    authTime: now, iiat: now, rotations: 0, resource: 'urn:vorn:test',
  });
  return rt.save();
}

async function jwt(audience, expIn) {
  const client = await provider.Client.find('cc-client');
  const token = new provider.ClientCredentials({ client, scope: 'read' });
  token.resourceServer = { audience, accessTokenFormat: 'jwt', accessTokenTTL: ttl, jwt: { sign: { alg: 'ES256' } } };
  if (expIn !== undefined) token.exp = Math.floor(Date.now() / 1000) + Number(expIn);
  return token.save();
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', async (line) => {
  const [cmd, arg, arg2] = line.trim().split(/\s+/);
  try {
    if (cmd === 'mint') console.log(`RT ${await mint()}`);
    else if (cmd === 'count') console.log(`COUNT discovery=${counts.discovery} token=${counts.token} jwks=${counts.jwks}`);
    else if (cmd === 'down') {
      const port = server.address().port;
      server.close();
      server.closeAllConnections();
      server._vornPort = port;
      console.log('DOWN');
    } else if (cmd === 'up') server.listen(server._vornPort, '127.0.0.1', () => console.log('UP'));
    else if (cmd === 'rotate') {
      keys = [newKey(`k${keys.length + 1}`), ...keys];
      const port = server.address().port;
      provider = build(port);
      handler = provider.callback();
      console.log('ROTATED');
    } else if (cmd === 'jwt') console.log(`JWT ${await jwt(arg, arg2)}`);
    else console.log(`ERR unknown command ${cmd}`);
  } catch (e) {
    console.log(`ERR ${String(e.message || e).replace(/\n/g, ' ')}`);
  }
});
rl.on('close', () => process.exit(0));

// An OpenID provider on loopback for the CLI's browser login tests: the
// authorization code flow for native public clients, whose sign-in and consent
// are approved without a page, so an HTTP client that follows redirects and keeps
// cookies goes from the authorization URL to the loopback redirect.
//
//   node oidc_login_peer.mjs <cert.pem> <key.pem>
//
// Prints "READY <port>" once it listens on https://127.0.0.1:<port>. Clients (any
// loopback port is accepted for their http://127.0.0.1/callback):
//   vornctl            issues an ID token, an access token and a refresh token
//   vornctl-no-refresh issues no refresh token
//   vornctl-deny       the user refuses: the redirect carries error=access_denied
// Commands, one per line, each answered by one line:
//   jwks-foreign  -> "OK": /jwks serves another key under the signing key's kid
//   jwks-500      -> "OK": /jwks answers 500
//   jwks-html     -> "OK": /jwks answers 200 with a page that is not a key set
//   jwks-real     -> "OK": /jwks serves the signing key again
//   count         -> "COUNT token=<n> jwks=<n>"
import https from 'node:https';
import readline from 'node:readline';
import fs from 'node:fs';
import crypto from 'node:crypto';
import { newP256Key } from './p256_key.mjs';
import Provider from 'oidc-provider';

const [certFile, keyFile] = process.argv.slice(2);
const tls = { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) };

function newKey(kid) {
  return { ...newP256Key().jwk, kid, alg: 'ES256', use: 'sig' };
}
const signing = newKey('k1');
const foreign = newKey('k1');
const publicOf = ({ d, ...pub }) => pub;
let jwksMode = 'real';
const counts = { token: 0, jwks: 0 };

const client = (client_id, grant_types) => ({
  client_id, application_type: 'native', token_endpoint_auth_method: 'none', grant_types,
  response_types: ['code'], redirect_uris: ['http://127.0.0.1/callback', 'http://[::1]/callback'],
  id_token_signed_response_alg: 'ES256',
});

let provider;
let handler;

async function approve(req, res) {
  const details = await provider.interactionDetails(req, res);
  const clientId = details.params.client_id;
  if (clientId === 'vornctl-deny') {
    await provider.interactionFinished(req, res, { error: 'access_denied', error_description: 'User denied' },
                                       { mergeWithLastSubmission: false });
    return;
  }
  const grant = new provider.Grant({ accountId: 'user-1', clientId });
  grant.addOIDCScope(String(details.params.scope || 'openid'));
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { login: { accountId: 'user-1' }, consent: { grantId } },
                                     { mergeWithLastSubmission: false });
}

const server = https.createServer(tls, (req, res) => {
  if (req.url.startsWith('/token')) counts.token++;
  if (req.url.startsWith('/jwks')) {
    counts.jwks++;
    if (jwksMode === 'foreign') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ keys: [publicOf(foreign)] }));
      return;
    }
    if (jwksMode === '500') {
      res.writeHead(500, { 'content-type': 'application/json' });
      res.end('{"error":"server_error"}');
      return;
    }
    if (jwksMode === 'html') {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end('<html>keys</html>');
      return;
    }
  }
  if (req.url.startsWith('/interaction/')) {
    approve(req, res).catch((e) => {
      process.stderr.write(`interaction failed: ${e.stack}\n`);
      res.writeHead(500);
      res.end();
    });
    return;
  }
  handler(req, res);
});
server.keepAliveTimeout = 1;

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [client('vornctl', ['authorization_code', 'refresh_token']), client('vornctl-no-refresh', ['authorization_code']),
              client('vornctl-deny', ['authorization_code'])],
    jwks: { keys: [signing] },
    cookies: { keys: ['vornctl login test cookie key'] },
    features: { devInteractions: { enabled: false } },
    scopes: ['openid', 'offline_access', 'profile', 'email', 'groups'],
    claims: { profile: ['name'], email: ['email'], groups: ['groups'] },
    issueRefreshToken: async (ctx, c) => c.grantTypeAllowed('refresh_token'),
    findAccount: (ctx, id) => ({ accountId: id, claims: () => ({ sub: id, name: 'Test User', email: 'user@example.test' }) }),
  });
  provider.on('server_error', (ctx, err) => process.stderr.write(`server_error ${err.stack}\n`));
  handler = provider.callback();
  console.log(`READY ${port}`);
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const cmd = line.trim();
  if (cmd.startsWith('jwks-') && ['real', 'foreign', '500', 'html'].includes(cmd.slice(5))) {
    jwksMode = cmd.slice(5);
    console.log('OK');
  }
  else if (cmd === 'count') console.log(`COUNT token=${counts.token} jwks=${counts.jwks}`);
  else console.log(`ERR unknown command ${cmd}`);
});
rl.on('close', () => process.exit(0));

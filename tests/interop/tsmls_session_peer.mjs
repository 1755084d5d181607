// A member of a moderated (multicast) group session whose MLS runs on
// ts-mls, speaking to a vornctl node over the data plane's gRPC stream with
// nothing of ours in between. Test-only; never shipped.
//
//   node tsmls_session_peer.mjs '<config JSON>'
//
// config: {"port":N, "id":TEXT, "secret":TEXT, "name":NAME, "heartbeat_ms":N?, "forge":TEXT?}
//   id      the shared-secret token id this member signs its tokens with (its
//           subject); the MLS credential is one such token
//   secret  the shared secret of the applications (at least 32 bytes)
//   name    {"components":[u64,u64,u64], "id":[u64,u64], "strings":[s0,s1,s2]},
//           u64 values as decimal texts: the member's own name, its id the one
//           the node's applications derive from `id`
//   heartbeat_ms  once in the group, a heartbeat to the control name this often
//   forge   makes its join reply one the moderator must refuse (see FORGERIES)
//
// What it does on its own: negotiates the link (X25519, HKDF-SHA256) and signs
// and checks every routing header's HMAC; subscribes its name; answers the
// moderator's discovery request and join request (with a ts-mls key package
// whose credential is its token and whose signature key the token names);
// joins from the welcome, subscribes the channel and control names and
// acknowledges; applies the moderator's commits in commit-id order and
// acknowledges each update; decrypts every data message, checking that the
// header it arrived with is the one sealed into the ciphertext, and
// acknowledges it, handing each producer's messages on in order and asking
// again for the ones it missed; answers a member's retransmission request for
// one of its own messages; acknowledges a group close. Group welcomes, updates and
// closes count only from the moderator that sent the join request. Every
// control message it sends carries a fresh token, the header signature and
// the payload signature; every control message it receives must carry a token
// that verifies with the shared secret and signatures by the key that token
// names, or it is refused.
//
// Output, one JSON object per line on stdout:
//   {"event":"ready"}                    link negotiated, own name subscribed
//   {"event":"discovery","from":NAME}    discovery request answered
//   {"event":"join_request","from":NAME} join reply (key package) sent
//   {"event":"joined","commit_id":N,"epoch":N,"members":N,"listed":N}
//   {"event":"commit","commit_id":N,"epoch":N,"members":N,"listed":N}
//       members: the leaves of its MLS tree; listed: its group list, as the
//       welcome and the updates gave it
//   {"event":"update_dropped","commit_id":N}   an old or repeated commit
//   {"event":"message","text":T,"from":NAME,"subject":S,"message_id":N,"epoch":N}
//       in each producer's order; subject: the MLS sender's token subject
//   {"event":"lost","from":NAME,"message_id":N}  given up on, or its producer has it no more
//   {"event":"dropped","type":N,"message_id":N}  lost on purpose (see "lose")
//   {"event":"rtx_request","to":NAME,"message_id":N}  asked a producer again
//   {"event":"rtx_reply","from":NAME,"message_id":N}  its answer, opened and checked
//   {"event":"ack","from":NAME,"message_id":N}  a member acknowledged our message
//   {"event":"published","message_id":N,"epoch":N}
//   {"event":"rtx","message_id":N,"to":NAME,"kept":BOOL}  a retransmission request answered
//   {"event":"refused","type":N,"why":T}  a message from the network refused
//   {"event":"closed"}                   the moderator closed the group (acknowledged)
//   {"event":"error","error":T}          a command or a message from the network failed
//   {"event":"fatal","error":T}          the link is gone; the process ends
// Commands, one JSON object per line on stdin:
//   {"op":"publish","text":T}            encrypted data message to the channel
//   {"op":"publish","text":T,"tamper":"payload_type"}
//       the same, with the payload type changed after sealing (the sealed
//       header record covers it); the message id is not spent, so the next
//       publish takes it
//   {"op":"lose","share":X}              from now on loses that share of the data
//                                        messages and retransmission replies that arrive
//   {"op":"quit"}                        ends the process (so does end of input)
import { createInterface } from 'node:readline';
import crypto from 'node:crypto';
import { newP256Key } from './p256_key.mjs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as grpc from '@grpc/grpc-js';
import protobuf from 'protobufjs';
import Long from 'long';
import { unprotectPrivateMessage } from 'ts-mls/messageProtection.js';
import {
  acceptAll,
  createApplicationMessage,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  encodeMlsMessage,
  generateKeyPackageWithKey,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  processMessage,
} from 'ts-mls';

const here = path.dirname(fileURLToPath(import.meta.url));
const config = JSON.parse(process.argv[2] ?? '{}');
const say = (o) => process.stdout.write(`${JSON.stringify(o)}\n`);
const fatal = (why) => {
  say({ event: 'fatal', error: String(why) });
  process.exit(1);
};

// ---------- wire schema ----------

const root = new protobuf.Root().loadSync(path.join(here, '../../proto/dataplane/v1/dataplane.proto'), { keepCase: true });
const T = (n) => root.lookupType(`dataplane.proto.v1.${n}`);
const MessageT = T('Message');
const ContentT = T('Content');
const AadT = T('HeaderIntegrityAad');

const MT = {
  MSG: 1, MSG_ACK: 2, RTX_REQUEST: 3, RTX_REPLY: 4, DISCOVERY_REQUEST: 5, DISCOVERY_REPLY: 6, JOIN_REQUEST: 7,
  JOIN_REPLY: 8, LEAVE_REQUEST: 9, LEAVE_REPLY: 10, GROUP_UPDATE: 11, GROUP_WELCOME: 12, GROUP_CLOSE: 13,
  GROUP_ACK: 15, HEARTBEAT: 17,
};
const MULTICAST = 2;
const GROUP_FANOUT = 256;
const VERSION = '3.4.3';
const TTL = 8;

const u64 = (v) => (Long.isLong(v) ? Long.fromValue(v).toUnsigned() : Long.fromValue(v ?? 0, true).toUnsigned());

function nameFrom(given) {
  return {
    name: {
      component_0: Long.fromString(given.components[0], true),
      component_1: Long.fromString(given.components[1], true),
      component_2: Long.fromString(given.components[2], true),
      name_id: { id_0: Long.fromString(given.id[0], true), id_1: Long.fromString(given.id[1], true) },
    },
    str_name: { str_component_0: given.strings[0], str_component_1: given.strings[1], str_component_2: given.strings[2] },
  };
}

function show(n) {
  if (!n) return 'None';
  const s = n.str_name ?? {};
  const hex16 = (v) => u64(v).toString(16).padStart(16, '0');
  const id = n.name?.name_id ? `/${hex16(n.name.name_id.id_0)}${hex16(n.name.name_id.id_1)}` : '';
  return `${s.str_component_0 ?? ''}/${s.str_component_1 ?? ''}/${s.str_component_2 ?? ''}${id}`;
}

// A plain object of a decoded message: only the fields the wire carried, so it
// encodes back to the same canonical bytes.
const plain = (type, m) => type.toObject(m, { longs: Long, bytes: Buffer, defaults: false, oneofs: false });

const own = nameFrom(config.name);
const suite = await getCiphersuiteImpl(getCiphersuiteFromName('MLS_128_DHKEMP256_AES128GCM_SHA256_P256'));

// ---------- identity: shared-secret tokens and the signature key ----------

const b64url = (b) => Buffer.from(b).toString('base64url');
const b64 = (b) => Buffer.from(b).toString('base64');

// A P-256 key: the key object and, as ts-mls takes them, the 32-byte scalar
// and the uncompressed SEC1 point.
function p256Key() {
  const { key: privateKey, jwk } = newP256Key();
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  return {
    key: privateKey,
    raw: { signKey: new Uint8Array(Buffer.from(jwk.d, 'base64url')), publicKey: new Uint8Array(point) },
  };
}

const signing = p256Key();
const sigKey = signing.key;
const claimsSegment = b64url(JSON.stringify({ pubkey: b64(signing.raw.publicKey) }));

// "id:timestamp:nonce:claims:mac", the MAC an HMAC-SHA256 over the rest.
function token(secret = config.secret) {
  const body = `${config.id}:${Math.floor(Date.now() / 1000)}:${b64url(crypto.randomBytes(12))}:${claimsSegment}`;
  return `${body}:${b64url(crypto.createHmac('sha256', secret).update(body).digest())}`;
}

// The claims of a token whose MAC verifies with the shared secret, or null
// (its age is not looked at: an MLS credential is a token made at the start).
function tokenClaims(text) {
  const parts = String(text).split(':');
  if (parts.length !== 5) return null;
  const body = parts.slice(0, 4).join(':');
  const mac = crypto.createHmac('sha256', config.secret).update(body).digest();
  const got = Buffer.from(parts[4], 'base64url');
  if (got.length !== 32 || !crypto.timingSafeEqual(mac, got)) return null;
  let custom = {};
  try {
    custom = parts[3] ? JSON.parse(Buffer.from(parts[3], 'base64url').toString('utf8')) : {};
  } catch {
    return null;
  }
  return { sub: parts[0], pubkey: custom.pubkey };
}

// P-256 public key object from a SEC1 uncompressed point.
function p256Public(raw) {
  if (raw.length !== 65 || raw[0] !== 4) return null;
  return crypto.createPublicKey({
    key: { kty: 'EC', crv: 'P-256', x: b64url(raw.subarray(1, 33)), y: b64url(raw.subarray(33)) }, format: 'jwk',
  });
}

// ---------- the header-integrity record and the control-message proof ----------

function sessionOf(m) {
  return m.publish.session ?? {};
}

// The record's canonical encoding, built from a message's header as it stands.
function aadOf(m) {
  const h = m.publish.header;
  const s = sessionOf(m);
  const app = m.publish.msg?.app_payload;
  const st = s.session_type ?? 0;
  const smt = s.session_message_type ?? 0;
  const rec = { version: 1 };
  if (h.source) rec.source = h.source;
  if (h.destination) rec.destination = h.destination;
  if (h.identity) rec.identity = h.identity;
  if (st > 0 && st <= 2) rec.session_type = st;
  if (smt > 0 && smt <= 20) rec.session_message_type = smt;
  if (s.session_id) rec.session_id = s.session_id;
  if (s.message_id) rec.message_id = s.message_id;
  if (app?.payload_type) rec.payload_type = app.payload_type;
  return Buffer.from(AadT.encode(AadT.fromObject(rec)).finish());
}

const EXCLUDED = new Set(['baggage', 'tracestate', 'traceparent', 'vorn-payload-sig', 'vorn-peer-subject']);
const be64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
};

// What the payload signature covers: a domain tag, the header record, the
// content's encoding and the metadata (sorted by key, tracing entries and the
// signature itself left out), each with a 64-bit big-endian length.
function signedPayload(m, aad) {
  const content = m.publish.msg ? Buffer.from(ContentT.encode(ContentT.fromObject(m.publish.msg)).finish()) : Buffer.alloc(0);
  const parts = [Buffer.from('vorn-payload-v1'), be64(aad.length), aad, be64(content.length), content];
  const keys = Object.keys(m.metadata ?? {}).filter((k) => !EXCLUDED.has(k)).sort();
  for (const k of keys) {
    const kb = Buffer.from(k, 'utf8');
    const vb = Buffer.from(m.metadata[k], 'utf8');
    parts.push(be64(kb.length), kb, be64(vb.length), vb);
  }
  return Buffer.concat(parts);
}

function signControl(m, key = sigKey) {
  const aad = aadOf(m);
  m.publish.header.e2e_header_sig = crypto.sign('sha256', aad, key);
  m.metadata = m.metadata ?? {};
  m.metadata['vorn-payload-sig'] = b64(crypto.sign('sha256', signedPayload(m, aad), key));
}

// The proof of a control message from the network: a token that verifies, the
// header signature and the payload signature by the key the token names.
function checkControl(m) {
  const h = m.publish.header;
  const claims = tokenClaims(h.identity ?? '');
  if (!claims) return 'identity token does not verify';
  if (typeof claims.pubkey !== 'string') return 'token names no public key';
  const key = p256Public(new Uint8Array(Buffer.from(claims.pubkey, 'base64')));
  if (!key) return 'token public key is not a P-256 point';
  const aad = aadOf(m);
  if (!h.e2e_header_sig || !crypto.verify('sha256', aad, key, h.e2e_header_sig)) return 'header signature';
  const sig = m.metadata?.['vorn-payload-sig'];
  if (!sig) return 'payload not signed';
  if (!crypto.verify('sha256', signedPayload(m, aad), key, Buffer.from(sig, 'base64'))) return 'payload signature';
  return null;
}

// ---------- the link: negotiation and header MACs ----------

const MAC_LABEL = Buffer.from([...Buffer.from('vorn-hdr-mac-1'), 0]);
let linkId = '';
let linkKey = null;

function macInput(h) {
  const parts = [];
  const u32 = (v) => {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v >>> 0);
    parts.push(b);
  };
  const u64le = (v) => {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt(u64(v).toString()));
    parts.push(b);
  };
  const text = (s) => {
    const b = Buffer.from(s ?? '', 'utf8');
    u32(b.length);
    parts.push(b);
  };
  const flag = (on) => parts.push(Buffer.from([on ? 1 : 0]));
  const name = (n) => {
    flag(!!n);
    if (!n) return;
    flag(!!n.name);
    if (n.name) {
      u64le(n.name.component_0);
      u64le(n.name.component_1);
      u64le(n.name.component_2);
      flag(!!n.name.name_id);
      if (n.name.name_id) {
        u64le(n.name.name_id.id_0);
        u64le(n.name.name_id.id_1);
      }
    }
    flag(!!n.str_name);
    if (n.str_name) {
      text(n.str_name.str_component_0);
      text(n.str_name.str_component_1);
      text(n.str_name.str_component_2);
    }
  };
  const optU64 = (v) => {
    flag(v !== undefined && v !== null);
    if (v !== undefined && v !== null) u64le(v);
  };
  parts.push(MAC_LABEL);
  text(linkId);
  name(h.source);
  name(h.destination);
  text(h.identity);
  u32(h.fanout ?? 0);
  optU64(h.recv_from);
  optU64(h.forward_to);
  if (h.error === undefined || h.error === null) parts.push(Buffer.from([0]));
  else parts.push(Buffer.from([1, h.error ? 1 : 0]));
  u32(h.ttl ?? 0);
  return Buffer.concat(parts);
}

const headerOf = (m) => m.publish?.header ?? m.subscribe?.header ?? m.unsubscribe?.header;
const mac = (h) => crypto.createHmac('sha256', linkKey).update(macInput(h)).digest();

const service = {
  OpenChannel: {
    path: '/dataplane.proto.v1.DataPlaneService/OpenChannel',
    requestStream: true,
    responseStream: true,
    requestSerialize: (o) => Buffer.from(MessageT.encode(MessageT.fromObject(o)).finish()),
    requestDeserialize: (b) => plain(MessageT, MessageT.decode(b)),
    responseSerialize: (o) => Buffer.from(MessageT.encode(MessageT.fromObject(o)).finish()),
    responseDeserialize: (b) => plain(MessageT, MessageT.decode(b)),
  },
};
const Client = grpc.makeGenericClientConstructor(service, 'DataPlaneService');
const client = new Client(`127.0.0.1:${config.port}`, grpc.credentials.createInsecure());
const call = client.OpenChannel();
call.on('error', (e) => fatal(`stream: ${e.message}`));

function send(m) {
  const h = headerOf(m);
  if (h) h.header_mac = mac(h);
  call.write(m);
}

const x25519 = crypto.generateKeyPairSync('x25519');
const x25519Raw = x25519.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
linkId = crypto.randomUUID();
call.write({
  link: {
    link_negotiation: {
      link_id: linkId, vorn_version: VERSION, link_ecdh_public_key: x25519Raw, connection_type: 2,
      node_id: `tsmls-${config.id}`,
    },
  },
});

function onNegotiated(reply) {
  if (!reply.is_reply || reply.link_id !== linkId) fatal('link negotiation reply does not answer our request');
  const peerKey = crypto.createPublicKey({
    key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), Buffer.from(reply.link_ecdh_public_key)]),
    format: 'der', type: 'spki',
  });
  const shared = crypto.diffieHellman({ privateKey: x25519.privateKey, publicKey: peerKey });
  linkKey = Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.from(linkId), Buffer.from('vorn-link-hmac-x25519-v1.0'), 32));
}

// ---------- subscriptions ----------

const pendingSubs = new Map();
let nextSubId = Long.fromBits(crypto.randomBytes(4).readUInt32LE(), 1, true);

function subscribe(name) {
  nextSubId = nextSubId.add(1);
  const id = nextSubId;
  const done = new Promise((resolve, reject) => pendingSubs.set(id.toString(), { resolve, reject }));
  send({ subscribe: { header: { source: own, destination: name, fanout: 1, version: VERSION, ttl: TTL }, subscription_id: id } });
  return done;
}

// ---------- the session ----------

// What the "forge" setting makes of the join reply, to see the moderator
// refuse it: another secret's MAC on its token or on the credential's token, a
// signature by a key the token does not name, a key package signed by such a key.
const FORGERIES = new Set(['token_secret', 'join_reply_signature', 'credential_token', 'key_package_key']);
if (config.forge !== undefined && !FORGERIES.has(config.forge)) fatal(`unknown forgery ${config.forge}`);
const otherSecret = `${config.secret} but another one`;
const stray = p256Key();

const credentialToken = token(config.forge === 'credential_token' ? otherSecret : config.secret);
const credential = { credentialType: 'basic', identity: new TextEncoder().encode(credentialToken) };
const signer = config.forge === 'key_package_key' ? stray.raw : signing.raw;

const session = {
  id: 0,
  moderator: null,
  channel: null,
  control: null,
  keyPackages: [],
  state: null,
  lastCommitId: 0,
  storedCommits: new Map(),
  members: new Map(),
  nextMessageId: 0,
  sent: new Map(),
  subscribed: false,
};

function publishMessage({ to, type, id, content, fanout = 1, sessionId = session.id }) {
  return {
    publish: {
      header: { source: own, destination: to, identity: token(), fanout, version: VERSION, ttl: TTL },
      session: { session_type: MULTICAST, session_message_type: type, session_id: sessionId, message_id: id },
      msg: content,
    },
  };
}

function control(to, type, id, command, opts = {}) {
  const m = publishMessage({ to, type, id, content: { command_payload: command }, ...opts });
  signControl(m);
  return m;
}

const epoch = () => (session.state ? Number(session.state.groupContext.epoch) : 0);
const memberCount = () => {
  let n = 0;
  if (session.state) session.state.ratchetTree.forEach((node, i) => { if (i % 2 === 0 && node) n++; });
  return n;
};

function decodeMls(bytes) {
  const r = decodeMlsMessage(new Uint8Array(bytes), 0);
  if (!r || r[1] !== bytes.length) throw new Error('not one MLSMessage');
  return r[0];
}

function rememberMembers(list) {
  for (const p of list ?? []) if (p.name) session.members.set(show(p.name), p);
}

async function onDiscoveryRequest(m) {
  const h = m.publish.header;
  const s = sessionOf(m);
  send(control(h.source, MT.DISCOVERY_REPLY, s.message_id, { discovery_reply: {} }, { sessionId: s.session_id }));
  say({ event: 'discovery', from: show(h.source) });
}

async function onJoinRequest(m) {
  const h = m.publish.header;
  const s = sessionOf(m);
  const join = m.publish.msg.command_payload.join_request ?? {};
  session.id = s.session_id;
  session.moderator = h.source;
  session.channel = join.channel;
  session.control = join.control;
  if (!join.mls_settings) throw new Error('join request without MLS settings');
  const kp = await generateKeyPackageWithKey(credential, defaultCapabilities(), defaultLifetime, [], signer, suite);
  session.keyPackages.push(kp);
  const keyPackage = encodeMlsMessage({ version: 'mls10', wireformat: 'mls_key_package', keyPackage: kp.publicPackage });
  const reply = publishMessage({
    to: h.source,
    type: MT.JOIN_REPLY,
    id: s.message_id,
    content: {
      command_payload: {
        join_reply: {
          key_package: Buffer.from(keyPackage),
          participant: { name: own, settings: { sends_data: true, receives_data: true } },
        },
      },
    },
  });
  if (config.forge === 'token_secret') reply.publish.header.identity = token(otherSecret);
  signControl(reply, config.forge === 'join_reply_signature' ? stray.key : sigKey);
  send(reply);
  say({ event: 'join_request', from: show(h.source) });
}

async function onWelcome(m) {
  const h = m.publish.header;
  const s = sessionOf(m);
  const welcome = m.publish.msg.command_payload.group_welcome;
  if (!welcome?.mls) throw new Error('welcome without MLS content');
  if (session.lastCommitId === 0) {
    const w = decodeMls(welcome.mls.mls_content);
    if (w.wireformat !== 'mls_welcome') throw new Error('welcome content is not an MLS welcome');
    let joined = null;
    let lastError = null;
    for (const kp of session.keyPackages) {
      try {
        joined = await joinGroup(w.welcome, kp.publicPackage, kp.privatePackage, emptyPskIndex, suite);
        break;
      } catch (e) {
        lastError = e;
      }
    }
    if (!joined) throw new Error(`welcome answers none of our key packages: ${lastError?.message}`);
    session.state = joined;
    session.lastCommitId = welcome.mls.commit_id ?? 0;
  }
  rememberMembers(welcome.participants);
  if (!session.subscribed) {
    session.subscribed = true;
    await subscribe(session.channel);
    await subscribe(session.control);
  }
  send(control(h.source, MT.GROUP_ACK, s.message_id, { group_ack: {} }));
  say({ event: 'joined', commit_id: session.lastCommitId, epoch: epoch(), members: memberCount(), listed: session.members.size });
}

// Commits apply once each, in commit-id order; one that comes early waits for
// the ones before it.
async function onGroupUpdate(m) {
  const h = m.publish.header;
  const s = sessionOf(m);
  const update = m.publish.msg.command_payload.group_update;
  if (!update?.mls) throw new Error('group update without MLS content');
  const c = update.mls.commit_id ?? 0;
  if (session.lastCommitId === 0 || c <= session.lastCommitId || session.storedCommits.has(c)) {
    say({ event: 'update_dropped', commit_id: c });
    return;
  }
  session.storedCommits.set(c, update);
  for (;;) {
    const next = session.storedCommits.get(session.lastCommitId + 1);
    if (!next) break;
    session.storedCommits.delete(session.lastCommitId + 1);
    session.lastCommitId += 1;
    const commit = decodeMls(next.mls.mls_content);
    const r = await processMessage(commit, session.state, emptyPskIndex, acceptAll, suite);
    session.state = r.newState;
    if (next.participant?.name) {
      if (next.op === 1) session.members.delete(show(next.participant.name));
      else session.members.set(show(next.participant.name), next.participant);
    }
    say({ event: 'commit', commit_id: session.lastCommitId, epoch: epoch(), members: memberCount(), listed: session.members.size });
  }
  send(control(h.source, MT.GROUP_ACK, s.message_id, { group_ack: {} }));
}

function onGroupClose(m) {
  const h = m.publish.header;
  const s = sessionOf(m);
  send(control(h.source, MT.GROUP_ACK, s.message_id, { group_ack: {} }));
  say({ event: 'closed' });
}

// What it has of each producer's messages: the next id it hands on, the
// later ones held until the gap before them closes, and its retransmission
// requests under way. A group producer's first message it sees sets where it
// starts.
const producers = new Map();
const RTX_INTERVAL_MS = 100;
const RTX_TRIES = 30;

function producerOf(key, firstId) {
  let p = producers.get(key);
  if (!p) {
    p = { next: firstId, held: new Map(), pending: new Map() };
    producers.set(key, p);
  }
  return p;
}

function handOn(p) {
  while (p.held.has(p.next)) {
    say(p.held.get(p.next));
    p.held.delete(p.next);
    p.next += 1;
  }
}

function stopRequest(p, id) {
  const pending = p.pending.get(id);
  if (pending) clearInterval(pending.timer);
  p.pending.delete(id);
}

// Asks `producer` for message `id` again until it comes or the tries run out;
// then it is reported lost and the ones after it go on.
function requestAgain(producer, key, id, sessionType) {
  const p = producers.get(key);
  const request = () => send({
    publish: {
      header: { source: own, destination: producer, identity: token(), fanout: 1, version: VERSION, ttl: TTL },
      session: { session_type: sessionType, session_message_type: MT.RTX_REQUEST, session_id: session.id, message_id: id },
      msg: { app_payload: {} },
    },
  });
  const pending = { tries: 1, timer: null };
  pending.timer = setInterval(() => serially(async () => {
    if (p.pending.get(id) !== pending) return;
    if (pending.tries >= RTX_TRIES) {
      stopRequest(p, id);
      p.held.set(id, { event: 'lost', from: show(producer), message_id: id });
      handOn(p);
      return;
    }
    pending.tries += 1;
    request();
  }), RTX_INTERVAL_MS);
  p.pending.set(id, pending);
  request();
  say({ event: 'rtx_request', to: show(producer), message_id: id });
}

// A message (or a retransmission reply) of a producer: opened, checked against
// its header, acknowledged (a reply is not: its request stood for the
// acknowledgement) and handed on in the producer's order.
async function onData(m, { reply = false } = {}) {
  const h = m.publish.header;
  const s = sessionOf(m);
  const key = show(h.source);
  const id = s.message_id ?? 0;
  const p = producerOf(key, id);
  const ack = () => send({
    publish: {
      header: { source: own, destination: h.source, identity: token(), fanout: 1, version: VERSION, ttl: TTL },
      session: { session_type: s.session_type, session_message_type: MT.MSG_ACK, session_id: s.session_id, message_id: id },
      msg: { app_payload: {} },
    },
  });
  if (id < p.next || p.held.has(id)) {
    // Had it already (a resend whose acknowledgement got lost).
    stopRequest(p, id);
    if (!reply) ack();
    return;
  }
  if (reply && h.error) {
    stopRequest(p, id);
    p.held.set(id, { event: 'lost', from: key, message_id: id });
    handOn(p);
    return;
  }
  const app = m.publish.msg?.app_payload;
  if (!app) throw new Error('data message without an application payload');
  if (!session.state) throw new Error('data message before the welcome');
  const sealed = decodeMls(app.blob ?? Buffer.alloc(0));
  if (sealed.wireformat !== 'mls_private_message') throw new Error('data message is not an MLS private message');
  const st = session.state;
  const pm = sealed.privateMessage;
  if (Number(pm.epoch) !== Number(st.groupContext.epoch)) throw new Error(`data message of epoch ${pm.epoch}, ours is ${epoch()}`);
  if (pm.contentType !== 'application') throw new Error('data message is not an MLS application message');
  const opened = await unprotectPrivateMessage(st.keySchedule.senderDataSecret, pm, st.secretTree, st.ratchetTree,
    st.groupContext, st.clientConfig.keyRetentionConfig, suite);
  session.state = { ...st, secretTree: opened.tree };
  if (opened.content.content.contentType !== 'application') throw new Error('data message is not an MLS application message');
  const carried = Buffer.from(pm.authenticatedData ?? []);
  if (!carried.equals(aadOf(m))) throw new Error('header integrity mismatch');
  // The sender's MLS credential is its token: its subject is who sent it.
  const leaf = st.ratchetTree[2 * opened.content.content.sender.leafIndex]?.leaf;
  const senderToken = leaf?.credential.credentialType === 'basic' ? new TextDecoder().decode(leaf.credential.identity) : '';
  const subject = tokenClaims(senderToken)?.sub ?? null;
  const plaintext = opened.content.content.applicationData;
  if (reply) say({ event: 'rtx_reply', from: key, message_id: id });
  else ack();
  stopRequest(p, id);
  p.held.set(id, {
    event: 'message', text: Buffer.from(plaintext).toString('utf8'), from: key, subject, message_id: id, epoch: epoch(),
  });
  for (let missing = p.next; missing < id; missing++)
    if (!p.held.has(missing) && !p.pending.has(missing)) requestAgain(h.source, key, missing, s.session_type);
  handOn(p);
}

// Seals `text` into a data message as it stands, its header record as the
// ciphertext's authenticated data.
async function seal(m, text) {
  const r = await createApplicationMessage(session.state, new TextEncoder().encode(text), suite, aadOf(m));
  session.state = r.newState;
  m.publish.msg.app_payload.blob = Buffer.from(encodeMlsMessage({
    version: 'mls10', wireformat: 'mls_private_message', privateMessage: r.privateMessage,
  }));
}

const SENT_KEPT = 1000;

async function publish(cmd) {
  if (!session.state) throw new Error('not in a group yet');
  if (cmd.tamper !== undefined && cmd.tamper !== 'payload_type') throw new Error(`unknown tamper ${cmd.tamper}`);
  const id = session.nextMessageId + 1;
  const m = publishMessage({
    to: session.channel, type: MT.MSG, id, content: { app_payload: { payload_type: 'msg' } }, fanout: GROUP_FANOUT,
  });
  await seal(m, cmd.text);
  if (cmd.tamper === 'payload_type') {
    m.publish.msg.app_payload.payload_type = 'tampered';
  } else {
    session.nextMessageId = id;
    session.sent.set(id, cmd.text);
    if (session.sent.size > SENT_KEPT) session.sent.delete(session.sent.keys().next().value);
  }
  send(m);
  say({ event: 'published', message_id: id, epoch: epoch() });
}

// A member that missed one of our messages asks for it again: it gets it
// sealed afresh under the reply's own header, or an error reply when it is
// no longer kept.
async function onRtxRequest(m) {
  const h = m.publish.header;
  const s = sessionOf(m);
  const text = session.sent.get(s.message_id);
  const reply = publishMessage({ to: h.source, type: MT.RTX_REPLY, id: s.message_id, content: { app_payload: {} } });
  if (text === undefined) {
    reply.publish.header.error = true;
  } else {
    reply.publish.msg.app_payload.payload_type = 'msg';
    await seal(reply, text);
  }
  send(reply);
  say({ event: 'rtx', message_id: s.message_id, to: show(h.source), kept: text !== undefined });
}

async function onPublish(m) {
  const s = sessionOf(m);
  const type = s.session_message_type ?? 0;
  const h = m.publish.header;
  if (!linkKey || !h.header_mac || h.header_mac.length !== 32 || !crypto.timingSafeEqual(Buffer.from(h.header_mac), mac(h))) {
    say({ event: 'refused', type, why: 'header MAC' });
    return;
  }
  if (type >= MT.DISCOVERY_REQUEST) {
    const why = checkControl(m);
    if (why) {
      say({ event: 'refused', type, why });
      return;
    }
    if (type !== MT.DISCOVERY_REQUEST && type !== MT.JOIN_REQUEST && session.moderator
        && s.session_id !== session.id) {
      say({ event: 'refused', type, why: 'another session' });
      return;
    }
    // The group's changes come from its moderator only.
    const moderatorOnly = type === MT.GROUP_WELCOME || type === MT.GROUP_UPDATE || type === MT.GROUP_CLOSE;
    if (moderatorOnly && (!session.moderator || show(h.source) !== show(session.moderator))) {
      say({ event: 'refused', type, why: 'not from the moderator' });
      return;
    }
  }
  switch (type) {
    case MT.DISCOVERY_REQUEST: return onDiscoveryRequest(m);
    case MT.JOIN_REQUEST: return onJoinRequest(m);
    case MT.GROUP_WELCOME: return onWelcome(m);
    case MT.GROUP_UPDATE: return onGroupUpdate(m);
    case MT.GROUP_CLOSE: return onGroupClose(m);
    case MT.MSG: return onData(m);
    case MT.RTX_REPLY: return onData(m, { reply: true });
    case MT.RTX_REQUEST: return onRtxRequest(m);
    case MT.MSG_ACK:
      say({ event: 'ack', from: show(h.source), message_id: s.message_id });
      return undefined;
    case MT.HEARTBEAT: return undefined;
    default:
      say({ event: 'refused', type, why: 'not handled by this member' });
      return undefined;
  }
}

function heartbeat() {
  if (!session.state || !session.control) return;
  // A zero field stays off the wire (as the signer on the other end re-encodes it).
  const beat = epoch() ? { epoch: Long.fromNumber(epoch(), true) } : {};
  send(control(session.control, MT.HEARTBEAT, crypto.randomBytes(4).readUInt32LE() || 1, { heartbeat: beat },
    { fanout: GROUP_FANOUT }));
}

// Messages are handled one at a time, in arrival order.
let chain = Promise.resolve();
const serially = (f) => {
  chain = chain.then(f).catch((e) => say({ event: 'error', error: String(e?.message ?? e) }));
};

let ready = false;
// The share of arriving data messages and retransmission replies it loses on purpose.
let lossShare = 0;
call.on('data', (m) => {
  if (m.link?.link_negotiation) {
    onNegotiated(m.link.link_negotiation);
    subscribe(own).then(() => {
      ready = true;
      say({ event: 'ready' });
    }, (e) => fatal(e));
    return;
  }
  if (m.subscription_ack) {
    const w = pendingSubs.get(u64(m.subscription_ack.subscription_id).toString());
    if (!w) return;
    pendingSubs.delete(u64(m.subscription_ack.subscription_id).toString());
    if (m.subscription_ack.success) w.resolve();
    else w.reject(new Error(`subscription refused: ${m.subscription_ack.error}`));
    return;
  }
  if (m.publish && ready) {
    const type = m.publish.session?.session_message_type ?? 0;
    if ((type === MT.MSG || type === MT.RTX_REPLY) && Math.random() < lossShare) {
      say({ event: 'dropped', type, message_id: m.publish.session?.message_id ?? 0 });
      return;
    }
    serially(() => onPublish(m));
  }
});
call.on('end', () => fatal('the node ended the stream'));

if (config.heartbeat_ms) setInterval(heartbeat, config.heartbeat_ms).unref();

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  if (line.trim() === '') return;
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    say({ event: 'error', error: 'command is not JSON' });
    return;
  }
  if (cmd.op === 'quit') process.exit(0);
  if (cmd.op === 'publish') serially(() => publish(cmd));
  else if (cmd.op === 'lose') lossShare = Number(cmd.share) || 0;
  else say({ event: 'error', error: `unknown op ${cmd.op}` });
});
rl.on('close', () => process.exit(0));

// Independent MLS (RFC 9420) peer on ts-mls, cipher suite 0x0002
// (MLS_128_DHKEMP256_AES128GCM_SHA256_P256), for the interop suites and the MLS
// benchmark. Test-only; never shipped.
//
// Protocol: one JSON object per line on stdin, one JSON object per line on
// stdout, answered strictly in order. Every request has "op" and may have "id"
// (echoed back unchanged). A reply is {"id":..,"ok":true,...fields} or
// {"id":..,"ok":false,"error":"text"}; a failed request changes no state. Byte
// strings are lower-case hex. Every MLS message in or out is an RFC 9420
// MLSMessage (version, wire format, body), so key packages, welcomes, commits
// and application messages are all TLS-encoded MLSMessage bytes.
//
// One process holds any number of clients, each named by "client" (text). A
// client has one signature key pair and one basic credential for its lifetime,
// any number of unused key packages, and at most one group.
//
//   {"op":"new_client","client":C,"identity":TEXT | "identity_hex":HEX,
//    "signature_secret_key":HEX?,"signature_public_key":HEX?,"compressed":BOOL?}
//       -> {"signature_public_key":HEX}
//     Makes client C. The credential is the basic credential whose identity is
//     the UTF-8 of TEXT (or the bytes of HEX; default: the client name). Without
//     a given key pair a P-256 pair is drawn; its public key is the uncompressed
//     SEC1 point (65 bytes) unless "compressed" is true (33 bytes, which is what
//     ts-mls's own keygen produces). The secret key is the 32-byte scalar.
//   {"op":"key_package","client":C} -> {"key_package":HEX,"ref":HEX}
//     A fresh key package (MLSMessage, wire format mls_key_package) with
//     ts-mls's default capabilities (which GREASE some values at random) and
//     lifetime; C keeps its private keys until a welcome uses it. Makes C with
//     the defaults of new_client when it does not exist yet.
//   {"op":"create_group","client":C,"group_id":HEX?} -> {"group_id":HEX,"epoch":0}
//     Default group id: 16 random bytes.
//   {"op":"commit","client":C,"add":[HEX..]?,"remove":[LEAF..]?,
//    "remove_identities":[TEXT..]?,"wire":"private"|"public"?,"ratchet_tree":BOOL?}
//       -> {"commit":HEX,"welcome":HEX|null,"epoch":N,"ratchet_tree":HEX}
//     One commit carrying Remove proposals (by leaf index, or for every member
//     whose credential identity is TEXT) and Add proposals (key packages as
//     MLSMessage or bare KeyPackage), applied to C at once (ts-mls keeps no
//     pending commit). With no proposals, or with a removal, the commit carries
//     an UpdatePath. "wire" (default "private") chooses PrivateMessage or
//     PublicMessage framing; "ratchet_tree" (default true) puts the
//     ratchet_tree extension into the welcome's GroupInfo. "ratchet_tree" in the
//     reply is the TLS-encoded tree of the new epoch.
//   {"op":"add","client":C,"key_packages":[HEX..] | "key_package":HEX,...}     same as commit with add
//   {"op":"remove","client":C,"leaves":[N..] | "identities":[TEXT..],...}    same as commit with remove
//   {"op":"update","client":C,"wire":..?}  an empty commit, which always carries an UpdatePath
//   {"op":"join","client":C,"welcome":HEX,"ratchet_tree":HEX?} -> {"group_id":HEX,"epoch":N,"leaf":N}
//     Joins from a welcome answering one of C's key packages; without
//     "ratchet_tree" the welcome's ratchet_tree extension must carry the tree.
//   {"op":"process","client":C,"message":HEX}
//       -> {"kind":"commit","epoch":N,"removed":BOOL}
//        | {"kind":"proposal","epoch":N}
//        | {"kind":"application","epoch":N,"plaintext":HEX,"authenticated_data":HEX}
//     Processes any PrivateMessage or PublicMessage of C's group (a commit moves
//     C to the next epoch; "removed" tells that the commit removed C).
//   {"op":"protect","client":C,"plaintext":HEX,"authenticated_data":HEX?} -> {"message":HEX}
//   {"op":"unprotect","client":C,"message":HEX} -> {"plaintext":HEX,"authenticated_data":HEX,"epoch":N}
//     An application PrivateMessage; anything else fails.
//   {"op":"state","client":C}
//       -> {"group_id":HEX,"epoch":N,"leaf":N,"epoch_authenticator":HEX,
//           "tree_hash":HEX,"members":[{"leaf":N,"identity":TEXT,"identity_hex":HEX,
//           "signature_public_key":HEX}..]}
//     Two members in the same state report the same epoch_authenticator.
//   {"op":"export","client":C,"label":TEXT,"context":HEX?,"length":N} -> {"secret":HEX}   MLS-Exporter
//   {"op":"drop","client":C} -> {}      forgets client C
//   {"op":"bench","sizes":[2,16,128]?,"iterations":N?,"payload":1024?} -> {"results":[..]}
//     See runBench below; the same runs with `node mls_peer.mjs --bench [sizes]
//     [iterations]`, printing one JSON object.
//   {"op":"group_bench","sizes":[10,100,1000]?,"iterations":N?,"checked":BOOL?} -> {"results":[..]}
//     See runGroupBench below; also `node mls_peer.mjs --group-bench [sizes]
//     [iterations] [checked|unchecked]`.
//   {"op":"quit"} -> {} and the process exits.
//
// Reaching end of input ends the process with status 0.

import { createInterface } from 'node:readline';
import { randomBytes } from 'node:crypto';
import {
  acceptAll,
  createApplicationMessage,
  createCommit,
  createGroup,
  decodeMlsMessage,
  defaultCapabilities,
  defaultLifetime,
  emptyPskIndex,
  encodeMlsMessage,
  generateKeyPackageWithKey,
  getCiphersuiteFromName,
  getCiphersuiteImpl,
  joinGroup,
  mlsExporter,
  processMessage,
} from 'ts-mls';
import { defaultClientConfig } from 'ts-mls/clientConfig.js';
import { decodeKeyPackage, makeKeyPackageRef } from 'ts-mls/keyPackage.js';
import { decodeRatchetTree, encodeRatchetTree } from 'ts-mls/ratchetTree.js';
import { p256 } from '@noble/curves/nist.js';

const SUITE = 'MLS_128_DHKEMP256_AES128GCM_SHA256_P256';
const impl = await getCiphersuiteImpl(getCiphersuiteFromName(SUITE));

const hex = (u8) => Buffer.from(u8).toString('hex');
const unhex = (h, what) => {
  if (typeof h !== 'string' || !/^([0-9a-fA-F]{2})*$/.test(h)) throw new Error(`${what}: expected hex`);
  return new Uint8Array(Buffer.from(h, 'hex'));
};
const utf8 = new TextEncoder();
const utf8d = new TextDecoder('utf-8', { fatal: false });

// ---------- clients ----------

const clients = new Map();

function client(name, { create = false } = {}) {
  if (typeof name !== 'string') throw new Error('"client" must be a text');
  let c = clients.get(name);
  if (!c && create) c = newClient({ client: name });
  if (!c) throw new Error(`no client ${name}`);
  return c;
}

function newClient(req) {
  const name = req.client;
  if (typeof name !== 'string') throw new Error('"client" must be a text');
  if (clients.has(name)) throw new Error(`client ${name} exists`);
  const identity = req.identity_hex !== undefined ? unhex(req.identity_hex, 'identity_hex')
    : utf8.encode(req.identity ?? name);
  let signKey;
  let publicKey;
  if (req.signature_secret_key !== undefined) {
    signKey = unhex(req.signature_secret_key, 'signature_secret_key');
    publicKey = req.signature_public_key !== undefined ? unhex(req.signature_public_key, 'signature_public_key')
      : p256.getPublicKey(signKey, req.compressed === true);
  } else {
    signKey = p256.utils.randomSecretKey();
    publicKey = p256.getPublicKey(signKey, req.compressed === true);
  }
  const c = {
    name,
    credential: { credentialType: 'basic', identity },
    sig: { signKey, publicKey },
    pending: [], // [{ref, publicPackage, privatePackage}]
    state: undefined,
  };
  clients.set(name, c);
  return c;
}

function group(c) {
  if (!c.state) throw new Error(`client ${c.name} has no group`);
  return c.state;
}

function decodeMessage(h, what) {
  const bytes = unhex(h, what);
  const r = decodeMlsMessage(bytes, 0);
  if (!r) throw new Error(`${what}: not an MLSMessage`);
  if (r[1] !== bytes.length) throw new Error(`${what}: ${bytes.length - r[1]} bytes after the MLSMessage`);
  return r[0];
}

// A key package as an MLSMessage (wire format 5) or a bare KeyPackage. For suite
// 2 the two cannot be confused: the second u16 is the wire format (5) in one
// and the cipher suite (2) in the other.
function decodeKeyPackageInput(h) {
  const bytes = unhex(h, 'key package');
  if (bytes.length >= 4 && bytes[2] === 0 && bytes[3] === 5) {
    const m = decodeMessage(h, 'key package');
    if (m.wireformat !== 'mls_key_package') throw new Error('key package: MLSMessage is not a key package');
    return m.keyPackage;
  }
  const r = decodeKeyPackage(bytes, 0);
  if (!r || r[1] !== bytes.length) throw new Error('key package: does not decode');
  return r[0];
}

const encodeMessage = (content) => hex(encodeMlsMessage({ version: 'mls10', ...content }));

const epochOf = (state) => Number(state.groupContext.epoch);

function leaves(state) {
  const out = [];
  state.ratchetTree.forEach((node, i) => {
    if (i % 2 === 0 && node && node.nodeType === 'leaf') out.push({ leaf: i / 2, node: node.leaf });
  });
  return out;
}

// ---------- operations ----------

async function keyPackage(c) {
  const { publicPackage, privatePackage } = await generateKeyPackageWithKey(
    c.credential, defaultCapabilities(), defaultLifetime, [], c.sig, impl);
  const ref = await makeKeyPackageRef(publicPackage, impl.hash);
  c.pending.push({ ref: hex(ref), publicPackage, privatePackage });
  return { key_package: encodeMessage({ wireformat: 'mls_key_package', keyPackage: publicPackage }), ref: hex(ref) };
}

async function commit(c, req) {
  const state = group(c);
  const proposals = [];
  const removeLeaves = new Set();
  for (const l of req.remove ?? []) {
    if (!Number.isInteger(l) || l < 0) throw new Error('remove: leaf indices are non-negative integers');
    removeLeaves.add(l);
  }
  for (const who of req.remove_identities ?? []) {
    const found = leaves(state).filter(({ node }) => node.credential.credentialType === 'basic'
      && utf8d.decode(node.credential.identity) === who);
    if (found.length === 0) throw new Error(`remove: no member with identity ${who}`);
    for (const f of found) removeLeaves.add(f.leaf);
  }
  for (const l of removeLeaves) proposals.push({ proposalType: 'remove', remove: { removed: l } });
  for (const kp of req.add ?? []) proposals.push({ proposalType: 'add', add: { keyPackage: decodeKeyPackageInput(kp) } });
  const wire = req.wire ?? 'private';
  if (wire !== 'private' && wire !== 'public') throw new Error('wire: "private" or "public"');
  const result = await createCommit({ state, cipherSuite: impl }, {
    extraProposals: proposals,
    wireAsPublicMessage: wire === 'public',
    ratchetTreeExtension: req.ratchet_tree ?? true,
  });
  c.state = result.newState;
  return {
    commit: hex(encodeMlsMessage(result.commit)),
    welcome: result.welcome ? encodeMessage({ wireformat: 'mls_welcome', welcome: result.welcome }) : null,
    epoch: epochOf(c.state),
    ratchet_tree: hex(encodeRatchetTree(c.state.ratchetTree)),
  };
}

async function join(c, req) {
  const m = decodeMessage(req.welcome, 'welcome');
  if (m.wireformat !== 'mls_welcome') throw new Error('welcome: MLSMessage is not a welcome');
  const refs = new Set(m.welcome.secrets.map((s) => hex(s.newMember)));
  const idx = c.pending.findIndex((p) => refs.has(p.ref));
  if (idx < 0) throw new Error('welcome: answers none of this client\'s key packages');
  let tree;
  if (req.ratchet_tree !== undefined) {
    const bytes = unhex(req.ratchet_tree, 'ratchet_tree');
    const r = decodeRatchetTree(bytes, 0);
    if (!r || r[1] !== bytes.length) throw new Error('ratchet_tree: does not decode');
    tree = r[0];
  }
  const kp = c.pending[idx];
  c.state = await joinGroup(m.welcome, kp.publicPackage, kp.privatePackage, emptyPskIndex, impl, tree);
  c.pending.splice(idx, 1);
  return { group_id: hex(c.state.groupContext.groupId), epoch: epochOf(c.state), leaf: c.state.privatePath.leafIndex };
}

async function processOne(c, messageHex) {
  const state = group(c);
  const m = decodeMessage(messageHex, 'message');
  if (m.wireformat !== 'mls_private_message' && m.wireformat !== 'mls_public_message')
    throw new Error(`message: wire format ${m.wireformat} is not a group message`);
  const aad = m.wireformat === 'mls_private_message' ? m.privateMessage.authenticatedData
    : m.publicMessage.content.authenticatedData;
  const r = await processMessage(m, state, emptyPskIndex, acceptAll, impl);
  c.state = r.newState;
  if (r.kind === 'applicationMessage') {
    return { kind: 'application', epoch: epochOf(c.state), plaintext: hex(r.message), authenticated_data: hex(aad ?? []) };
  }
  const contentType = m.wireformat === 'mls_public_message' ? m.publicMessage.content.contentType
    : m.privateMessage.contentType;
  return {
    kind: contentType === 'proposal' ? 'proposal' : 'commit',
    epoch: epochOf(c.state),
    removed: c.state.groupActiveState.kind === 'removedFromGroup',
  };
}

async function protect(c, req) {
  const aad = req.authenticated_data !== undefined ? unhex(req.authenticated_data, 'authenticated_data') : new Uint8Array();
  const r = await createApplicationMessage(group(c), unhex(req.plaintext, 'plaintext'), impl, aad);
  c.state = r.newState;
  return { message: encodeMessage({ wireformat: 'mls_private_message', privateMessage: r.privateMessage }) };
}

function stateOf(c) {
  const s = group(c);
  return {
    group_id: hex(s.groupContext.groupId),
    epoch: epochOf(s),
    leaf: s.privatePath.leafIndex,
    epoch_authenticator: hex(s.keySchedule.epochAuthenticator),
    tree_hash: hex(s.groupContext.treeHash),
    members: leaves(s).map(({ leaf, node }) => ({
      leaf,
      identity: node.credential.credentialType === 'basic' ? utf8d.decode(node.credential.identity) : '',
      identity_hex: node.credential.credentialType === 'basic' ? hex(node.credential.identity) : '',
      signature_public_key: hex(node.signaturePublicKey),
    })),
  };
}

async function handle(req) {
  switch (req.op) {
    case 'new_client':
      return { signature_public_key: hex(newClient(req).sig.publicKey) };
    case 'key_package':
      return keyPackage(client(req.client, { create: true }));
    case 'create_group': {
      const c = client(req.client);
      if (c.state) throw new Error(`client ${c.name} already has a group`);
      const gid = req.group_id !== undefined ? unhex(req.group_id, 'group_id') : new Uint8Array(randomBytes(16));
      const { publicPackage, privatePackage } = await generateKeyPackageWithKey(
        c.credential, defaultCapabilities(), defaultLifetime, [], c.sig, impl);
      c.state = await createGroup(gid, publicPackage, privatePackage, [], impl);
      return { group_id: hex(gid), epoch: 0 };
    }
    case 'commit':
      return commit(client(req.client), req);
    case 'add': {
      const add = req.key_packages ?? (req.key_package !== undefined ? [req.key_package] : []);
      if (add.length === 0) throw new Error('add: no key package');
      return commit(client(req.client), { ...req, add, remove: [] });
    }
    case 'remove': {
      if ((req.leaves ?? []).length === 0 && (req.identities ?? []).length === 0) throw new Error('remove: nobody named');
      return commit(client(req.client), { ...req, add: [], remove: req.leaves, remove_identities: req.identities });
    }
    case 'update':
      return commit(client(req.client), { ...req, add: [], remove: [] });
    case 'join':
      return join(client(req.client), req);
    case 'process':
      return processOne(client(req.client), req.message);
    case 'protect':
      return protect(client(req.client), req);
    case 'unprotect': {
      const c = client(req.client);
      const m = decodeMessage(req.message, 'message');
      if (m.wireformat !== 'mls_private_message' || m.privateMessage.contentType !== 'application')
        throw new Error('message: not an application PrivateMessage');
      const r = await processOne(c, req.message);
      return { plaintext: r.plaintext, authenticated_data: r.authenticated_data, epoch: r.epoch };
    }
    case 'state':
      return stateOf(client(req.client));
    case 'export': {
      const s = group(client(req.client));
      const ctx = req.context !== undefined ? unhex(req.context, 'context') : new Uint8Array();
      const secret = await mlsExporter(s.keySchedule.exporterSecret, String(req.label ?? ''), ctx, req.length ?? 32, impl);
      return { secret: hex(secret) };
    }
    case 'drop':
      if (!clients.delete(req.client)) throw new Error(`no client ${req.client}`);
      return {};
    case 'bench':
      return { results: await runBench(req.sizes ?? [2, 16, 128], req.iterations ?? 20, req.payload ?? 1024) };
    case 'group_bench':
      return { results: await runGroupBench(req.sizes ?? [10, 100, 1000], req.iterations ?? 5, req.checked === true) };
    case 'quit':
      return {};
    default:
      throw new Error(`unknown op ${JSON.stringify(req.op)}`);
  }
}

// ---------- benchmark ----------
//
// For each group size N: the creator makes a group, adds N-1 members in one
// commit and then commits once with an UpdatePath, so its direct path holds
// keys; member 1 joins and follows. Then, each timed on its own (microseconds
// per operation, mean over `iterations`):
//   commit_add_us     the creator commits the addition of one fresh key package
//                     (always from the same N-member state: ts-mls states are
//                     immutable values, so every round starts from the same epoch)
//   process_commit_us member 1 processes such a commit
//   welcome_join_us   the added member joins from its welcome (tree in the extension)
//   protect_us        the creator protects an application message of `payload` bytes
//   unprotect_us      member 1 unprotects it (in order, one generation each)
async function runBench(sizes, iterations, payload) {
  const results = [];
  const now = () => process.hrtime.bigint();
  const usPer = (t0, t1, n) => Number(t1 - t0) / 1000 / n;
  for (const n of sizes) {
    if (!Number.isInteger(n) || n < 2) throw new Error('bench: sizes are integers >= 2');
    const mk = async (name) => {
      const sk = p256.utils.randomSecretKey();
      const cred = { credentialType: 'basic', identity: utf8.encode(name) };
      const sig = { signKey: sk, publicKey: p256.getPublicKey(sk, false) };
      const kp = await generateKeyPackageWithKey(cred, defaultCapabilities(), defaultLifetime, [], sig, impl);
      return { cred, sig, ...kp };
    };
    const creator = await mk('creator');
    let a = await createGroup(new Uint8Array(randomBytes(16)), creator.publicPackage, creator.privatePackage, [], impl);
    const members = [];
    for (let i = 1; i < n; i++) members.push(await mk(`member-${i}`));
    const add = await createCommit({ state: a, cipherSuite: impl }, {
      extraProposals: members.map((m) => ({ proposalType: 'add', add: { keyPackage: m.publicPackage } })),
      ratchetTreeExtension: true,
    });
    a = add.newState;
    let b = await joinGroup(add.welcome, members[0].publicPackage, members[0].privatePackage, emptyPskIndex, impl);
    const upd = await createCommit({ state: a, cipherSuite: impl }, {});
    a = upd.newState;
    b = (await processMessage(upd.commit, b, emptyPskIndex, acceptAll, impl)).newState;

    const joiners = [];
    for (let i = 0; i < iterations; i++) joiners.push(await mk(`joiner-${i}`));
    const commits = [];
    let t0 = now();
    for (const j of joiners) {
      commits.push(await createCommit({ state: a, cipherSuite: impl }, {
        extraProposals: [{ proposalType: 'add', add: { keyPackage: j.publicPackage } }],
        ratchetTreeExtension: true,
      }));
    }
    let t1 = now();
    const commitUs = usPer(t0, t1, iterations);

    t0 = now();
    for (const c of commits) await processMessage(c.commit, b, emptyPskIndex, acceptAll, impl);
    t1 = now();
    const processUs = usPer(t0, t1, iterations);

    t0 = now();
    for (let i = 0; i < iterations; i++)
      await joinGroup(commits[i].welcome, joiners[i].publicPackage, joiners[i].privatePackage, emptyPskIndex, impl);
    t1 = now();
    const joinUs = usPer(t0, t1, iterations);

    const body = new Uint8Array(randomBytes(payload));
    const rounds = iterations * 10;
    const msgs = [];
    t0 = now();
    for (let i = 0; i < rounds; i++) {
      const r = await createApplicationMessage(a, body, impl);
      a = r.newState;
      msgs.push({ version: 'mls10', wireformat: 'mls_private_message', privateMessage: r.privateMessage });
    }
    t1 = now();
    const protectUs = usPer(t0, t1, rounds);

    t0 = now();
    for (const m of msgs) b = (await processMessage(m, b, emptyPskIndex, acceptAll, impl)).newState;
    t1 = now();
    const unprotectUs = usPer(t0, t1, rounds);

    results.push({
      members: n,
      iterations,
      payload,
      commit_add_us: commitUs,
      process_commit_us: processUs,
      welcome_join_us: joinUs,
      protect_us: protectUs,
      unprotect_us: unprotectUs,
    });
  }
  return results;
}

// Group growth and shrinking. For each size N the creator makes a group and
// adds N-2 members in one commit (so the tree is the creator's path over
// leaves), member 1 joins from the welcome. Then, `iterations` times each, from
// the same states (ts-mls states are immutable values):
//   add_us             the creator commits the addition of the N-th member, welcome included
//   process_add_us     member 1 processes that commit
//   remove_us          from the N-member group, the creator commits the removal of leaf N/2
//   process_remove_us  member 1 processes that commit
// with the sizes of the add commit, its welcome (ratchet tree in the GroupInfo)
// and the remove commit. Commits are PublicMessages. With `checked`, every
// credential is a token {"sub":name,"pubkey":base64 of the signature key} and
// the authentication service accepts a leaf only when its token parses and
// names the leaf's signature key; otherwise credentials are plain names and
// ts-mls's default service accepts everyone. Times are medians, microseconds.
async function runGroupBench(sizes, iterations, checked) {
  if (!Number.isInteger(iterations) || iterations < 1) throw new Error('group_bench: iterations is an integer >= 1');
  const authService = {
    async validateCredential(credential, signaturePublicKey) {
      if (credential.credentialType !== 'basic') return false;
      let claims;
      try {
        claims = JSON.parse(utf8d.decode(credential.identity));
      } catch {
        return false;
      }
      return claims !== null && typeof claims === 'object' && typeof claims.sub === 'string'
        && claims.pubkey === Buffer.from(signaturePublicKey).toString('base64');
    },
  };
  const config = checked ? { ...defaultClientConfig, authService } : defaultClientConfig;
  const now = () => process.hrtime.bigint();
  const median = (xs) => {
    const s = [...xs].sort((x, y) => x - y);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const timed = async (f) => {
    const samples = [];
    let last;
    for (let i = 0; i < iterations; i++) {
      const t0 = now();
      last = await f(i);
      samples.push(Number(now() - t0) / 1000);
    }
    return [median(samples), last];
  };
  const mk = async (name) => {
    const sk = p256.utils.randomSecretKey();
    const publicKey = p256.getPublicKey(sk, false);
    const identity = checked
      ? utf8.encode(JSON.stringify({ sub: name, pubkey: Buffer.from(publicKey).toString('base64') }))
      : utf8.encode(name);
    const cred = { credentialType: 'basic', identity };
    const kp = await generateKeyPackageWithKey(cred, defaultCapabilities(), defaultLifetime, [], { signKey: sk, publicKey }, impl);
    return { cred, ...kp };
  };
  const addOf = (m) => ({ proposalType: 'add', add: { keyPackage: m.publicPackage } });
  const results = [];
  for (const n of sizes) {
    if (!Number.isInteger(n) || n < 4) throw new Error('group_bench: sizes are integers >= 4');
    const creator = await mk('creator');
    let a = await createGroup(new Uint8Array(randomBytes(16)), creator.publicPackage, creator.privatePackage, [], impl, config);
    const members = [];
    for (let i = 1; i < n - 1; i++) members.push(await mk(`member-${i}`));
    const grow = await createCommit({ state: a, cipherSuite: impl }, {
      extraProposals: members.map(addOf), ratchetTreeExtension: true, wireAsPublicMessage: true,
    });
    a = grow.newState;
    const b = await joinGroup(grow.welcome, members[0].publicPackage, members[0].privatePackage, emptyPskIndex, impl,
      undefined, undefined, config);

    const nth = await mk(`member-${n - 1}`);
    const add = { extraProposals: [addOf(nth)], ratchetTreeExtension: true, wireAsPublicMessage: true };
    const [addUs, added] = await timed(() => createCommit({ state: a, cipherSuite: impl }, add));
    const [processAddUs, afterAdd] = await timed(() => processMessage(added.commit, b, emptyPskIndex, acceptAll, impl));
    if (afterAdd.newState.ratchetTree.length === 0) throw new Error('group_bench: add not applied');

    const full = added.newState;
    const fullB = afterAdd.newState;
    const removed = Math.floor(n / 2);
    const remove = { extraProposals: [{ proposalType: 'remove', remove: { removed } }], wireAsPublicMessage: true };
    const [removeUs, rm] = await timed(() => createCommit({ state: full, cipherSuite: impl }, remove));
    const [processRemoveUs] = await timed(() => processMessage(rm.commit, fullB, emptyPskIndex, acceptAll, impl));

    results.push({
      members: n,
      iterations,
      checked,
      add_us: addUs,
      process_add_us: processAddUs,
      remove_us: removeUs,
      process_remove_us: processRemoveUs,
      add_commit_bytes: encodeMlsMessage(added.commit).length,
      welcome_bytes: encodeMlsMessage({ version: 'mls10', wireformat: 'mls_welcome', welcome: added.welcome }).length,
      remove_commit_bytes: encodeMlsMessage(rm.commit).length,
    });
  }
  return results;
}

// ---------- main ----------

if (process.argv[2] === '--group-bench') {
  const sizes = process.argv[3] ? process.argv[3].split(',').map(Number) : [10, 100, 1000];
  const iterations = process.argv[4] ? Number(process.argv[4]) : 5;
  const checked = process.argv[5] === 'checked';
  process.stdout.write(`${JSON.stringify({ results: await runGroupBench(sizes, iterations, checked) })}\n`);
  process.exit(0);
}

if (process.argv[2] === '--bench') {
  const sizes = process.argv[3] ? process.argv[3].split(',').map(Number) : [2, 16, 128];
  const iterations = process.argv[4] ? Number(process.argv[4]) : 20;
  process.stdout.write(`${JSON.stringify({ results: await runBench(sizes, iterations, 1024) })}\n`);
  process.exit(0);
}

const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of rl) {
  if (line.trim() === '') continue;
  let req;
  let reply;
  try {
    req = JSON.parse(line);
    if (req === null || typeof req !== 'object' || Array.isArray(req)) throw new Error('request is not an object');
    reply = { id: req.id ?? null, ok: true, ...(await handle(req)) };
  } catch (e) {
    reply = { id: req && typeof req === 'object' ? req.id ?? null : null, ok: false, error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(`${JSON.stringify(reply)}\n`);
  if (req && req.op === 'quit') break;
}
process.exit(0);

// Drives two mls_peer.mjs processes against each other through their JSON-line
// protocol only, the way the C++ suites drive one: a group made in one process
// takes members from the other, welcomes, UpdatePath commits, removal and
// re-add cross the process boundary as hex MLSMessages, and both sides must
// end every step in the same epoch with the same epoch authenticator.
// Exits 0 when every check holds, 1 with the first failure otherwise.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';

const here = dirname(fileURLToPath(import.meta.url));

function startPeer(label) {
  const child = spawn(process.execPath, [join(here, 'mls_peer.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  let next = 0;
  return {
    label,
    async call(op, fields = {}) {
      const id = next++;
      child.stdin.write(`${JSON.stringify({ id, op, ...fields })}\n`);
      const { value, done } = await lines.next();
      assert.ok(!done, `${label}: peer closed its output`);
      const reply = JSON.parse(value);
      assert.equal(reply.id, id, `${label}: replies out of order`);
      return reply;
    },
    async ok(op, fields) {
      const reply = await this.call(op, fields);
      assert.ok(reply.ok, `${label} ${op}: ${reply.error}`);
      return reply;
    },
    async close() {
      await this.call('quit');
      child.stdin.end();
    },
  };
}

const a = startPeer('A');
const b = startPeer('B');
const hello = Buffer.from('hello across processes').toString('hex');

async function sameState(pairs) {
  const states = await Promise.all(pairs.map(([p, c]) => p.ok('state', { client: c })));
  for (const s of states.slice(1)) {
    assert.equal(s.epoch, states[0].epoch, 'epochs differ');
    assert.equal(s.epoch_authenticator, states[0].epoch_authenticator, 'epoch authenticators differ');
    assert.equal(s.tree_hash, states[0].tree_hash, 'tree hashes differ');
  }
  return states[0];
}

try {
  await a.ok('new_client', { client: 'alice' });
  await b.ok('new_client', { client: 'bob', identity: 'bob@example' });
  await a.ok('create_group', { client: 'alice', group_id: '0102030405' });

  // B's key package travels to A; A's welcome and commit travel back.
  const kpBob = await b.ok('key_package', { client: 'bob' });
  const added = await a.ok('add', { client: 'alice', key_package: kpBob.key_package });
  assert.equal(added.epoch, 1);
  assert.ok(added.welcome, 'an add must produce a welcome');
  const joined = await b.ok('join', { client: 'bob', welcome: added.welcome });
  assert.equal(joined.group_id, '0102030405');
  assert.equal(joined.leaf, 1);
  let st = await sameState([[a, 'alice'], [b, 'bob']]);
  assert.deepEqual(st.members.map((m) => m.identity), ['alice', 'bob@example']);

  // Application data both ways, with authenticated data carried in the clear.
  const m1 = await a.ok('protect', { client: 'alice', plaintext: hello, authenticated_data: 'aa55' });
  const r1 = await b.ok('unprotect', { client: 'bob', message: m1.message });
  assert.equal(r1.plaintext, hello);
  assert.equal(r1.authenticated_data, 'aa55');
  const m2 = await b.ok('protect', { client: 'bob', plaintext: 'ff00' });
  assert.equal((await a.ok('process', { client: 'alice', message: m2.message })).plaintext, 'ff00');

  // A message cannot be opened twice: its generation's key is gone.
  assert.equal((await b.call('unprotect', { client: 'bob', message: m1.message })).ok, false);
  // A commit is not an application message.
  assert.equal((await b.call('unprotect', { client: 'bob', message: added.commit })).ok, false);

  // An UpdatePath commit from the joined side, in both framings.
  for (const wire of ['private', 'public']) {
    const upd = await b.ok('update', { client: 'bob', wire });
    const p = await a.ok('process', { client: 'alice', message: upd.commit });
    assert.equal(p.kind, 'commit');
    st = await sameState([[a, 'alice'], [b, 'bob']]);
    assert.equal(st.epoch, upd.epoch);
  }

  // A third member from B's process, added by A with a PublicMessage commit that
  // bob processes; the welcome goes to carol in B's process.
  const kpCarol = await b.ok('key_package', { client: 'carol' });
  const addCarol = await a.ok('add', { client: 'alice', key_package: kpCarol.key_package, wire: 'public' });
  assert.equal((await b.ok('process', { client: 'bob', message: addCarol.commit })).kind, 'commit');
  await b.ok('join', { client: 'carol', welcome: addCarol.welcome });
  await sameState([[a, 'alice'], [b, 'bob'], [b, 'carol']]);

  // Removal: bob learns he was removed; carol follows to the next epoch.
  const rm = await a.ok('remove', { client: 'alice', identities: ['bob@example'] });
  const seenByBob = await b.ok('process', { client: 'bob', message: rm.commit });
  assert.equal(seenByBob.removed, true);
  assert.equal((await b.ok('process', { client: 'carol', message: rm.commit })).removed, false);
  st = await sameState([[a, 'alice'], [b, 'carol']]);
  assert.deepEqual(st.members.map((m) => m.identity), ['alice', 'carol']);

  // Re-add across epochs: bob's client makes a fresh key package and joins again.
  const kpBob2 = await b.ok('key_package', { client: 'bob' });
  const readd = await a.ok('add', { client: 'alice', key_package: kpBob2.key_package });
  await b.ok('process', { client: 'carol', message: readd.commit });
  await b.ok('join', { client: 'bob', welcome: readd.welcome });
  st = await sameState([[a, 'alice'], [b, 'bob'], [b, 'carol']]);
  assert.equal(st.members.length, 3);

  // A welcome without the ratchet_tree extension needs the tree given apart.
  const kpDan = await b.ok('key_package', { client: 'dan' });
  const addDan = await a.ok('add', { client: 'alice', key_package: kpDan.key_package, ratchet_tree: false });
  assert.equal((await b.call('join', { client: 'dan', welcome: addDan.welcome })).ok, false);
  await b.ok('join', { client: 'dan', welcome: addDan.welcome, ratchet_tree: addDan.ratchet_tree });

  // Exporters agree across processes.
  const ea = await a.ok('export', { client: 'alice', label: 'probe', length: 32 });
  const eb = await b.ok('export', { client: 'dan', label: 'probe', length: 32 });
  assert.equal(ea.secret, eb.secret);

  // Bad input is an error reply, and the peer keeps serving.
  assert.equal((await a.call('process', { client: 'alice', message: 'zz' })).ok, false);
  assert.equal((await a.call('no_such_op')).ok, false);
  assert.equal((await a.ok('state', { client: 'alice' })).epoch, st.epoch + 1);

  // The benchmark mode answers with one result per size.
  const bench = await a.ok('bench', { sizes: [2, 3], iterations: 2, payload: 64 });
  assert.deepEqual(bench.results.map((r) => r.members), [2, 3]);
  for (const r of bench.results) for (const k of ['commit_add_us', 'process_commit_us', 'welcome_join_us', 'protect_us', 'unprotect_us'])
    assert.ok(r[k] > 0, `bench ${k}`);

  await a.close();
  await b.close();
  console.log('mls_peer self-test: ok');
  process.exit(0);
} catch (e) {
  console.error(`mls_peer self-test: ${e.stack ?? e}`);
  process.exit(1);
}

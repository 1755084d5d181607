// Test-only gRPC peer on @grpc/grpc-js for the rpc conformance suite.
//   node grpc_peer.mjs server LIMIT        serves the conformance methods, prints "PORT <n>",
//                                          exits when stdin closes or on /t.S/Exit
//   node grpc_peer.mjs client PORT LIMIT   runs the client cases, prints "ok <case>" or
//                                          "fail <case>: <why>", exits 0 when all passed
import * as grpc from '@grpc/grpc-js';

const id = (x) => x;
const methods = ['Echo', 'Count', 'Bidi', 'Fail', 'Hang', 'Abort', 'Exit', 'Nope'];
const service = Object.fromEntries(methods.map((m) => [m, {
  path: `/t.S/${m}`, requestStream: true, responseStream: true,
  requestSerialize: id, requestDeserialize: id, responseSerialize: id, responseDeserialize: id,
}]));

function runServer(limit) {
  const server = new grpc.Server({ 'grpc.max_receive_message_length': limit });
  let cancels = 0;
  const firstMessage = (call, fn) => {
    let seen = false;
    call.on('data', (m) => { if (!seen) { seen = true; fn(m); } });
    call.on('end', () => { if (!seen) call.emit('error', { code: grpc.status.INVALID_ARGUMENT, details: 'no request' }); });
  };
  const impl = {
    Echo(call) {
      const md = new grpc.Metadata();
      md.set('x-initial', 'i');
      const bin = call.metadata.get('x-bin-bin');
      if (bin.length) md.set('x-echo-bin', bin[0]);
      call.sendMetadata(md);
      firstMessage(call, (m) => {
        call.write(m);
        const t = new grpc.Metadata();
        t.set('x-trailing', 't');
        call.end(t);
      });
    },
    Count(call) {
      firstMessage(call, (m) => {
        const n = parseInt(m.toString(), 10);
        for (let i = 0; i < n; i++) call.write(Buffer.from(String(i)));
        call.end();
      });
    },
    Bidi(call) {
      call.on('data', (m) => call.write(m));
      call.on('end', () => call.end());
    },
    Fail(call) {
      firstMessage(call, (m) => {
        const t = m.toString();
        const sp = t.indexOf(' ');
        call.emit('error', { code: parseInt(t.slice(0, sp), 10), details: t.slice(sp + 1) });
      });
    },
    Hang(call) {
      call.on('cancelled', () => { cancels++; });
      call.on('data', () => {});
    },
    Abort(call) {
      // Server-side cancellation: grpc-js has no public call for it, so reset the
      // HTTP/2 stream under the interceptor chain with RST_STREAM(CANCEL).
      firstMessage(call, () => {
        let c = call.call;
        while (c && !c.stream) c = c.nextCall;
        if (c) c.stream.close(0x8);
      });
    },
    Exit() { process.exit(0); },
  };
  delete service.Nope;
  server.addService(service, impl);
  server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
    if (err) { console.error(err); process.exit(2); }
    console.log(`PORT ${port}`);
  });
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

async function runClient(port, limit) {
  const Client = grpc.makeGenericClientConstructor(service, 'S');
  const client = new Client(`127.0.0.1:${port}`, grpc.credentials.createInsecure(),
    { 'grpc.max_receive_message_length': 16 << 20 });
  let failures = 0;
  const check = async (name, fn) => {
    try { await fn(); console.log(`ok ${name}`); } catch (e) { failures++; console.log(`fail ${name}: ${e && e.message}`); }
  };
  const assert = (cond, why) => { if (!cond) throw new Error(why); };
  // Runs one call: sends `msgs`, half-closes, collects responses, status, metadata.
  const run = (method, msgs, { md = new grpc.Metadata(), deadline, cancelAfter } = {}) => new Promise((resolve) => {
    const call = client[method](md, deadline ? { deadline } : {});
    const out = { data: [], initial: null, trailing: null, status: null };
    call.on('metadata', (m) => { out.initial = m; });
    call.on('data', (d) => out.data.push(d));
    call.on('status', (s) => { out.status = s; out.trailing = s.metadata; resolve(out); });
    call.on('error', () => {});
    for (const m of msgs) call.write(m);
    if (cancelAfter) setTimeout(() => call.cancel(), cancelAfter); else call.end();
  });

  await check('unary-metadata', async () => {
    const md = new grpc.Metadata();
    md.set('x-bin-bin', Buffer.from([0, 255, 16]));
    md.set('x-text', 'plain');
    const r = await run('Echo', [Buffer.from('hello')], { md });
    assert(r.status.code === 0, `status ${r.status.code} ${r.status.details}`);
    assert(r.data.length === 1 && r.data[0].toString() === 'hello', 'echo');
    const echoed = r.initial.get('x-echo-bin');
    assert(echoed.length === 1 && Buffer.compare(echoed[0], Buffer.from([0, 255, 16])) === 0, 'binary metadata');
    assert(r.trailing.get('x-trailing')[0] === 't', 'trailing metadata');
  });
  await check('server-streaming', async () => {
    const r = await run('Count', [Buffer.from('100')]);
    assert(r.status.code === 0, `status ${r.status.code}`);
    assert(r.data.length === 100 && r.data.every((d, i) => d.toString() === String(i)), 'sequence');
  });
  await check('bidi', async () => {
    const msgs = Array.from({ length: 50 }, (_, i) => Buffer.from(`b${i}`));
    const r = await run('Bidi', msgs);
    assert(r.status.code === 0, `status ${r.status.code}`);
    assert(r.data.length === 50 && r.data.every((d, i) => d.toString() === `b${i}`), 'echoes');
  });
  await check('status-codes', async () => {
    for (const code of [1, 3, 6, 7, 11, 13, 14, 16]) {
      const msg = `why ${code} 100% \u00e9`;
      const r = await run('Fail', [Buffer.from(`${code} ${msg}`)]);
      assert(r.status.code === code, `code ${r.status.code} for ${code}`);
      assert(r.status.details === msg, `message ${JSON.stringify(r.status.details)}`);
    }
  });
  await check('deadline', async () => {
    const r = await run('Hang', [Buffer.from('x')], { deadline: Date.now() + 150 });
    assert(r.status.code === grpc.status.DEADLINE_EXCEEDED, `status ${r.status.code}`);
  });
  await check('client-cancel', async () => {
    const r = await run('Hang', [Buffer.from('x')], { cancelAfter: 50 });
    assert(r.status.code === grpc.status.CANCELLED, `status ${r.status.code}`);
  });
  await check('server-cancel', async () => {
    const r = await run('Abort', [Buffer.from('x')]);
    assert(r.status.code === grpc.status.CANCELLED, `status ${r.status.code} ${r.status.details}`);
  });
  await check('size-limit', async () => {
    const near = await run('Echo', [Buffer.alloc(limit, 'n')]);
    assert(near.status.code === 0 && near.data[0].length === limit, `near ${near.status.code}`);
    const over = await run('Echo', [Buffer.alloc(limit + 1, 'o')]);
    assert(over.status.code === grpc.status.RESOURCE_EXHAUSTED, `over ${over.status.code} ${over.status.details}`);
  });
  await check('layer-refusals', async () => {
    for (const [deny, code] of [['401', grpc.status.UNAUTHENTICATED], ['403', grpc.status.PERMISSION_DENIED]]) {
      const md = new grpc.Metadata();
      md.set('x-deny', deny);
      const r = await run('Echo', [Buffer.from('x')], { md });
      assert(r.status.code === code, `HTTP ${deny} gave ${r.status.code} ${r.status.details}`);
    }
  });
  await check('unknown-path', async () => {
    const r = await run('Nope', [Buffer.from('x')]);
    assert(r.status.code === grpc.status.UNIMPLEMENTED, `status ${r.status.code}`);
    assert(r.data.length === 0, 'empty body');
  });
  await check('concurrent-100', async () => {
    const all = await Promise.all(Array.from({ length: 100 }, (_, s) =>
      run('Bidi', Array.from({ length: 5 }, (_, i) => Buffer.from(`${s}.${i}`)))));
    assert(all.every((r, s) => r.status.code === 0 && r.data.length === 5 && r.data[4].toString() === `${s}.4`), 'all streams');
  });
  await check('disconnect', async () => {
    // The server drops its connections under a running call (our server's /t.S/Drop).
    const pending = run('Hang', [Buffer.from('x')]);
    await new Promise((r) => setTimeout(r, 50));
    run('Exit', [Buffer.from('x')]);
    const r = await pending;
    assert(r.status.code === grpc.status.UNAVAILABLE || r.status.code === grpc.status.CANCELLED ||
      r.status.code === grpc.status.INTERNAL, `status ${r.status.code} ${r.status.details}`);
  });
  client.close();
  process.exit(failures === 0 ? 0 : 1);
}

const [mode, a, b] = process.argv.slice(2);
if (mode === 'server') runServer(parseInt(a, 10));
else if (mode === 'client') runClient(parseInt(a, 10), parseInt(b, 10));
else { console.error('usage: grpc_peer.mjs server LIMIT | client PORT LIMIT'); process.exit(2); }

// The `ws` package as the other end of our WebSocket links, for the interop suite.
//
//   node ws_peer.mjs server          listens on 127.0.0.1 (OS-chosen port, path /link),
//                                    prints "PORT <n>"; every binary message is sent
//                                    back twice: whole, then in three fragments.
//   node ws_peer.mjs client <port> <hex>
//                                    dials ws://127.0.0.1:<port>/link, sends the bytes
//                                    whole and then in three fragments, prints
//                                    "GOT <hex>" per binary message received and "ok"
//                                    after two, then closes with 1000.
//   node ws_peer.mjs echo-bench <port> <size> <count>
//                                    the package's own round trips on loopback against
//                                    an echo server of its own on <port> (0: start one);
//                                    prints "RATE <messages per second>".
import { WebSocketServer, WebSocket } from 'ws';

function sendFragmented(ws, data) {
  const a = Math.floor(data.length / 3);
  const b = Math.floor((2 * data.length) / 3);
  ws.send(data.subarray(0, a), { binary: true, fin: false });
  ws.send(data.subarray(a, b), { binary: true, fin: false });
  ws.send(data.subarray(b), { binary: true, fin: true });
}

const [mode, ...args] = process.argv.slice(2);

if (mode === 'server') {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/link' });
  wss.on('listening', () => console.log(`PORT ${wss.address().port}`));
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      ws.send(data, { binary: true });
      sendFragmented(ws, data);
    });
  });
  // Ends when the test closes our stdin or kills us.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
} else if (mode === 'client') {
  const [port, hex] = args;
  const payload = Buffer.from(hex, 'hex');
  const ws = new WebSocket(`ws://127.0.0.1:${port}/link`);
  let got = 0;
  ws.on('open', () => {
    ws.send(payload, { binary: true });
    sendFragmented(ws, payload);
  });
  ws.on('message', (data, isBinary) => {
    if (!isBinary) return;
    console.log(`GOT ${Buffer.from(data).toString('hex')}`);
    if (++got === 2) {
      console.log('ok');
      ws.close(1000);
    }
  });
  ws.on('close', (code) => {
    console.log(`CLOSE ${code}`);
    process.exit(got === 2 ? 0 : 1);
  });
  ws.on('error', (e) => {
    console.log(`ERROR ${e.message}`);
    process.exit(2);
  });
} else if (mode === 'echo-bench') {
  const [portArg, sizeArg, countArg] = args;
  const size = Number(sizeArg);
  const count = Number(countArg);
  let port = Number(portArg);
  const run = () => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
    const payload = Buffer.alloc(size, 7);
    const window = 64;
    let sent = 0;
    let received = 0;
    let start = 0;
    ws.on('open', () => {
      start = process.hrtime.bigint();
      for (; sent < Math.min(window, count); sent++) ws.send(payload, { binary: true });
    });
    ws.on('message', () => {
      received++;
      if (sent < count) {
        ws.send(payload, { binary: true });
        sent++;
      }
      if (received === count) {
        const secs = Number(process.hrtime.bigint() - start) / 1e9;
        console.log(`RATE ${Math.round(count / secs)}`);
        process.exit(0);
      }
    });
  };
  if (port === 0) {
    const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    wss.on('connection', (ws) => ws.on('message', (d) => ws.send(d, { binary: true })));
    wss.on('listening', () => {
      port = wss.address().port;
      run();
    });
  } else {
    run();
  }
} else {
  console.error(`unknown mode ${mode}`);
  process.exit(64);
}

// Drives one terminal WebSocket (the daemon's or the baseline's) the same way and prints JSON.
//   throughput: `cat` of a file inside the shell, timed from sending the command to the marker
//               printed after it;
//   latency:    keystroke-to-echo round trips, alternating a letter and DEL so the line stays short.
// Usage: node bench_client.js <url> throughput <file>
//        node bench_client.js <url> latency <count>
'use strict';
const WebSocket = require('ws');

const [url, mode, arg] = process.argv.slice(2);
const MARKER = Buffer.from('BENCHDONE');
const ws = new WebSocket(url, { perMessageDeflate: false, skipUTF8Validation: true, maxPayload: 1 << 30 });

let onData = null;
ws.on('message', (data) => onData && onData(data));
ws.on('error', (e) => {
  console.error(String(e));
  process.exit(1);
});

// Resolves once the shell has printed its prompt and gone quiet.
function quiet(ms) {
  return new Promise((resolve) => {
    let timer = setTimeout(done, ms * 4);
    function done() {
      onData = null;
      resolve();
    }
    onData = () => {
      clearTimeout(timer);
      timer = setTimeout(done, ms);
    };
  });
}

async function throughput(file) {
  await quiet(300);
  const size = require('fs').statSync(file).size;
  let received = 0;
  let messages = 0;
  let tail = Buffer.alloc(0);
  const t0 = process.hrtime.bigint();
  await new Promise((resolve) => {
    onData = (data) => {
      received += data.length;
      messages += 1;
      const window = Buffer.concat([tail, data.subarray(Math.max(0, data.length - 64))]);
      if (window.indexOf(MARKER) >= 0) resolve();
      tail = window.subarray(Math.max(0, window.length - MARKER.length));
    };
    ws.send(`cat ${file}; printf '%s%s\\n' BENCH DONE\n`);
  });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  return { file_bytes: size, received_bytes: received, messages, seconds, mb_per_s: size / 1e6 / seconds };
}

async function latency(count) {
  await quiet(300);
  const samples = [];
  for (let i = 0; i < count; i++) {
    const key = i % 2 === 0 ? 'a' : '\x7f';
    const t0 = process.hrtime.bigint();
    await new Promise((resolve) => {
      onData = () => {
        onData = null;
        resolve();
      };
      ws.send(key);
    });
    samples.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await quiet(3);  // let the rest of a multi-part echo pass before the next key
  }
  samples.sort((a, b) => a - b);
  const pick = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  return { count, p50_ms: pick(0.5), p90_ms: pick(0.9), p99_ms: pick(0.99), max_ms: samples[samples.length - 1],
           slowest_ms: samples.slice(-12).map((x) => Number(x.toFixed(2))) };
}

ws.on('open', async () => {
  const result = mode === 'throughput' ? await throughput(arg) : await latency(Number(arg));
  console.log(JSON.stringify(result));
  ws.close();
  setTimeout(() => process.exit(0), 200);
});

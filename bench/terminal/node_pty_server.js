// The baseline terminal server: node-pty and ws wired the way most web terminals wire them, one
// login shell per connection, output sent as it arrives, input written as it comes.
// Usage: node node_pty_server.js <port> <shell> <cwd>
'use strict';
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const [port, shell, cwd] = [Number(process.argv[2]), process.argv[3], process.argv[4]];
const wss = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
wss.on('connection', (ws) => {
  const term = pty.spawn(shell, ['-l'], {
    name: 'xterm-256color',
    cols: 80,
    rows: 24,
    cwd,
    env: { ...process.env, TERM: 'xterm-256color' },
  });
  term.onData((data) => ws.send(data));
  term.onExit(() => ws.close());
  ws.on('message', (msg) => term.write(msg.toString()));
  ws.on('close', () => term.kill());
});
wss.on('listening', () => console.log('listening'));

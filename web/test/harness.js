// Real things for the tests: the agent as a child process, a pseudo-terminal
// device, a compile server stand-in on loopback, and other programs of this
// build (the compile server, the simulated Uno) as child processes.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { once } from 'node:events';

const here = dirname(fileURLToPath(import.meta.url));

export async function loadWebSocket() {
  if (globalThis.WebSocket) return globalThis.WebSocket;
  const ws = await import('ws');
  return ws.WebSocket;
}

// Resolves with the first match of `pattern` in the lines a stream prints.
function waitForLine(stream, pattern, what, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${timeoutMs} ms:\n${text}`)), timeoutMs);
    const onData = (chunk) => {
      text += chunk.toString();
      const match = text.match(pattern);
      if (match) {
        clearTimeout(timer);
        stream.off('data', onData);
        resolve(match);
      }
    };
    stream.on('data', onData);
  });
}

export class Agent {
  constructor(binary, home) {
    this.binary = binary;
    this.home = home;
    this.child = null;
  }

  async start({ eventPort = 0, passthPort = 0, pagePort = 0, extra = [], env: moreEnv = {} } = {}) {
    const env = { ...process.env, XDG_CONFIG_HOME: this.home, XDG_RUNTIME_DIR: this.home, XDG_STATE_HOME: this.home, ...moreEnv };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.QT_QPA_PLATFORM;
    this.child = spawn(this.binary, ['--headless', '--event-port', String(eventPort), '--passth-port',
      String(passthPort), '--page-port', String(pagePort), '--log-file', '', '--build-dir', this.home, ...extra],
    { cwd: this.home, env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.log = '';
    this.out = '';
    this.child.stderr.on('data', (d) => { this.log += d.toString(); });
    this.child.stdout.on('data', (d) => { this.out += d.toString(); });
    // Settles only if the agent ends before it is ready; a later exit is a stop.
    let ready = false;
    const exited = once(this.child, 'exit').then(([code]) => {
      if (!ready) throw new Error(`agent exited ${code}:\n${this.log}`);
    });
    // All waits begin now: the lines may come in one chunk.
    const waits = [
      waitForLine(this.child.stdout, /event channel listening on ws:\/\/127\.0\.0\.1:(\d+)/, 'event channel'),
      waitForLine(this.child.stdout, /passthrough channel listening on ws:\/\/127\.0\.0\.1:(\d+)/, 'passthrough channel'),
    ];
    if (pagePort) waits.push(waitForLine(this.child.stdout, /check page at (http:\/\/\S+)/, 'check page'));
    const [e, p, page] = await Promise.race([Promise.all(waits), exited.then(() => [])]);
    ready = true;
    this.eventPort = Number(e[1]);
    this.passthPort = Number(p[1]);
    if (page) this.pageUrl = page[1];
    return this;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exit = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    await exit;
  }
}

// A program that says on one of its streams when it is ready; `match` is that
// line's match. Both streams are kept in `log` for a failure's message.
export class Program {
  constructor(binary, args = []) {
    this.binary = binary;
    this.args = args;
    this.child = null;
    this.log = '';
  }

  async start(stream, pattern, what, timeoutMs = 30000) {
    this.child = spawn(this.binary, this.args, { stdio: ['ignore', 'pipe', 'pipe'] });
    for (const s of [this.child.stdout, this.child.stderr]) s.on('data', (d) => { this.log += d.toString(); });
    let ready = false;
    const exited = once(this.child, 'exit').then(([code, signal]) => {
      if (!ready) throw new Error(`${this.binary} ended (${code ?? signal}) before its ${what}:\n${this.log}`);
    });
    const line = waitForLine(this.child[stream], pattern, what, timeoutMs);
    this.match = await Promise.race([line, exited.then(() => null)]);
    ready = true;
    return this;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exit = once(this.child, 'exit');
    this.child.kill('SIGTERM');
    await exit;
  }
}

export function tempHome() {
  const dir = mkdtempSync(join(tmpdir(), 'boardlink-web-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// A pseudo-terminal; `received` collects what the agent writes to it.
export class PtyDevice {
  async start() {
    this.child = spawn('python3', [join(here, 'ptydevice.py')], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.chunks = [];
    this.length = 0;
    this.waiters = [];
    this.child.stdout.on('data', (d) => {
      this.chunks.push(d);
      this.length += d.length;
      this.waiters = this.waiters.filter((w) => (this.length >= w.n ? (w.resolve(), false) : true));
    });
    this.path = (await waitForLine(this.child.stderr, /^(\/dev\/\S+)\n/, 'pty path', 10000))[1];
    return this;
  }

  write(bytes) {
    this.child.stdin.write(bytes);
  }

  received() {
    return Buffer.concat(this.chunks);
  }

  waitFor(n, timeoutMs = 30000) {
    if (this.length >= n) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`device got ${this.length} of ${n} bytes`)), timeoutMs);
      this.waiters.push({ n, resolve: () => { clearTimeout(timer); resolve(); } });
    });
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exit = once(this.child, 'exit');
    this.child.kill('SIGTERM'); // what it still holds for the port is of no use now
    await exit;
  }
}

// Answers POST /compiler as the compile server does: an image for a good
// sketch, the compiler's messages as text/plain for one containing "#error".
export async function startCompileServer() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const form = new URLSearchParams(body);
      requests.push({ path: req.url, raw: body, form });
      const sketch = form.get('inocontent') ?? '';
      if (sketch.includes('#error')) {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end('sketch.ino:1:2: error: #error stop here\n');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream',
        'Content-Disposition': 'attachment; filename=sketch.ino.hex' });
      res.end(':00000001FF\n');
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const close = () => new Promise((r) => {
    server.close(r);
    server.closeAllConnections(); // the agent's kept-alive connection must not hold the close
  });
  return { port: server.address().port, requests, close };
}

// A port nobody listens on now (the check page takes no 0: that turns it off).
export async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

// One compile straight at the compile server, so that a page's uploads meet a
// warm core (the first compile of a board builds it, longer than the agent
// waits). A server still busy, with its own warm-up for one, says so with
// 503: asked again until `timeoutMs` has passed.
export async function warmCompileServer(port, timeoutMs = 240000) {
  const deadline = Date.now() + timeoutMs;
  const body = new URLSearchParams({ boardname: 'arduinouno', userid: 'warm-up', inocontent: 'void setup() {}\nvoid loop() {}\n' });
  for (;;) {
    const response = await fetch(`http://127.0.0.1:${port}/compiler`, {
      method: 'POST', body, signal: AbortSignal.timeout(Math.max(1000, deadline - Date.now())),
    });
    const text = await response.text();
    if (/attachment/.test(response.headers.get('content-disposition') ?? '')) return;
    if (response.status !== 503 || Date.now() > deadline) throw new Error(`the warm-up compile failed: ${text}`);
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

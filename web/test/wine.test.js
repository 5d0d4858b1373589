// The Windows agent under Wine, driven from this side of the loopback as a
// page would: a pseudo-terminal that the Wine prefix lists as COM9, a folder
// that Wine shows as a drive labelled MICROBIT, and the setup program's
// silent install into a prefix of its own.
//
// BOARDLINK_WINDOWS_AGENT: the agent's .exe, with its DLLs beside it.
// BOARDLINK_WINDOWS_SETUP: the setup program (its test skips without it).
// BOARDLINK_WINE_ROOT: where the fresh Wine prefixes go (a temporary folder by default).
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { promisify } from 'node:util';
import { BoardLink } from '../boardlink.js';
import { PtyDevice, startCompileServer, loadWebSocket } from './harness.js';

const agentExe = process.env.BOARDLINK_WINDOWS_AGENT;
const setupExe = process.env.BOARDLINK_WINDOWS_SETUP;
const wine = process.env.BOARDLINK_WINE || (existsSync('/usr/lib/wine/wine64') ? '/usr/lib/wine/wine64' : 'wine');
const WebSocket = await loadWebSocket();
const run = promisify(execFile);

// A fresh Wine prefix of its own for every run; every command is bounded.
class WinePrefix {
  constructor() {
    const root = process.env.BOARDLINK_WINE_ROOT || tmpdir();
    mkdirSync(root, { recursive: true });
    this.dir = mkdtempSync(join(root, 'wine-'));
    this.env = { ...process.env, WINEPREFIX: this.dir, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=',
      QT_FORCE_STDERR_LOGGING: '1' };
    delete this.env.DISPLAY;
  }

  async wine(args, timeoutMs = 180000) {
    return run(wine, args, { env: this.env, timeout: timeoutMs, maxBuffer: 1 << 20 });
  }

  // Ends every program of the prefix and waits until its server is gone.
  async stop() {
    await run('wineserver', ['-k'], { env: this.env, timeout: 30000 }).catch(() => {});
    await run('wineserver', ['-w'], { env: this.env, timeout: 30000 }).catch(() => {});
  }

  remove() {
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// Resolves with the first match of `pattern` in what the stream prints.
function waitForLine(child, stream, pattern, what, timeoutMs = 120000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${timeoutMs} ms:\n${text}`)), timeoutMs);
    const onData = (chunk) => {
      text += chunk.toString();
      const match = text.match(pattern);
      if (match) {
        clearTimeout(timer);
        child[stream].off('data', onData);
        resolve(match);
      }
    };
    child[stream].on('data', onData);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${what}: exited ${code}:\n${text}`)); });
  });
}

async function startAgent(prefix, exe, extra = []) {
  const child = spawn(wine, [exe, '--headless', '--event-port', '0', '--passth-port', '0', '--log-file', '', ...extra],
    { env: prefix.env, cwd: prefix.dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d.toString(); });
  const [e, p] = await Promise.all([
    waitForLine(child, 'stdout', /event channel listening on ws:\/\/127\.0\.0\.1:(\d+)/, 'event channel'),
    waitForLine(child, 'stdout', /passthrough channel listening on ws:\/\/127\.0\.0\.1:(\d+)/, 'passthrough channel'),
  ]).catch((error) => { throw new Error(`${error.message}\n${log}`); });
  return { child, eventPort: Number(e[1]), passthPort: Number(p[1]), log: () => log };
}

function waitForEvent(target, name, accept, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no matching "${name}" event within ${timeoutMs} ms`)), timeoutMs);
    const on = (e) => {
      if (!accept(e.detail)) return;
      clearTimeout(timer);
      target.removeEventListener(name, on);
      resolve(e.detail);
    };
    target.addEventListener(name, on);
  });
}

async function readBytes(serial, n) {
  const parts = [];
  let length = 0;
  const chunks = serial[Symbol.asyncIterator]();
  while (length < n) {
    const { value, done } = await chunks.next();
    if (done) break;
    parts.push(value);
    length += value.length;
  }
  return Buffer.concat(parts.map((b) => Buffer.from(b)));
}

describe('the Windows agent under Wine', { skip: agentExe ? false : 'BOARDLINK_WINDOWS_AGENT is not set' }, () => {
  let prefix;
  let device;
  let compiler;
  let agent;
  let link;
  let drive;

  before(async () => {
    prefix = new WinePrefix();
    device = await new PtyDevice().start();
    compiler = await startCompileServer();
    // Wine lists a port of this key under SERIALCOMM at its next start.
    await prefix.wine(['reg', 'add', 'HKLM\\Software\\Wine\\Ports', '/v', 'COM9', '/t', 'REG_SZ', '/d', device.path, '/f']);
    drive = join(prefix.dir, 'microbit');
    mkdirSync(drive);
    writeFileSync(join(drive, '.windows-label'), 'MICROBIT\n');
    writeFileSync(join(drive, 'DETAILS.TXT'), 'Interface Version: 0253\n');
    symlinkSync(drive, join(prefix.dir, 'dosdevices', 'm:'));
    await prefix.stop();
    agent = await startAgent(prefix, agentExe, ['--compile-port', String(compiler.port), '--build-dir', prefix.dir]);
    link = new BoardLink({ eventPort: agent.eventPort, passthPort: agent.passthPort, WebSocket, maxRetryMs: 1000 });
  });

  after(async () => {
    link?.close();
    await prefix?.stop();
    await device?.stop();
    await compiler?.close();
    prefix?.remove();
  });

  test('the port list names COM9', async () => {
    const listed = waitForEvent(link, 'ports', (list) => list.some((port) => port.portName === 'COM9'));
    link.connect();
    await link.ready();
    await listed;
  });

  test('COM9 streams both ways byte for byte', async () => {
    const serial = await link.openSerial('COM9', 115200);
    try {
      const all = Buffer.from(new Uint8Array(256).map((_, i) => i));
      device.write(all);
      assert.deepEqual(await readBytes(serial, 256), all);

      const size = 64 * 1024;
      const data = Buffer.alloc(size);
      for (let i = 0; i < size; i++) data[i] = (i * 31 + (i >> 11)) & 0xff;
      const reading = readBytes(serial, size);
      device.write(data);
      assert.ok((await reading).equals(data), 'device to page: bytes changed or out of order');

      const before = device.length;
      for (let i = 0; i < size; i += 4096) serial.write(data.subarray(i, i + 4096));
      await device.waitFor(before + size, 60000);
      assert.ok(device.received().subarray(before).equals(data), 'page to device: bytes changed or out of order');
    } finally {
      await serial.close();
    }
  });

  test('a micro:bit upload copies the image onto the MICROBIT drive', async () => {
    const code = 'void setup() {}\nvoid loop() {}\n';
    const result = await link.upload({ board: 'Microbit', code });
    assert.equal(result.result, 'ok', JSON.stringify(result));
    const copied = ['sketch.ino.hex', 'microbit.hex'].map((name) => join(drive, name)).find(existsSync)
      ?? readdirHex(drive);
    assert.ok(copied, 'no image on the drive');
    assert.equal(readFileSync(copied, 'latin1'), ':00000001FF\n');
  });
});

function readdirHex(dir) {
  // Whatever name the copy gave it: the only .hex file on the drive.
  const names = readdirSyncSafe(dir).filter((n) => n.toLowerCase().endsWith('.hex'));
  return names.length === 1 ? join(dir, names[0]) : undefined;
}

function readdirSyncSafe(dir) {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
}

describe('the setup program under Wine', { skip: setupExe ? false : 'BOARDLINK_WINDOWS_SETUP is not set' }, () => {
  let prefix;

  before(() => { prefix = new WinePrefix(); });
  after(async () => {
    await prefix?.stop();
    prefix?.remove();
  });

  test('installs silently for this user with the preset, and the installed agent starts', async () => {
    const token = join(prefix.dir, 'lab-token');
    writeFileSync(token, 'lab-secret\n');
    await prefix.wine([setupExe, '/S', '/COMPILEHOST=lab.example', `/TOKENFILE=Z:${token.replaceAll('/', '\\')}`]);
    const user = (await prefix.wine(['cmd', '/c', 'echo', '%USERNAME%'])).stdout.trim();
    const local = join(prefix.dir, 'drive_c', 'users', user, 'AppData', 'Local');
    const installed = join(local, 'Programs', 'boardlink', 'boardlink-agent.exe');
    assert.ok(existsSync(installed), `${installed} is missing`);
    assert.ok(existsSync(join(local, 'Programs', 'boardlink', 'uninstall.exe')));
    const ini = readFileSync(join(local, 'boardlink', 'agent.ini'), 'utf8');
    assert.match(ini, /compile-host=lab\.example/);
    assert.match(ini, /compile-token-file=.*compile-token/);
    assert.equal(readFileSync(join(local, 'boardlink', 'compile-token'), 'utf8'), 'lab-secret\n');
    const run = (await prefix.wine(['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run', '/v', 'boardlink'])).stdout;
    assert.match(run, /boardlink-agent\.exe" --tray/);
    const apps = (await prefix.wine(['reg', 'query', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\boardlink', '/v', 'UninstallString'])).stdout;
    assert.match(apps, /uninstall\.exe/);

    const agent = await startAgent(prefix, installed);
    assert.ok(agent.eventPort > 0);
    // It read the preset: the settings line names the lab's compile server.
    assert.match(agent.log(), /lab\.example/);
  });
});

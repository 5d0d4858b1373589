// boardlink.js against the real agent, a real pseudo-terminal and a compile
// server stand-in on loopback.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  BoardLink, BoardLinkError, textToBase64, base64ToText, bytesToBase64, base64ToBytes,
  uploadErrorCode, serialErrorCode,
} from '../boardlink.js';
import { Agent, PtyDevice, tempHome, startCompileServer, loadWebSocket } from './harness.js';

const agentBinary = process.env.BOARDLINK_AGENT;
const WebSocket = await loadWebSocket();

function waitForEvent(target, name, accept = () => true, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${name}" event within ${timeoutMs} ms`)), timeoutMs);
    const on = (e) => {
      if (!accept(e.detail)) return;
      clearTimeout(timer);
      target.removeEventListener(name, on);
      resolve(e.detail);
    };
    target.addEventListener(name, on);
  });
}

// Collects a connection's chunks until `n` bytes have come. It steps the
// iterator by hand: leaving a for-await loop early closes the port.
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
  return Buffer.concat(parts.map((p) => Buffer.from(p)));
}

describe('Base64 and reply codes', () => {
  test('text with characters beyond Latin-1 survives both ways as UTF-8', () => {
    const text = 'void setup() { Serial.println("Grüße, 你好, ☃ 🎉 +/="); }';
    assert.equal(textToBase64(text), Buffer.from(text, 'utf8').toString('base64'));
    assert.equal(base64ToText(textToBase64(text)), text);
  });

  test('every byte value and a buffer larger than one slice round-trip', () => {
    const bytes = new Uint8Array(200000).map((_, i) => (i * 7) & 0xff);
    assert.equal(bytesToBase64(bytes), Buffer.from(bytes).toString('base64'));
    assert.deepEqual(base64ToBytes(bytesToBase64(bytes)), bytes);
  });

  test('reply texts map to stable codes', () => {
    const table = [
      [uploadErrorCode('ok', ''), ''],
      [uploadErrorCode('fail', 'interface is none'), 'no-port'],
      [uploadErrorCode('fail', 'interface not found: /dev/ttyACM9'), 'port-not-found'],
      [uploadErrorCode('fail', 'post timeout'), 'compile-timeout'],
      [uploadErrorCode('fail', 'network error'), 'compile-unreachable'],
      [uploadErrorCode('fail', 'network error', 'unreachable: the compile server at 10.0.0.5:8888 cannot be reached: Connection refused'), 'compile-unreachable'],
      [uploadErrorCode('fail', 'network error', 'busy: all 15 compile slots are in use (it asks to try again in 3 s)'), 'compile-busy'],
      [uploadErrorCode('fail', 'network error', 'not allowed: this compile server needs a token'), 'compile-not-allowed'],
      [uploadErrorCode('fail', 'network error', 'timed out: the compile server at 10.0.0.5:8888 did not answer in time'), 'compile-timeout'],
      [uploadErrorCode('fail', 'Unknown error', 'busy: a compiler message that says busy: '), 'compile-failed'],
      [uploadErrorCode('fail', 'error in burnHexFile'), 'write-failed'],
      [uploadErrorCode('fail', 'Unknown error'), 'compile-failed'],
      [uploadErrorCode('fail', 'interface listed twice'), 'duplicate-port'],
      [uploadErrorCode('fail', 'no such board: Leonardo'), 'unknown-board'],
      [uploadErrorCode('fail', 'sketch files refused'), 'files-refused'],
      [serialErrorCode('ok', ''), ''],
      [serialErrorCode('fail', '打开失败'), 'open-failed'],
      [serialErrorCode('fail', '串口已被当前连接打开'), 'already-open'],
      [serialErrorCode('ok', 'device not find'), 'device-lost'],
      [serialErrorCode('fail', '该websocket连接未打开串口'), 'not-open'],
    ];
    for (const [got, want] of table) assert.equal(got, want);
  });
});

// Keeps what the page sends; opens on the next turn, as a socket does.
class RecordingSocket {
  static sent = [];
  constructor() { setTimeout(() => this.onopen?.(), 0); }
  send(text) { RecordingSocket.sent.push(JSON.parse(text)); }
  close() {}
}

describe('upload commands as sent', () => {
  test("a sketch's tabs go in \"files\", each code in Base64; without tabs there is no key", async () => {
    const link = new BoardLink({ WebSocket: RecordingSocket });
    link.connect();
    await link.ready();
    const tab = '#define NOTE_C4 262 // Grüße\n';
    const pending = [
      link.upload({ board: 'Uno', burnType: 1, code: 'a', files: [{ name: 'pitches.h', code: tab }] }),
      link.uploadToBoards({ board: 'Uno', ports: ['/dev/ttyA1'], code: 'b', files: [{ name: 'x.cpp', code: '' }] }),
      link.upload({ board: 'Uno', code: 'c' }),
      link.upload({ board: 'Uno', code: 'd', files: [] }),
    ];
    const [one, batch, plain, empty] = RecordingSocket.sent;
    assert.deepEqual(one.files, [{ name: 'pitches.h', code: Buffer.from(tab).toString('base64') }]);
    assert.equal(one.funcKey, 'burnToboard');
    assert.deepEqual(batch.files, [{ name: 'x.cpp', code: '' }]);
    assert.equal(batch.funcKey, 'burnToboards');
    assert.equal('files' in plain, false);
    assert.equal('files' in empty, false);
    for (const files of ['pitches.h', [{ name: 'a.h' }], [null], [{ name: 1, code: '' }]]) {
      await assert.rejects(link.upload({ board: 'Uno', code: '', files }), TypeError);
      await assert.rejects(link.uploadToBoards({ board: 'Uno', ports: ['/dev/ttyA1'], code: '', files }), TypeError);
    }
    assert.equal(RecordingSocket.sent.length, 4);
    link.close(); // no agent answers: the commands end as the link does
    for (const p of pending) await assert.rejects(p, { code: 'disconnected' });
  });
});

describe('against the agent', { skip: agentBinary ? false : 'BOARDLINK_AGENT is not set' }, () => {
  let home;
  let agent;
  let compiler;
  let link;
  let device;

  before(async () => {
    home = tempHome();
    compiler = await startCompileServer();
    // The agent opens only the ports it lists: the board's is listed from the start.
    device = await new PtyDevice().start();
    agent = await new Agent(agentBinary, home.dir).start({
      extra: ['--compile-port', String(compiler.port)], env: { BOARDLINK_EXTRA_PORTS: device.path },
    });
    link = new BoardLink({ eventPort: agent.eventPort, passthPort: agent.passthPort, WebSocket, maxRetryMs: 1000 });
  });

  after(async () => {
    link?.close();
    await agent?.stop();
    await device?.stop();
    await compiler?.close();
    home?.remove();
  });

  test('the port list arrives as an event once connected', async () => {
    const ports = waitForEvent(link, 'ports');
    link.connect();
    await link.ready();
    const list = await ports;
    assert.ok(Array.isArray(list));
    for (const port of list) assert.equal(typeof port.portName, 'string');
  });

  describe('serial', () => {

    test('all 256 byte values pass both ways unchanged', async () => {
      const serial = await link.openSerial(device.path, 115200);
      try {
        const all = new Uint8Array(256).map((_, i) => i);
        device.write(Buffer.from(all));
        assert.deepEqual(await readBytes(serial, 256), Buffer.from(all));

        const before = device.length;
        serial.write(all);
        await device.waitFor(before + 256);
        assert.deepEqual(device.received().subarray(before), Buffer.from(all));
      } finally {
        await serial.close();
      }
    });

    test('a 1 MiB stream arrives whole and in order, both ways', async () => {
      const size = 1 << 20;
      const data = Buffer.alloc(size);
      for (let i = 0; i < size; i++) data[i] = (i * 31 + (i >> 11)) & 0xff;
      const serial = await link.openSerial(device.path, 115200);
      try {
        const reading = readBytes(serial, size);
        device.write(data);
        const got = await reading;
        assert.equal(got.length, size);
        assert.ok(got.equals(data), 'device to page: bytes changed or out of order');

        const before = device.length;
        for (let i = 0; i < size; i += 16384) serial.write(data.subarray(i, i + 16384));
        await device.waitFor(before + size, 60000);
        assert.ok(device.received().subarray(before).equals(data), 'page to device: bytes changed or out of order');
      } finally {
        await serial.close();
      }
    });

    test('a string is written as UTF-8', async () => {
      const serial = await link.openSerial(device.path, 9600);
      try {
        const before = device.length;
        const text = 'LED an ✓ 日本\n';
        serial.write(text);
        await device.waitFor(before + Buffer.byteLength(text));
        assert.equal(device.received().subarray(before).toString('utf8'), text);
      } finally {
        await serial.close();
      }
    });

    // The kit asks for binary messages unless told not to; either way a page
    // sees the same bytes, and the connection says which form it got.
    for (const [form, options, binary] of [['binary messages', {}, true], ['JSON', { binary: false }, false]]) {
      test(`in ${form}: 64 KiB of every byte value both ways, and the agent's version`, async () => {
        const serial = await link.openSerial(device.path, 115200, options);
        try {
          assert.equal(serial.binary, binary);
          assert.match(link.agentVersion, /^\d+\.\d+\.\d+$/);
          const data = Buffer.alloc(65536);
          for (let i = 0; i < data.length; i++) data[i] = (i * 101 + (i >> 8)) & 0xff;
          const reading = readBytes(serial, data.length);
          device.write(data);
          assert.ok((await reading).equals(data), 'device to page');
          const before = device.length;
          for (let i = 0; i < data.length; i += 4000) serial.write(data.subarray(i, i + 4000));
          await device.waitFor(before + data.length);
          assert.ok(device.received().subarray(before).equals(data), 'page to device');
        } finally {
          await serial.close();
        }
      });
    }

    test('a second open of a held port fails with its text, code and detail', async () => {
      const first = await link.openSerial(device.path, 9600);
      try {
        await assert.rejects(link.openSerial(device.path, 9600), (e) => {
          assert.ok(e instanceof BoardLinkError);
          assert.equal(e.agentMessage, '打开失败');
          assert.equal(e.code, 'open-failed');
          assert.match(e.detail, /held by another page/);
          return true;
        });
      } finally {
        await first.close();
      }
    });
  });

  test('a missing port fails with the reason', async () => {
    await assert.rejects(link.openSerial('/dev/ttyNOSUCH0', 9600), (e) => {
      assert.equal(e.code, 'open-failed');
      assert.match(e.detail, /no such device/);
      return true;
    });
  });

  test('a sketch with non-ASCII text is compiled as sent, with progress', async () => {
    const code = 'void setup() { Serial.println("Grüße ☃ 🎉 a+b=c & 100%"); }\nvoid loop() {}\n';
    const percents = [];
    const result = await link.upload({ board: 'Uno', burnType: 1, code, onProgress: (p) => percents.push(p) });
    assert.equal(result.result, 'ok', JSON.stringify(result));
    assert.equal(result.ok, true);
    assert.equal(result.code, '');
    assert.deepEqual(percents, [5, 23, 100]);
    const request = compiler.requests.at(-1);
    assert.equal(request.path, '/compiler');
    assert.equal(request.form.get('boardname'), 'arduinouno');
    assert.equal(request.form.get('inocontent'), code);
  });

  test("a sketch's tabs reach the compile server beside it; a bad list is refused before", async () => {
    const tab = '#define NOTE_C4 262 // Grüße\n';
    let result = await link.upload({ board: 'Uno', burnType: 1, code: '#include "pitches.h"\n',
      files: [{ name: 'pitches.h', code: tab }] });
    assert.equal(result.ok, true, JSON.stringify(result));
    const form = compiler.requests.at(-1).form;
    assert.deepEqual(form.getAll('file'), [`pitches.h:${Buffer.from(tab).toString('base64')}`]);
    const compiles = compiler.requests.length;
    result = await link.upload({ board: 'Uno', burnType: 1, code: 'x', files: [{ name: 'a/b.h', code: '' }] });
    assert.equal(result.code, 'files-refused');
    assert.equal(result.message, 'sketch files refused');
    assert.match(result.detail, /^files\[0\] "a\/b\.h": a path/);
    const results = await link.uploadToBoards({ board: 'Uno', ports: ['/dev/ttyA9', '/dev/ttyB9'], burnType: 1,
      code: 'x', files: [{ name: 'a.h', code: '' }, { name: 'A.h', code: '' }] });
    assert.deepEqual(results.map((r) => [r.code, r.detail]),
      [['files-refused', 'files[1] "A.h": given twice'], ['files-refused', 'files[1] "A.h": given twice']]);
    assert.equal(compiler.requests.length, compiles, 'nothing was sent to the compile server');
  });

  test("a broken sketch resolves with the compiler's messages in detail", async () => {
    const result = await link.upload({ board: 'Uno', burnType: 1, code: '#error stop here\n' });
    assert.equal(result.ok, false);
    assert.equal(result.result, 'fail');
    assert.equal(result.code, 'compile-failed');
    assert.match(result.detail, /#error stop here/);
  });

  test('an upload to a port this computer does not have says so in its cause', async () => {
    const result = await link.upload({ board: 'Uno', port: '/dev/ttyNOPE7', burnType: 0, code: 'void setup(){}' });
    assert.equal(result.message, 'interface not found: /dev/ttyNOPE7');
    assert.equal(result.code, 'port-not-found');
    assert.equal(result.cause, 'port-missing');
    assert.match(result.detail, /no serial port \/dev\/ttyNOPE7 on this computer: plug the board in/);
  });

  test('an upload without a port fails with "interface is none"', async () => {
    const result = await link.upload({ board: 'Uno', burnType: 0, code: 'void setup(){}' });
    assert.equal(result.message, 'interface is none');
    assert.equal(result.code, 'no-port');
  });

  test('one image onto many boards: one compile, each board its progress and one result', async () => {
    const code = 'void setup() { Serial.println("to every board"); }\nvoid loop() {}\n';
    const compiles = compiler.requests.length;
    const progress = {};
    const seen = [];
    const results = await link.uploadToBoards({
      board: 'Uno', ports: ['/dev/ttyBOARD1', '/dev/ttyBOARD2', '/dev/ttyBOARD1'], burnType: 1, code,
      onProgress: (port, percent) => { (progress[port] ??= []).push(percent); },
      onResult: (result) => seen.push(result.port),
    });
    // An earlier command's compile may arrive late: only this sketch's count.
    const compiled = compiler.requests.slice(compiles).filter((r) => r.form.get('inocontent') === code);
    assert.equal(compiled.length, 1, 'one compile for all boards');
    const byPort = (port) => results.filter((r) => r.port === port).map((r) => [r.result, r.code]);
    assert.deepEqual(byPort('/dev/ttyBOARD1').sort(), [['fail', 'duplicate-port'], ['ok', '']]);
    assert.deepEqual(byPort('/dev/ttyBOARD2'), [['ok', '']]);
    assert.deepEqual(seen, results.map((r) => r.port));
    assert.deepEqual(progress, { '/dev/ttyBOARD1': [5, 23, 100], '/dev/ttyBOARD2': [5, 23, 100] });
    assert.match(results.find((r) => r.code === 'duplicate-port').detail, /already in this command/);
  });

  test('a batch reports each missing port, and a broken sketch on every board', async () => {
    let results = await link.uploadToBoards({ board: 'Uno', ports: ['/dev/ttyNOSUCH1', '/dev/ttyNOSUCH2'], code: 'void setup(){}' });
    assert.deepEqual(results.map((r) => [r.port, r.message, r.code]).sort(), [
      ['/dev/ttyNOSUCH1', 'interface not found: /dev/ttyNOSUCH1', 'port-not-found'],
      ['/dev/ttyNOSUCH2', 'interface not found: /dev/ttyNOSUCH2', 'port-not-found'],
    ]);
    results = await link.uploadToBoards({ board: 'Uno', ports: ['/dev/ttyA9', '/dev/ttyB9'], burnType: 1, code: '#error stop here\n' });
    assert.equal(results.length, 2);
    for (const r of results) {
      assert.equal(r.code, 'compile-failed');
      assert.match(r.detail, /#error stop here/);
    }
    await assert.rejects(link.uploadToBoards({ board: 'Uno', ports: [], code: '' }), TypeError);
  });

  test('a board the agent does not handle is refused here, not left hanging', async () => {
    await assert.rejects(link.upload({ board: 'Leonardo', code: '' }), { code: 'unknown-board' });
  });

  test('the link comes back after the agent restarts', async () => {
    await link.ready();
    const dropped = waitForEvent(link, 'state', (s) => s.state === 'closed');
    await agent.stop();
    const { retryInMs } = await dropped;
    assert.ok(retryInMs > 0);
    await assert.rejects(link.upload({ board: 'Uno', code: '' }), { code: 'disconnected' });
    // Let a few attempts fail so the back-off grows.
    const grown = waitForEvent(link, 'state', (s) => s.state === 'closed' && s.retryInMs > retryInMs);
    assert.ok((await grown).retryInMs <= 1000);
    const reopened = waitForEvent(link, 'state', (s) => s.state === 'open');
    const ports = waitForEvent(link, 'ports');
    await agent.start({ eventPort: agent.eventPort, passthPort: agent.passthPort,
      extra: ['--compile-port', String(compiler.port)] });
    await reopened;
    await ports;
    const result = await link.upload({ board: 'Uno', burnType: 1, code: 'void setup(){}' });
    assert.equal(result.result, 'ok');
  });
});

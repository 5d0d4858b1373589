// The check page's doctor view and serial flow counters in a real Chromium
// (Debian's, found on PATH), against the real agent with three
// pseudo-terminals in its port list: one claiming to be an Uno, one another
// program holds, one nobody holds.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { Agent, Program, PtyDevice, tempHome, freePort } from './harness.js';

// A pseudo-terminal that nobody holds open: its creator keeps only the far
// end, as a USB adapter's port is nobody's until a program opens it.
const FREE_PTY = 'import os, pty, signal\n'
  + 'master, slave = pty.openpty()\n'
  + 'print(os.ttyname(slave), flush=True)\n'
  + 'os.close(slave)\n'
  + 'signal.pause()\n'; // until the test ends it

const agentBinary = process.env.BOARDLINK_AGENT;
const browserPath = process.env.BOARDLINK_CHROMIUM;
const artefacts = process.env.BOARDLINK_ARTEFACTS ?? join(process.cwd(), 'artefacts');
const { chromium } = await import('playwright-core');

// The processes /proc shows with `path` open, but for `pid` itself.
function otherHolders(path, pid) {
  const holders = [];
  for (const process of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    let fds = [];
    try { fds = readdirSync(`/proc/${process}/fd`); } catch { continue; }
    for (const fd of fds) {
      let target = '';
      try { target = readlinkSync(`/proc/${process}/fd/${fd}`); } catch { continue; }
      if (target === path && Number(process) !== pid) holders.push(process);
    }
  }
  return holders;
}

// A stand-in device whose terminal only its own process holds. A test that
// hung up a terminal of its own may still hold that one's descriptor while a
// new terminal takes its number; such a number is passed over (the device
// that got it stays open until the end, so the next one gets another).
async function unheldDevice(start, passedOver, { heldByItself = true } = {}) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const device = await start();
    if (otherHolders(device.path, heldByItself ? device.child.pid : null).length === 0) return device;
    passedOver.push(device);
  }
  throw new Error('every new terminal is held by some other process');
}

describe('doctor view and flow counters in Chromium', { skip: agentBinary && browserPath ? false : 'BOARDLINK_AGENT or BOARDLINK_CHROMIUM is not set' }, () => {
  let home;
  let agent;
  let browser;
  let page;
  let uno;
  let plain;
  let free;
  const passedOver = [];

  before(async () => {
    mkdirSync(artefacts, { recursive: true });
    home = tempHome();
    uno = await unheldDevice(() => new PtyDevice().start(), passedOver);
    plain = await unheldDevice(() => new PtyDevice().start(), passedOver);
    free = await unheldDevice(async () => {
      const program = await new Program('python3', ['-c', FREE_PTY]).start('stdout', /^(\/dev\/\S+)\n/, 'pty path');
      // Its creator has let go of it: nobody at all may hold it.
      program.path = program.match[1];
      return program;
    }, passedOver, { heldByItself: false });
    agent = await new Agent(agentBinary, home.dir).start({
      pagePort: await freePort(),
      // A small bound on what may wait for a page, so a page that stops
      // reading makes the agent pause the port soon.
      extra: ['--max-queued-bytes', '65536'],
      env: { BOARDLINK_EXTRA_PORTS: `${uno.path}=2341:0043;${plain.path};${free.path}` },
    });
    browser = await chromium.launch({ executablePath: browserPath });
    // Tall enough that the doctor view needs no scrolling for its picture.
    page = await browser.newPage({ viewport: { width: 1100, height: 1600 } });
    page.setDefaultTimeout(30000);
    await page.goto(agent.pageUrl);
    await page.locator('#state').filter({ hasText: /^open$/ }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await uno?.stop();
    await plain?.stop();
    await free?.stop();
    for (const device of passedOver) await device.stop();
    home?.remove();
  });

  const cells = (row) => row.locator('td').allTextContents();
  const doctorRow = (path) => page.locator('#doctor-ports tbody tr', { hasText: path });
  const findingRow = (path) => page.locator('#findings tbody tr', { hasText: path });
  const flowRow = (path) => page.locator('#flow tbody tr', { hasText: path });

  async function openMonitor(path) {
    await page.fill('#monitor [name=port]', path);
    await page.click('#open-button');
    await page.locator('#monitor-state').filter({ hasText: /^open: / }).waitFor();
  }

  async function closeMonitor() {
    await page.click('#open-button');
    await page.locator('#monitor-state').filter({ hasText: /^closed/ }).waitFor();
  }

  test('each port shows its board, identifiers, holder and access', async () => {
    const freePath = free.path;
    await doctorRow(freePath).waitFor();
    assert.deepEqual(await cells(doctorRow(freePath)), [freePath, '(unknown board)', '(none)', 'nobody', 'read and write', '']);
    // The stand-in devices' own process holds the other two.
    const python = (device) => `python3 (pid ${device.child.pid})`;
    assert.deepEqual((await cells(doctorRow(uno.path))).slice(0, 5), [uno.path, 'Uno', '2341:0043', python(uno), 'read and write']);
    assert.deepEqual((await cells(doctorRow(plain.path))).slice(0, 5), [plain.path, '(unknown board)', '(none)', python(plain), 'read and write']);
    assert.match((await cells(doctorRow(plain.path)))[5], /is held by another program, python3.*\(port-held\)/);
    assert.match(await page.textContent('#doctor-services'), /^ModemManager: .* · brltty: /);
    await openMonitor(uno.path);
    await doctorRow(uno.path).filter({ hasText: "a page's serial monitor" }).waitFor();
    assert.equal((await cells(doctorRow(freePath)))[3], 'nobody');
  });

  test('the dry check opens only the port nobody holds', async () => {
    const freePath = free.path;
    await page.click('#dry-check');
    await findingRow(freePath).waitFor();
    assert.deepEqual(await cells(findingRow(freePath)), [freePath, 'opens and closes', '']);
    const monitor = await cells(findingRow(uno.path));
    assert.match(monitor[1], /^held by a page's serial monitor/);
    assert.match(monitor[2], /close the monitor/);
    const other = await cells(findingRow(plain.path));
    assert.match(other[1], new RegExp(`^${plain.path} is held by another program, python3 \\(pid ${plain.child.pid}\\).* \\(port-held\\)$`));
    assert.equal(await page.textContent('#doctor-error'), '');
    // The monitor still has its port: what the board says still arrives.
    uno.write(Buffer.from('still here\n'));
    await page.locator('#output').filter({ hasText: 'still here' }).waitFor();
    await page.locator('#doctor').screenshot({ path: join(artefacts, 'doctor-view.png') });
    await closeMonitor();
  });

  test('the flow counters show what an open port carried', async () => {
    await page.locator('#no-flow').waitFor({ state: 'visible' });
    await openMonitor(plain.path);
    await flowRow(plain.path).waitFor();
    plain.write(Buffer.alloc(3000, 0x61));
    await page.waitForFunction(() => document.querySelector('#output').textContent.length >= 3000);
    await page.fill('#send [name=line]', 'ping');
    await page.click('#send button');
    await plain.waitFor(5);
    // The table follows once a second.
    await flowRow(plain.path).filter({ hasText: '5 B in 1 messages' }).waitFor();
    await flowRow(plain.path).filter({ hasText: '3000 B in' }).waitFor();
    const [port, toPage, fromPage, waiting, paused] = await cells(flowRow(plain.path));
    assert.equal(port, plain.path);
    assert.match(toPage, /^3000 B in \d+ messages$/);
    assert.equal(fromPage, '5 B in 1 messages');
    assert.equal(waiting, '0 B to the page, 0 B to the port');
    assert.match(paused, /^\d+\.\d s/);
    await page.locator('#flow').screenshot({ path: join(artefacts, 'flow-counters.png') });
    await closeMonitor();
    await page.locator('#no-flow').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#flow tbody tr').count(), 0);
  });

  test('a page that stops reading shows its port paused, and for how long', async () => {
    // Another page, here in node, whose connection stops taking data.
    const { WebSocket } = await import('ws');
    const other = new WebSocket(`ws://127.0.0.1:${agent.passthPort}`);
    await new Promise((resolve, reject) => { other.once('open', resolve); other.once('error', reject); });
    let received = 0;
    const opened = new Promise((resolve) => other.on('message', (data) => {
      const message = JSON.parse(data.toString());
      if (message.funcKey === 'openSerial') resolve(message);
      if (message.funcKey === 'serialData') received += Buffer.from(message.message, 'base64').length;
    }));
    other.send(JSON.stringify({ funcKey: 'openSerial', port: plain.path, portType: 'serial', baudRate: 115200, id: 3 }));
    assert.equal((await opened).result, 'ok');
    other._socket.pause();
    try {
      // More than the loopback connection's buffers hold, so that the rest
      // waits in the agent.
      const size = 16 << 20;
      plain.write(Buffer.alloc(size, 0x62));
      await flowRow(plain.path).filter({ hasText: /\(paused now\)$/ }).waitFor();
      // The time counts while the pause lasts.
      await flowRow(plain.path).filter({ hasText: /[1-9]\d*\.\d s \(paused now\)$/ }).waitFor();
      await page.locator('#flow').screenshot({ path: join(artefacts, 'flow-counters-paused.png') });
      other._socket.resume();
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`the page got ${received} of ${size} bytes`)), 60000);
        const look = setInterval(() => { if (received >= size) { clearInterval(look); clearTimeout(timer); resolve(); } }, 20);
      });
      const resumed = flowRow(plain.path).filter({ hasText: '16.0 MiB in' });
      await resumed.filter({ hasNotText: 'paused now' }).waitFor();
      assert.match((await cells(resumed))[4], /^[1-9]\d*\.\d s$/);
    } finally {
      other.close();
    }
    await page.locator('#no-flow').waitFor({ state: 'visible' });
  });
});

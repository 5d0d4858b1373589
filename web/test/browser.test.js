// The check page in a real Chromium (Debian's, found on PATH), against the
// real agent, a pseudo-terminal device and a compile server stand-in.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { Agent, PtyDevice, tempHome, startCompileServer, freePort } from './harness.js';

const agentBinary = process.env.BOARDLINK_AGENT;
const browserPath = process.env.BOARDLINK_CHROMIUM;
const artefacts = process.env.BOARDLINK_ARTEFACTS ?? join(process.cwd(), 'artefacts');
const { chromium } = await import('playwright-core');

const now = () => performance.timeOrigin + performance.now();

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

describe('check page in Chromium', { skip: agentBinary && browserPath ? false : 'BOARDLINK_AGENT or BOARDLINK_CHROMIUM is not set' }, () => {
  let home;
  let compiler;
  let agent;
  let browser;
  let page;
  let device;
  let userIni;
  let adminIni;

  before(async () => {
    mkdirSync(artefacts, { recursive: true });
    home = tempHome();
    // A page the user allowed and one an administrator did.
    userIni = join(home.dir, 'boardlink', 'agent.ini');
    adminIni = join(home.dir, 'etc', 'boardlink', 'agent.ini');
    for (const [file, origin] of [[userIni, 'https://ide.example'], [adminIni, 'https://school.example']]) {
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, `allow-origin=${origin}\n`);
    }
    compiler = await startCompileServer();
    // The agent opens only the ports it lists: the board's is listed from the start.
    device = await new PtyDevice().start();
    agent = await new Agent(agentBinary, home.dir).start({
      pagePort: await freePort(), extra: ['--compile-port', String(compiler.port)],
      env: { XDG_CONFIG_DIRS: join(home.dir, 'etc'), BOARDLINK_EXTRA_PORTS: device.path },
    });
    browser = await chromium.launch({ executablePath: browserPath });
    page = await browser.newPage();
    await page.goto(agent.pageUrl);
    await page.locator('#state').filter({ hasText: /^open$/ }).waitFor({ timeout: 30000 });
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await device?.stop();
    await compiler?.close();
    home?.remove();
  });

  test('shows the version and the port list', async () => {
    assert.match(await page.textContent('#version'), /^\d+\.\d+\.\d+$/);
    // The agent sends its list, empty or not, to every page that connects.
    await page.waitForFunction(() => window.boardlink.ports !== undefined && document.querySelector('#no-ports').hidden === (window.boardlink.ports.length > 0));
  });

  test('an upload shows its progress and "ok"; the sketch arrives as typed', async () => {
    await page.selectOption('#upload [name=burnType]', '1');
    const sketch = await page.inputValue('#upload [name=code]');
    assert.match(sketch, /grüße/);
    await page.click('#upload-button');
    await page.locator('#result').filter({ hasText: /^ok$/ }).waitFor({ timeout: 30000 });
    assert.equal(await page.evaluate(() => document.querySelector('#progress').value), 100);
    assert.equal(compiler.requests.at(-1).form.get('inocontent'), sketch);
    await page.screenshot({ path: join(artefacts, 'check-page-after-upload.png'), fullPage: true });
  });

  test("a broken sketch shows the compiler's message", async () => {
    await page.fill('#upload [name=code]', '#error stop here\nvoid setup() {}\n');
    await page.click('#upload-button');
    await page.locator('#result').filter({ hasText: /^fail/ }).waitFor({ timeout: 30000 });
    assert.match(await page.textContent('#detail'), /#error stop here/);
    await page.screenshot({ path: join(artefacts, 'check-page-broken-sketch.png'), fullPage: true });
  });

  test('the serial monitor shows what the device says and sends a typed line', async () => {
    await page.fill('#monitor [name=port]', device.path);
    await page.selectOption('#monitor [name=baud]', '115200');
    await page.click('#open-button');
    // "opening…" shows while the agent opens the port, and an open flushes
    // what came before it: write only once the page says it is open.
    await page.locator('#monitor-state').filter({ hasText: /^open: / }).waitFor({ timeout: 30000 });
    device.write(Buffer.from('hello from the board ☃\n'));
    try {
      await page.locator('#output').filter({ hasText: 'hello from the board ☃' }).waitFor({ timeout: 30000 });
    } catch (error) {
      console.log('monitor:', await page.textContent('#monitor-state'), 'output:', await page.textContent('#output'), 'device:', device.path, 'agent log:', agent.log.split('\n').filter((l) => /passth|serial/.test(l)).slice(-15).join('\n'));
      throw error;
    }

    const before = device.length;
    await page.fill('#send [name=line]', 'ping ✓');
    await page.click('#send button');
    await device.waitFor(before + Buffer.byteLength('ping ✓\n'));
    assert.equal(device.received().subarray(before).toString('utf8'), 'ping ✓\n');
    await page.screenshot({ path: join(artefacts, 'check-page-monitor.png'), fullPage: true });
    await page.click('#open-button');
    await page.locator('#monitor-state').filter({ hasText: /^closed/ }).waitFor({ timeout: 30000 });
  });

  test('device to page: throughput and latency in the page (figures)', async () => {
    await page.evaluate(async (port) => {
      window.bench = { bytes: 0, arrivals: [], last: 0 };
      window.benchSerial = await window.boardlink.openSerial(port, 115200, {
        onData: (chunk) => {
          const t = performance.timeOrigin + performance.now();
          window.bench.bytes += chunk.length;
          window.bench.arrivals.push(t);
          window.bench.last = t;
        },
      });
    }, device.path);

    // Latency: one 16-byte write at a time, from the device's write to the page's handler.
    const samples = [];
    for (let i = 0; i < 200; i++) {
      const seen = await page.evaluate(() => window.bench.arrivals.length);
      const sent = now();
      device.write(Buffer.alloc(16, 0x41 + (i % 26)));
      await page.waitForFunction((n) => window.bench.arrivals.length > n, seen, { polling: 'raf' });
      samples.push((await page.evaluate((n) => window.bench.arrivals[n], seen)) - sent);
    }
    samples.sort((a, b) => a - b);

    // Throughput: 16 MiB written by the device as fast as the terminal takes it.
    const size = 16 << 20;
    const base = await page.evaluate(() => window.bench.bytes);
    const start = now();
    device.write(Buffer.alloc(size, 0x5a));
    await page.waitForFunction((n) => window.bench.bytes >= n, base + size, { timeout: 120000, polling: 100 });
    const last = await page.evaluate(() => window.bench.last);
    const mbps = size / 1e6 / ((last - start) / 1000);
    await page.evaluate(() => window.benchSerial.close());

    console.log(`device -> page in Chromium: ${mbps.toFixed(1)} MB/s over 16 MiB; ` +
      `16-byte write latency median ${percentile(samples, 50).toFixed(2)} ms, ` +
      `p99 ${percentile(samples, 99).toFixed(2)} ms (${samples.length} samples)`);
    assert.equal(await page.evaluate(() => window.bench.bytes), base + size);
  });

  test("lists the allowed pages and forgets the user's own", async () => {
    const rows = page.locator('#pages tbody tr');
    const listed = () => rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent).join(' | ')));
    await rows.first().waitFor();
    assert.deepEqual(await listed(), ['https://school.example | administrator | ', 'https://ide.example | user | Forget']);
    await page.screenshot({ path: join(artefacts, 'check-page-allowed-pages.png'), fullPage: true });
    await rows.nth(1).locator('button').click();
    await page.waitForFunction(() => document.querySelectorAll('#pages tbody tr').length === 1);
    assert.deepEqual(await listed(), ['https://school.example | administrator | ']);
    assert.equal(await page.textContent('#pages-error'), '');
    assert.doesNotMatch(readFileSync(userIni, 'utf8'), /ide\.example/);
    assert.match(readFileSync(adminIni, 'utf8'), /school\.example/);
  });

  test('a page from a foreign origin cannot connect', async () => {
    const foreign = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!DOCTYPE html><title>foreign</title>');
    });
    foreign.listen(0, '127.0.0.2');
    await once(foreign, 'listening');
    try {
      const other = await browser.newPage();
      await other.goto(`http://127.0.0.2:${foreign.address().port}/`);
      const outcome = await other.evaluate((port) => new Promise((resolve) => {
        const socket = new WebSocket(`ws://127.0.0.1:${port}`);
        socket.onopen = () => resolve('open');
        socket.onclose = (e) => resolve(`closed ${e.code}`);
      }), agent.eventPort);
      assert.equal(outcome, 'closed 1006');
      assert.match(agent.log, /127\.0\.0\.2/);
      await other.close();
    } finally {
      await new Promise((r) => foreign.close(r));
    }
  });
});

// The pages of examples/ in a real Chromium (Debian's, found on PATH) with a
// board: the real agent, compile server and avrdude, and the simulated Uno.
// The upload page writes its sketch onto the board with its progress, the
// monitor shows and plots what the sketch prints, and a failed upload shows
// the agent's diagnosis.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, existsSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { dirname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Agent, Program, tempHome, warmCompileServer } from './harness.js';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..');
const agentBinary = process.env.BOARDLINK_AGENT;
const browserPath = process.env.BOARDLINK_CHROMIUM;
const compileServerBinary = process.env.BOARDLINK_COMPILE_SERVER;
const unosimBinary = process.env.BOARDLINK_UNOSIM;
const avrdude = process.env.BOARDLINK_AVRDUDE;
const artefacts = process.env.BOARDLINK_ARTEFACTS ?? join(process.cwd(), 'artefacts');

const needed = { BOARDLINK_AGENT: agentBinary, BOARDLINK_CHROMIUM: browserPath,
  BOARDLINK_COMPILE_SERVER: compileServerBinary, BOARDLINK_UNOSIM: unosimBinary, BOARDLINK_AVRDUDE: avrdude };
const missing = Object.keys(needed).filter((name) => !needed[name]);

// Generous: two cores busy with the rest of the suite make everything slow.
const UPLOAD_MS = 120000;
const BOARD_MS = 30000;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

describe('the examples with the compile server and a simulated Uno', { skip: missing.length ? `${missing.join(', ')} not set` : false }, () => {
  let home;
  let compiler;
  let board;
  let agent;
  let server;
  let browser;
  let url;

  before(async () => {
    mkdirSync(artefacts, { recursive: true });
    home = tempHome();
    const tools = join(home.dir, 'arduino', 'hardware', 'tools', 'avr');
    mkdirSync(join(tools, 'bin'), { recursive: true });
    mkdirSync(join(tools, 'etc'), { recursive: true });
    symlinkSync(avrdude, join(tools, 'bin', 'avrdude'));
    symlinkSync('/etc/avrdude.conf', join(tools, 'etc', 'avrdude.conf'));
    mkdirSync(join(home.dir, 'cache'));
    compiler = await new Program(compileServerBinary, ['--port', '0', '--build-cache', join(home.dir, 'cache'),
      '--temp-dir', home.dir, '--compile-timeout-ms', '180000']).start('stderr', /compile-server listening on \S+:(\d+)/, 'listening line');
    const compilePort = Number(compiler.match[1]);
    board = await new Program(unosimBinary).start('stdout', /^(\/dev\/\S+)\n/, 'pty path');
    await warmCompileServer(compilePort);
    agent = await new Agent(agentBinary, home.dir).start({
      extra: ['--compile-port', String(compilePort), '--arduino-path', join(home.dir, 'arduino')],
      env: { BOARDLINK_EXTRA_PORTS: `${board.match[1]}=2341:0043` },
    });
    // web/ as a site on this computer, which the agent lets in.
    server = createServer((req, res) => {
      const file = normalize(join(web, decodeURIComponent(new URL(req.url, 'http://x').pathname)));
      const type = TYPES[file.slice(file.lastIndexOf('.'))];
      if (!file.startsWith(web) || !type || !existsSync(file)) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': type });
      res.end(readFileSync(file));
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    url = (name) => `http://127.0.0.1:${server.address().port}/examples/${name}`
      + `?eventPort=${agent.eventPort}&passthPort=${agent.passthPort}`;
    const { chromium } = await import('playwright-core');
    browser = await chromium.launch({ executablePath: browserPath });
  });

  after(async () => {
    await browser?.close();
    if (server) await new Promise((r) => server.close(r));
    await agent?.stop();
    await board?.stop();
    await compiler?.stop();
    home?.remove();
  });

  const pty = () => board.match[1];

  async function openPage(name) {
    const page = await browser.newPage();
    page.setDefaultTimeout(BOARD_MS);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(url(name));
    // The port list names the simulated board.
    await page.waitForFunction((port) => window.example?.link.ports.some((p) => p.portName === port), pty());
    return { page, errors };
  }

  test('the upload page writes its sketch onto the board with its progress', async () => {
    const { page, errors } = await openPage('upload.html');
    await page.fill('#upload [name=port]', pty());
    await page.evaluate(() => {
      window.seen = [];
      const bar = document.querySelector('#progress');
      new MutationObserver(() => window.seen.push(bar.value)).observe(bar, { attributes: true });
    });
    await page.click('#upload-button');
    await page.locator('#result').filter({ hasText: /^(ok|fail|not sent)/ }).waitFor({ timeout: UPLOAD_MS });
    assert.equal(await page.textContent('#result'), 'ok', await page.textContent('#advice'));
    const seen = await page.evaluate(() => window.seen);
    assert.ok(seen.includes(23) && seen.at(-1) === 100, `progress ${seen}`);
    assert.equal(await page.isHidden('#advice'), true);
    await page.screenshot({ path: join(artefacts, 'example-upload.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the monitor shows and plots the numbers the sketch prints', async () => {
    const { page, errors } = await openPage('monitor.html');
    await page.fill('#open [name=port]', pty());
    await page.click('#open-button');
    await page.locator('#state').filter({ hasText: /^open: .* \(binary\)$/ }).waitFor();
    // Opening the port resets the board; its bootloader waits a second
    // first, and a simulated board on a busy machine runs slower than a real one.
    try {
      await page.locator('#output').filter({ hasText: /triangle:\d+,square:(10|40)/ }).waitFor({ timeout: UPLOAD_MS });
      await page.waitForFunction(() => Number(document.querySelector('#plot').dataset.points) >= 30, null, { timeout: UPLOAD_MS });
    } catch (error) {
      console.log('state:', await page.textContent('#state'), 'output:', (await page.textContent('#output')).slice(-300),
        'points:', await page.getAttribute('#plot', 'data-points'));
      throw error;
    }
    assert.equal(await page.getAttribute('#plot', 'data-series'), 'triangle,square');
    assert.match(await page.textContent('#legend'), /triangle.*square/);
    await page.screenshot({ path: join(artefacts, 'example-monitor.png'), fullPage: true });
    await page.click('#open-button');
    await page.locator('#state').filter({ hasText: /^closed$/ }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("a failed upload shows the agent's diagnosis and what to do", async () => {
    const { page, errors } = await openPage('upload.html');
    await page.fill('#upload [name=port]', '/dev/ttyNOSUCH3');
    await page.click('#upload-button');
    await page.locator('#result').filter({ hasText: /^(ok|fail|not sent)/ }).waitFor({ timeout: UPLOAD_MS });
    assert.equal(await page.textContent('#result'), 'fail: interface not found: /dev/ttyNOSUCH3');
    assert.equal(await page.isVisible('#advice'), true);
    assert.match(await page.textContent('#advice-title'), /not plugged in/);
    assert.match(await page.textContent('#advice-detail'), /no serial port \/dev\/ttyNOSUCH3 on this computer: plug the board in/);
    assert.match(await page.textContent('#advice-fix'), /cause port-missing/);
    await page.screenshot({ path: join(artefacts, 'example-upload-failed.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('numeric lines are read as the plotter reads them', async () => {
    const { page } = await openPage('monitor.html');
    const table = [
      ['12', [['value 1', 12]]],
      ['1.5 -2.5', [['value 1', 1.5], ['value 2', -2.5]]],
      ['temp:21.5,hum:40', [['temp', 21.5], ['hum', 40]]],
      ['a=1e3\tb=2', [['a', 1000], ['b', 2]]],
      ['hello from the board', null],
      ['3 apples', null],
      ['', null],
    ];
    for (const [line, expected] of table) {
      assert.deepEqual(await page.evaluate((l) => window.example.numbersOf(l), line), expected, line);
    }
    await page.close();
  });
});

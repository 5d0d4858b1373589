// The check page in a real Chromium (Debian's, found on PATH) as a user meets
// it with a board: the real agent, the real compile server, the real avrdude
// and a simulated Uno on a pseudo-terminal, which the agent lists as an Uno.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { Agent, Program, tempHome, freePort, warmCompileServer } from './harness.js';

const agentBinary = process.env.BOARDLINK_AGENT;
const browserPath = process.env.BOARDLINK_CHROMIUM;
const compileServerBinary = process.env.BOARDLINK_COMPILE_SERVER;
const unosimBinary = process.env.BOARDLINK_UNOSIM;
const avrdude = process.env.BOARDLINK_AVRDUDE;
const artefacts = process.env.BOARDLINK_ARTEFACTS ?? join(process.cwd(), 'artefacts');
const { chromium } = await import('playwright-core');

const needed = { BOARDLINK_AGENT: agentBinary, BOARDLINK_CHROMIUM: browserPath,
  BOARDLINK_COMPILE_SERVER: compileServerBinary, BOARDLINK_UNOSIM: unosimBinary, BOARDLINK_AVRDUDE: avrdude };
const missing = Object.keys(needed).filter((name) => !needed[name]);

// Generous: two cores busy with the rest of the suite make everything slow.
const UPLOAD_MS = 120000;
const BOARD_MS = 30000;

const BROKEN_SKETCH = 'void setup() {\n  int x = ;\n}\nvoid loop() {}\n';

describe('check page with the compile server and a simulated Uno', { skip: missing.length ? `${missing.join(', ')} not set` : false }, () => {
  let home;
  let compiler;
  let board;
  let agent;
  let browser;
  let page;

  before(async () => {
    mkdirSync(artefacts, { recursive: true });
    home = tempHome();
    // The Arduino root the agent derives avrdude's paths from.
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
    // The first compile of a board builds its core, longer than the agent
    // waits: one straight at the server first, so the page meets a warm core.
    await warmCompileServer(compilePort);

    agent = await new Agent(agentBinary, home.dir).start({
      pagePort: await freePort(),
      extra: ['--compile-port', String(compilePort), '--arduino-path', join(home.dir, 'arduino')],
      env: { BOARDLINK_EXTRA_PORTS: `${board.match[1]}=2341:0043` },
    });
    browser = await chromium.launch({ executablePath: browserPath });
    page = await browser.newPage();
    page.setDefaultTimeout(BOARD_MS);
    await page.goto(agent.pageUrl);
    await page.locator('#state').filter({ hasText: /^open$/ }).waitFor();
  });

  after(async () => {
    await browser?.close();
    await agent?.stop();
    await board?.stop();
    await compiler?.stop();
    home?.remove();
  });

  const pty = () => board.match[1];

  // Every value the progress bar takes from now on.
  const watchProgress = () => page.evaluate(() => {
    const bar = document.querySelector('#progress');
    window.progressWatch?.disconnect();
    window.progressSeen = [];
    window.progressWatch = new MutationObserver(() => window.progressSeen.push(bar.value));
    window.progressWatch.observe(bar, { attributes: true });
  });

  test('the port list shows the simulated board as an Uno', async () => {
    const row = page.locator('#ports tbody tr', { hasText: pty() });
    await row.waitFor();
    assert.deepEqual(await row.locator('td').allTextContents(), [pty(), 'Uno']);
    // The forms offer the listed ports; this machine may list others first.
    const offered = await page.locator('#port-list option').evaluateAll((options) => options.map((o) => [o.value, o.label]));
    assert.ok(offered.some(([value, label]) => value === pty() && label === 'Uno'), JSON.stringify(offered));
    await page.fill('#upload [name=port]', pty());
    await page.fill('#monitor [name=port]', pty());
  });

  test('the page\'s example sketch uploads onto the board with its progress and "ok"', async () => {
    assert.equal(await page.inputValue('#upload [name=board]'), 'Uno');
    await page.selectOption('#upload [name=burnType]', '0');
    assert.match(await page.inputValue('#upload [name=code]'), /Serial\.println\("hello from the board"\)/);
    await watchProgress();
    await page.click('#upload-button');
    await page.locator('#result').filter({ hasText: /^(ok|fail|not sent)/ }).waitFor({ timeout: UPLOAD_MS });
    assert.equal(await page.textContent('#result'), 'ok', await page.textContent('#detail'));
    // The page sets the bar to 0 as it sends the upload.
    const seen = await page.evaluate(() => window.progressSeen);
    assert.deepEqual(seen.slice(0, 2), [0, 5], `progress ${seen}`);
    assert.ok(seen.includes(23), `progress ${seen}`);
    assert.equal(seen.at(-1), 100, `progress ${seen}`);
    assert.deepEqual([...seen].sort((a, b) => a - b), seen, `progress ${seen}`);
    await page.screenshot({ path: join(artefacts, 'check-page-uno-upload.png'), fullPage: true });
  });

  test('the serial monitor shows what the sketch prints, and a typed line comes back', async () => {
    await page.click('#open-button');
    await page.locator('#monitor-state').filter({ hasText: /^open: / }).waitFor();
    // Opening the port resets the board: its bootloader waits a second first.
    await page.locator('#output').filter({ hasText: 'hello from the board' }).waitFor();

    await page.fill('#send [name=line]', 'ping 42');
    await page.click('#send button');
    // The sketch echoes once a second what has come in by then, so a line
    // that arrives as it looks can come back with its greeting in between.
    await page.waitForFunction(() => document.querySelector('#output').textContent
      .replaceAll('hello from the board\r\n', '').includes('ping 42\n'));
    await page.screenshot({ path: join(artefacts, 'check-page-uno-monitor.png'), fullPage: true });

    await page.click('#open-button');
    await page.locator('#monitor-state').filter({ hasText: /^closed/ }).waitFor();
  });

  test("a broken sketch shows the compiler's message", async () => {
    await page.fill('#upload [name=code]', BROKEN_SKETCH);
    await watchProgress();
    await page.click('#upload-button');
    await page.locator('#result').filter({ hasText: /^(ok|fail|not sent)/ }).waitFor({ timeout: UPLOAD_MS });
    assert.match(await page.textContent('#result'), /^fail: .* \(compile-failed\)$/);
    assert.match(await page.textContent('#detail'), /sketch\.ino:2:\d+: error: /);
    assert.deepEqual(await page.evaluate(() => window.progressSeen), [0, 5]);
    await page.screenshot({ path: join(artefacts, 'check-page-uno-broken-sketch.png'), fullPage: true });
  });
});

// The check page's doctor view and serial flow counters in a real Chromium
// (Debian's, found on PATH), against the real agent with two pseudo-terminals
// in its port list, one of them claiming to be an Uno.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Agent, PtyDevice, tempHome, freePort } from './harness.js';

const agentBinary = process.env.BOARDLINK_AGENT;
const browserPath = process.env.BOARDLINK_CHROMIUM;
const artefacts = process.env.BOARDLINK_ARTEFACTS ?? join(process.cwd(), 'artefacts');
const { chromium } = await import('playwright-core');

describe('doctor view and flow counters in Chromium', { skip: agentBinary && browserPath ? false : 'BOARDLINK_AGENT or BOARDLINK_CHROMIUM is not set' }, () => {
  let home;
  let agent;
  let browser;
  let page;
  let uno;
  let plain;

  before(async () => {
    mkdirSync(artefacts, { recursive: true });
    home = tempHome();
    uno = await new PtyDevice().start();
    plain = await new PtyDevice().start();
    agent = await new Agent(agentBinary, home.dir).start({
      pagePort: await freePort(),
      env: { BOARDLINK_EXTRA_PORTS: `${uno.path}=2341:0043;${plain.path}` },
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
    await doctorRow(uno.path).waitFor();
    assert.deepEqual(await cells(doctorRow(uno.path)), [uno.path, 'Uno', '2341:0043', 'nobody', 'read and write']);
    assert.deepEqual(await cells(doctorRow(plain.path)), [plain.path, '(unknown board)', '(none)', 'nobody', 'read and write']);
    await openMonitor(uno.path);
    await doctorRow(uno.path).filter({ hasText: "a page's serial monitor" }).waitFor();
    assert.equal((await cells(doctorRow(plain.path)))[3], 'nobody');
  });

  test('the dry check leaves the monitor\'s port alone and opens the other', async () => {
    await page.click('#dry-check');
    await findingRow(plain.path).waitFor();
    assert.deepEqual(await cells(findingRow(plain.path)), [plain.path, 'opens and closes', '']);
    const held = await cells(findingRow(uno.path));
    assert.match(held[1], /^held by a page's serial monitor/);
    assert.match(held[2], /close the monitor/);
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
});

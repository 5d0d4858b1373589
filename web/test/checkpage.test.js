// The check page as the agent serves it, over real HTTP on loopback.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { Agent, tempHome, freePort } from './harness.js';

const agentBinary = process.env.BOARDLINK_AGENT;

// node's fetch will not send a Host header of our choosing; http.request does.
function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request(url, { headers }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

describe('check page', { skip: agentBinary ? false : 'BOARDLINK_AGENT is not set' }, () => {
  let home;
  let agent;

  before(async () => {
    home = tempHome();
    agent = await new Agent(agentBinary, home.dir).start({ pagePort: await freePort() });
  });

  after(async () => {
    await agent?.stop();
    home?.remove();
  });

  test('serves the page, its scripts and where the channels are', async () => {
    const page = await get(agent.pageUrl);
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.body, /<script type="module" src="check.js">/);
    for (const [path, type] of [['check.js', /javascript/], ['boardlink.js', /javascript/], ['check.css', /css/]]) {
      const file = await get(agent.pageUrl + path);
      assert.equal(file.status, 200, path);
      assert.match(file.headers['content-type'], type, path);
      assert.ok(file.body.length > 100, path);
    }
    const info = JSON.parse((await get(agent.pageUrl + 'agent.json')).body);
    assert.equal(info.eventPort, agent.eventPort);
    assert.equal(info.passthPort, agent.passthPort);
    assert.match(info.version, /^\d+\.\d+\.\d+$/);
    assert.equal((await get(agent.pageUrl + 'nothing-here')).status, 404);
  });

  test('answers only requests naming a loopback host, without a foreign origin', async () => {
    const port = new URL(agent.pageUrl).port;
    const cases = [
      [{ Host: `localhost:${port}` }, 200],
      [{ Host: `[::1]:${port}` }, 200],
      [{ Host: 'attacker.example' }, 403],            // a page rebound by DNS
      [{ Host: `127.0.0.1.attacker.example:${port}` }, 403],
      [{ Origin: 'https://attacker.example' }, 403],   // a cross-origin read
      [{ Origin: `http://localhost:${port}` }, 403],   // another origin than the Host's
      [{ Origin: `http://127.0.0.1:${port}` }, 200],   // the page's own module scripts
    ];
    for (const [headers, status] of cases) {
      const answer = await get(agent.pageUrl, headers);
      assert.equal(answer.status, status, JSON.stringify(headers));
    }
  });

  test('a page port of 0 serves no page', async () => {
    const other = tempHome();
    const quiet = await new Agent(agentBinary, other.dir).start();
    try {
      // All the agent printed, up to its exit.
      const ended = new Promise((r) => quiet.child.stdout.on('end', r));
      await quiet.stop();
      await ended;
      assert.match(quiet.out, /passthrough channel listening/);
      assert.doesNotMatch(quiet.out, /check page/);
      assert.doesNotMatch(quiet.log, /check page/);
    } finally {
      await quiet.stop();
      other.remove();
    }
  });
});

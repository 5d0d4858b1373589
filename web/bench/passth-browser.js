// The passthrough channel as a page in Chromium sees it, in both forms side by
// side: the port's bytes as Base64 in JSON messages, and as binary messages.
// Prints throughput each way and the processor time per MB of the page's
// renderer and of the agent. Not a test: figures only.
//
//   node bench/passth-browser.js AGENT [MiB per run] [rounds]
//
// Chromium is the one on PATH (or BOARDLINK_CHROMIUM). The device is a
// pseudo-terminal that makes and swallows its own bytes (benchdevice.py).
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { Agent, tempHome, freePort } from '../test/harness.js';

const here = dirname(fileURLToPath(import.meta.url));
const [agentBinary, mibArg = '32', roundsArg = '3'] = process.argv.slice(2);
if (!agentBinary) {
  console.error('usage: node bench/passth-browser.js AGENT [MiB per run] [rounds]');
  process.exit(2);
}
const size = Number(mibArg) * (1 << 20);
const rounds = Number(roundsArg);
const browserPath = process.env.BOARDLINK_CHROMIUM
  ?? execFileSync('sh', ['-c', 'command -v chromium || command -v chromium-browser'], { encoding: 'utf8' }).trim();
const { chromium } = await import('playwright-core');
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

// Processor seconds a process has used, from /proc.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

// The renderer processes among the descendants of `browserPid`, or those
// whose command line holds `kind`.
function renderers(browserPid, kind = '--type=renderer') {
  const children = new Map();
  const cmdlines = new Map();
  for (const name of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
      cmdlines.set(Number(name), readFileSync(`/proc/${name}/cmdline`, 'utf8'));
    } catch { /* gone meanwhile */ }
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) ?? []) {
      if (cmdlines.get(child)?.includes(kind)) found.push(child);
      walk(child);
    }
  };
  walk(browserPid);
  return found;
}

class Device {
  async start() {
    this.child = spawn('python3', [join(here, 'benchdevice.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    let text = '';
    this.child.stdout.on('data', (d) => {
      text += d;
      let at;
      while ((at = text.indexOf('\n')) >= 0) {
        const line = text.slice(0, at);
        text = text.slice(at + 1);
        const waiter = this.waiters.shift();
        if (waiter) waiter(line);
        else this.lines.push(line);
      }
    });
    this.path = await this.line();
    return this;
  }

  line() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  command(text) {
    this.child.stdin.write(`${text}\n`);
  }

  stop() {
    this.child.stdin.end();
    return once(this.child, 'exit');
  }
}

// Serves web/ so the page loads the kit from a loopback origin the agent accepts.
async function serveWeb() {
  const root = join(here, '..');
  const server = createServer((req, res) => {
    const path = req.url === '/' ? '/bench/page.html' : req.url.split('?')[0];
    try {
      const body = readFileSync(join(root, path.replace(/\.\./g, '')));
      const type = path.endsWith('.js') ? 'text/javascript' : 'text/html';
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

const home = tempHome();
const device = await new Device().start();
// With its check page, whose flow counters say where a stalled run's bytes
// are; it lists the device, as a page may open only a listed port.
const agent = await new Agent(agentBinary, home.dir).start({
  pagePort: await freePort(), env: { BOARDLINK_EXTRA_PORTS: device.path },
});
const web = await serveWeb();
const browser = await chromium.launch({ executablePath: browserPath });
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${web.address().port}/bench/page.html`);
await page.waitForFunction(() => window.benchReady === true);
// The browser is a child of this process: its renderers are among our descendants.
const browserPid = process.pid;

// One run: bytes one way in one form; seconds, renderer and agent processor seconds.
async function run(direction, binary) {
  await page.evaluate(({ passthPort, port, binary }) => window.open_(passthPort, port, binary),
    { passthPort: agent.passthPort, port: device.path, binary });
  const pids = renderers(browserPid);
  const network = renderers(browserPid, 'network.mojom.NetworkService');
  const sum = (list) => list.reduce((total, pid) => total + cpuSeconds(pid), 0);
  const rendererBefore = sum(pids);
  const networkBefore = sum(network);
  const agentBefore = cpuSeconds(agent.child.pid);
  const deviceBefore = cpuSeconds(device.child.pid);
  let seconds;
  let chunk = 0;
  if (direction === 'device -> page') {
    await page.evaluate((n) => window.arm(n), size);
    const reading = page.evaluate(() => window.read());
    const start = Date.now();
    device.command(`send ${size}`);
    const { last, messages } = await reading;
    seconds = (last - start) / 1000;
    chunk = size / messages;
  } else {
    device.command(`expect ${size}`);
    const start = Date.now();
    const writing = page.evaluate((n) => window.write(n), size);
    await device.line();
    seconds = (Date.now() - start) / 1000;
    await writing;
  }
  const renderer = sum(pids) - rendererBefore;
  const networkCpu = sum(network) - networkBefore;
  const agentCpu = cpuSeconds(agent.child.pid) - agentBefore;
  const deviceCpu = cpuSeconds(device.child.pid) - deviceBefore;
  const form = await page.evaluate(() => window.close_());
  if (form !== binary) throw new Error(`asked for ${binary ? 'binary' : 'JSON'}, got the other form`);
  return { seconds, renderer, networkCpu, agentCpu, deviceCpu, chunk };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const results = new Map();
try {
  for (let round = 0; round < rounds; round++) {
    for (const direction of ['device -> page', 'page -> device']) {
      for (const binary of [false, true]) {
        const key = `${direction}|${binary}`;
        if (!results.has(key)) results.set(key, []);
        let timer;
        const stalled = new Promise((resolve, reject) => {
          timer = setTimeout(async () => {
            const got = await page.evaluate(() => window.got).catch(() => '?');
            const flow = await fetch(`${agent.pageUrl}api/flow`).then((r) => r.text(), (e) => e.message);
            reject(new Error(`${direction} (${binary ? 'binary' : 'JSON'}) stalled: the page has ${got} `
              + `of ${size} bytes; the agent's counters: ${flow}; its log ends:\n${agent.log.split('\n').slice(-15).join('\n')}`));
          }, 120000);
        });
        const figures = await Promise.race([run(direction, binary), stalled]);
        clearTimeout(timer);
        results.get(key).push(figures);
        process.stderr.write(`round ${round + 1}, ${direction}, ${binary ? 'binary' : 'JSON'}: `
          + `${(size / 1e6 / figures.seconds).toFixed(1)} MB/s\n`);
      }
    }
  }
  const mb = size / 1e6;
  console.log(`passthrough in Chromium, ${mibArg} MiB per run, median of ${rounds} interleaved rounds`);
  console.log("processor time in ms per MB: the page's renderer, the browser's network process, the agent, the device");
  console.log('direction        form     MB/s  renderer  network   agent  device  bytes/message');
  for (const direction of ['device -> page', 'page -> device']) {
    const row = {};
    for (const binary of [false, true]) {
      const runs = results.get(`${direction}|${binary}`);
      row[binary] = {
        mbps: median(runs.map((r) => mb / r.seconds)),
        renderer: median(runs.map((r) => (r.renderer * 1000) / mb)),
        agentCpu: median(runs.map((r) => (r.agentCpu * 1000) / mb)),
        chunk: median(runs.map((r) => r.chunk)),
        network: median(runs.map((r) => (r.networkCpu * 1000) / mb)),
        device: median(runs.map((r) => (r.deviceCpu * 1000) / mb)),
      };
      const f = row[binary];
      console.log(`${direction.padEnd(16)} ${(binary ? 'binary' : 'JSON').padEnd(7)} ${f.mbps.toFixed(1).padStart(6)}`
        + `  ${f.renderer.toFixed(2).padStart(8)}  ${f.network.toFixed(2).padStart(7)}  ${f.agentCpu.toFixed(2).padStart(6)}`
        + `  ${f.device.toFixed(2).padStart(6)}  ${f.chunk ? f.chunk.toFixed(0).padStart(13) : '            -'}`);
    }
    console.log(`${direction.padEnd(16)} binary/JSON: ${(row.true.mbps / row.false.mbps).toFixed(2)} x the throughput, `
      + `${(row.true.renderer / row.false.renderer).toFixed(2)} x the renderer time per MB`);
  }
} finally {
  await browser.close();
  await device.stop();
  await agent.stop();
  await new Promise((r) => web.close(r));
  home.remove();
}

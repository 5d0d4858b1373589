// The package as an IDE team gets it: what `npm pack` puts in it, its types
// against a consumer, and a project outside the source tree that installs the
// packed tarball with npm (offline: the package has no dependencies), imports
// the kit, type-checks and talks to the agent from Chromium.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Agent, PtyDevice, tempHome } from './harness.js';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..');
const agentBinary = process.env.BOARDLINK_AGENT;
const browserPath = process.env.BOARDLINK_CHROMIUM;
const tsc = join(web, 'node_modules', 'typescript', 'bin', 'tsc');
const pkg = JSON.parse(readFileSync(join(web, 'package.json'), 'utf8'));

// npm with nothing from outside: no registry, no update check, a cache of its own.
function npm(args, cwd, cache) {
  return run('npm', args, {
    cwd,
    env: { ...process.env, npm_config_cache: cache, npm_config_update_notifier: 'false',
      npm_config_audit: 'false', npm_config_fund: 'false', npm_config_offline: 'true' },
    maxBuffer: 16 << 20,
  });
}

const typecheck = (project) => run(process.execPath, [tsc, '--noEmit', '-p', project], { maxBuffer: 16 << 20 })
  .then(() => '', (e) => `${e.stdout}${e.stderr}`);

describe('the package', () => {
  let scratch;
  before(() => { scratch = mkdtempSync(join(tmpdir(), 'boardlink-kit-')); });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  test('is a versioned ES module package without runtime dependencies', () => {
    assert.match(pkg.version, /^\d+\.\d+\.\d+$/);
    assert.equal(pkg.private, undefined);
    assert.equal(pkg.type, 'module');
    assert.equal(pkg.dependencies, undefined);
    assert.deepEqual(pkg.exports['.'], { types: './boardlink.d.ts', default: './boardlink.js' });
    assert.match(readFileSync(join(web, 'CHANGELOG.md'), 'utf8'), new RegExp(`^## ${pkg.version.replace(/\./g, '\\.')}$`, 'm'));
  });

  test('npm pack takes only what a user needs', async () => {
    const { stdout } = await npm(['pack', '--dry-run', '--json'], web, join(scratch, 'cache'));
    const [packed] = JSON.parse(stdout);
    assert.deepEqual(packed.files.map((f) => f.path).sort(),
      ['CHANGELOG.md', 'LICENSE', 'README.md', 'boardlink.d.ts', 'boardlink.js', 'package.json']);
  });

  test('every export of the module is declared, and nothing more', async () => {
    const module = await import('../boardlink.js');
    const declared = [...readFileSync(join(web, 'boardlink.d.ts'), 'utf8')
      .matchAll(/^export declare (?:function|class) (\w+)/gm)].map((m) => m[1]);
    assert.deepEqual(declared.sort(), Object.keys(module).sort());
  });

  test('its types accept a page written against them and refuse what they should', async () => {
    assert.equal(await typecheck(join(here, 'types')), '');
  });
});

describe('a project outside the source tree', { skip: agentBinary && browserPath ? false : 'BOARDLINK_AGENT or BOARDLINK_CHROMIUM is not set' }, () => {
  let scratch;
  let project;
  let home;
  let agent;
  let device;
  let server;
  let browser;

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'boardlink-consumer-'));
    project = join(scratch, 'ide');
    const cache = join(scratch, 'cache');
    await run('mkdir', ['-p', project]);
    const { stdout } = await npm(['pack', '--json', '--pack-destination', scratch], web, cache);
    const tarball = join(scratch, JSON.parse(stdout)[0].filename);
    writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'ide', private: true, type: 'module' }));
    await npm(['install', '--no-package-lock', tarball], project, cache);

    home = tempHome();
    // The agent opens only the ports it lists: the board's is listed from the start.
    device = await new PtyDevice().start();
    agent = await new Agent(agentBinary, home.dir).start({ env: { BOARDLINK_EXTRA_PORTS: device.path } });
    // The project's own page, served from a loopback origin the agent takes.
    server = createServer((req, res) => {
      const file = join(project, decodeURIComponent(new URL(req.url, 'http://x').pathname));
      if (!file.startsWith(project) || !existsSync(file)) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': file.endsWith('.js') ? 'text/javascript' : 'text/html' });
      res.end(readFileSync(file));
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    const { chromium } = await import('playwright-core');
    browser = await chromium.launch({ executablePath: browserPath });
  });

  after(async () => {
    await browser?.close();
    if (server) await new Promise((r) => server.close(r));
    await agent?.stop();
    await device?.stop();
    home?.remove();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('npm installed the package alone, with nothing else fetched', () => {
    const installed = join(project, 'node_modules', '@boardlink', 'kit');
    assert.deepEqual(readdirSync(join(project, 'node_modules')).filter((n) => !n.startsWith('.')), ['@boardlink']);
    assert.deepEqual(readdirSync(installed).sort(),
      ['CHANGELOG.md', 'LICENSE', 'README.md', 'boardlink.d.ts', 'boardlink.js', 'package.json']);
  });

  test('its code type-checks against the installed package', async () => {
    writeFileSync(join(project, 'page.ts'), [
      "import { BoardLink, type SerialConnection, type UploadResult } from '@boardlink/kit';",
      'const link = new BoardLink({ passthPort: 1234 });',
      "link.addEventListener('ports', (e) => e.detail.map((p) => p.boardName));",
      "export const open = (port: string): Promise<SerialConnection> => link.openSerial(port, 9600, { binary: true });",
      "export const up = (): Promise<UploadResult> => link.upload({ board: 'Uno', code: '' });",
      '',
    ].join('\n'));
    writeFileSync(join(project, 'tsconfig.json'), JSON.stringify({
      compilerOptions: { module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022',
        lib: ['es2022', 'dom'], types: [], strict: true, noEmit: true },
      files: ['page.ts'],
    }));
    assert.equal(await typecheck(project), '');
    // A mistake is found through the installed types too.
    writeFileSync(join(project, 'page.ts'), "import { BoardLink } from '@boardlink/kit';\nnew BoardLink().upload({ board: 'Uno' });\n");
    assert.match(await typecheck(project), /code/);
  });

  test('its page imports the kit by name and talks to the agent in Chromium', async () => {
    // Where the package's exports lead, as a bundler or import map resolves the name.
    const { stdout } = await run(process.execPath,
      ['--input-type=module', '-e', "console.log(import.meta.resolve('@boardlink/kit'))"], { cwd: project });
    const entry = relative(project, fileURLToPath(stdout.trim()));
    assert.equal(entry, join('node_modules', '@boardlink', 'kit', 'boardlink.js'));
    writeFileSync(join(project, 'index.html'), `<!DOCTYPE html><meta charset="utf-8"><title>ide</title>
<script type="importmap">{"imports": {"@boardlink/kit": "./${entry}"}}</script>
<script type="module">
import { BoardLink } from '@boardlink/kit';
window.talk = async (eventPort, passthPort, port) => {
  const link = new BoardLink({ eventPort, passthPort });
  const listed = new Promise((resolve) => link.addEventListener('ports', resolve, { once: true }));
  link.connect();
  await listed;
  const serial = await link.openSerial(port, 115200);
  const heard = new Promise((resolve) => { serial.onData = (chunk) => resolve(new TextDecoder().decode(chunk)); });
  serial.write('ping from the ide\\n');
  window.serial = serial;
  return { version: link.agentVersion, binary: serial.binary, heard: await heard };
};
</script>`);
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await page.waitForFunction(() => typeof window.talk === 'function');
    const talking = page.evaluate(({ e, p, port }) => window.talk(e, p, port),
      { e: agent.eventPort, p: agent.passthPort, port: device.path });
    const line = Buffer.from('ping from the ide\n');
    await device.waitFor(line.length);
    assert.ok(device.received().equals(line));
    // An open flushes what came before it: the device answers only now.
    device.write(Buffer.from('pong'));
    const answer = await talking;
    assert.deepEqual(answer, { version: answer.version, binary: true, heard: 'pong' });
    assert.match(answer.version, /^\d+\.\d+\.\d+$/);
    await page.evaluate(() => window.serial.close());
    await page.close();
  });
});

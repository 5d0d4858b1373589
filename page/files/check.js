// The check page: the agent's state, its ports, an upload and a serial monitor,
// all through boardlink.js, the client page developers use too.
import { BoardLink } from './boardlink.js';

const LINE_ENDINGS = { lf: '\n', crlf: '\r\n', none: '' };
const $ = (selector) => document.querySelector(selector);

const EXAMPLE = `// Blinks the LED and says hello (grüße) every second; echoes what it reads.
void setup() {
  pinMode(LED_BUILTIN, OUTPUT);
  Serial.begin(9600);
}

void loop() {
  digitalWrite(LED_BUILTIN, !digitalRead(LED_BUILTIN));
  Serial.println("hello from the board");
  while (Serial.available()) Serial.write(Serial.read());
  delay(1000);
}
`;

// A table row of texts and nodes.
function row(cells) {
  const tr = document.createElement('tr');
  for (const content of cells) {
    const cell = document.createElement('td');
    cell.append(content ?? '');
    tr.append(cell);
  }
  return tr;
}

// The JSON of one of the page server's requests, or an Error with its reason.
async function api(path, init = {}) {
  const response = await fetch(path, { cache: 'no-store', ...init });
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error ?? `HTTP ${response.status}`);
  return answer;
}

async function agentInfo() {
  try {
    const response = await fetch('agent.json', { cache: 'no-store' });
    return await response.json();
  } catch {
    return {};
  }
}

function showPorts(ports) {
  const body = $('#ports tbody');
  body.replaceChildren(...ports.map((port) => row([port.portName, port.boardName || '(unknown board)'])));
  $('#no-ports').hidden = ports.length > 0;
  // Any port may be typed; the list offers the ones the agent sees.
  $('#port-list').replaceChildren(...ports.map((port) => new Option(port.boardName, port.portName)));
  for (const input of document.querySelectorAll('input[list="port-list"]')) {
    if (!input.value && ports.length) input.value = ports[0].portName;
  }
}

// The pages allowed besides this computer's; the user's own can be forgotten
// here, an administrator's only by the administrator.
async function showPages(request) {
  let answer;
  try {
    answer = await api(...request);
  } catch (error) {
    $('#pages-error').textContent = error.message;
    return;
  }
  $('#pages-error').textContent = '';
  $('#pages tbody').replaceChildren(...answer.pages.map(({ origin, source }) => {
    let action = '';
    if (source === 'user') {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Forget';
      button.addEventListener('click', () => showPages(['api/pages/forget', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ origin }),
      }]));
      action = button;
    }
    return row([origin, source, action]);
  }));
  $('#no-pages').hidden = answer.pages.length > 0;
}

function setupPages() {
  const reload = () => showPages(['api/pages']);
  // A page the user allowed meanwhile shows when they come back to the tab.
  document.addEventListener('visibilitychange', () => { if (!document.hidden) reload(); });
  reload();
}

function span(text, className) {
  const node = document.createElement('span');
  node.textContent = text;
  node.className = className;
  return node;
}

// A list of texts, each with its cause code, in one cell.
function causes(items) {
  const cell = document.createElement('div');
  for (const { text, cause, className } of items) {
    const line = document.createElement('div');
    line.append(span(text, className));
    if (cause) line.append(' ', span(`(${cause})`, 'quiet'));
    cell.append(line);
  }
  return cell;
}

// What the agent sees of each port, and the dry check's findings.
function describePort(port) {
  const usb = port.vendorId ? `${port.vendorId}:${port.productId}` : '(none)';
  const others = port.holders.filter((h) => !h.self).map((h) => `${h.name} (pid ${h.pid})`);
  const held = port.heldByPage ? span("a page's serial monitor", 'held')
    : others.length ? span(others.join(', '), 'held') : 'nobody';
  const access = !port.exists ? span('gone', 'fail')
    : port.readable && port.writable ? 'read and write'
      : span(`no permission (${port.mode} ${port.owner}:${port.group})`, 'fail');
  const notes = causes(port.findings.map((f) => ({ text: f.detail, cause: f.cause, className: 'fail' })));
  return row([port.portName, port.board || '(unknown board)', usb, held, access, notes]);
}

const STATE_CLASS = { ok: 'ok', held: 'held', warn: 'held', fail: 'fail' };

function describeFinding(item) {
  const cell = causes([{ text: item.finding, cause: item.cause, className: STATE_CLASS[item.state] ?? 'fail' }]);
  if (item.details) {
    const list = document.createElement('dl');
    list.className = 'details';
    for (const [key, value] of Object.entries(item.details)) {
      const term = document.createElement('dt');
      term.textContent = key;
      const data = document.createElement('dd');
      data.textContent = value;
      list.append(term, data);
    }
    cell.append(list);
  }
  return row([item.subject, cell, item.fix ?? '']);
}

function setupDoctor(link) {
  const error = (e) => { $('#doctor-error').textContent = e ? e.message : ''; };
  const reload = async () => {
    try {
      const { ports, drives, services } = await api('api/doctor');
      $('#doctor-ports tbody').replaceChildren(...ports.map(describePort));
      $('#doctor-services').textContent = services
        .map((s) => `${s.name}: ${s.running ? `running (pid ${s.pid})` : 'not running'}`).join(' · ');
      $('#doctor-drives').textContent = drives.length
        ? `micro:bit drives: ${drives.map((d) => `${d.label} at ${d.root}`).join(', ')}`
        : 'No micro:bit drive.';
      error(null);
    } catch (e) {
      error(e);
    }
  };
  $('#dry-check').addEventListener('click', async () => {
    const button = $('#dry-check');
    button.disabled = true;
    try {
      const { findings } = await api('api/doctor/check', { method: 'POST' });
      $('#findings tbody').replaceChildren(...findings.map(describeFinding));
      $('#findings').hidden = false;
      error(null);
    } catch (e) {
      error(e);
    } finally {
      button.disabled = false;
    }
    reload();
  });
  link.addEventListener('ports', reload);
  return reload;
}

function bytes(n) {
  return n < 10000 ? `${n} B` : n < 1e7 ? `${(n / 1024).toFixed(1)} KiB` : `${(n / 1048576).toFixed(1)} MiB`;
}

// Each open port's counters, once a second while the page is in view.
function setupFlow() {
  const show = async () => {
    let ports = [];
    try {
      ({ ports } = await api('api/flow'));
    } catch {
      return; // the next second tries again
    }
    $('#flow tbody').replaceChildren(...ports.map((p) => row([
      p.port,
      `${bytes(p.bytesToPage)} in ${p.messagesToPage} messages`,
      `${bytes(p.bytesToPort)} in ${p.messagesFromPage} messages`,
      `${bytes(p.queuedToPage)} to the page, ${bytes(p.queuedToPort)} to the port`,
      `${(p.pausedMs / 1000).toFixed(1)} s${p.paused ? ' (paused now)' : ''}`,
    ])));
    $('#no-flow').hidden = ports.length > 0;
  };
  setInterval(() => { if (!document.hidden) show(); }, 1000);
  show();
}

function setupUpload(link) {
  const form = $('#upload');
  form.code.value = EXAMPLE;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = $('#upload-button');
    button.disabled = true;
    $('#progress').value = 0;
    $('#result').textContent = 'uploading…';
    $('#result').className = '';
    $('#detail').textContent = '';
    try {
      const result = await link.upload({
        board: form.board.value,
        port: form.port.value,
        burnType: Number(form.burnType.value),
        code: form.code.value,
        onProgress: (percent) => { $('#progress').value = percent; },
      });
      // The cause, where the agent told one, beside the message's code.
      const why = result.cause ? `${result.code}, ${result.cause}` : result.code;
      $('#result').textContent = result.ok ? 'ok' : `${result.result}: ${result.message} (${why})`;
      $('#result').className = result.ok ? 'ok' : 'fail';
      $('#detail').textContent = result.detail;
    } catch (error) {
      $('#result').textContent = `not sent: ${error.message}`;
      $('#result').className = 'fail';
    } finally {
      button.disabled = false;
    }
  });
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ') + ' ';
}

function setupMonitor(link) {
  const form = $('#monitor');
  const send = $('#send');
  const output = $('#output');
  const decoder = new TextDecoder();
  let serial = null;

  const setOpen = (open, text) => {
    $('#open-button').textContent = open ? 'Close' : 'Open';
    send.line.disabled = !open;
    send.querySelector('button').disabled = !open;
    $('#monitor-state').textContent = text;
  };
  const show = (chunk) => {
    output.textContent += form.hex.checked ? hex(chunk) : decoder.decode(chunk, { stream: true });
    // Bounded, so a chatty board cannot grow the page without end.
    if (output.textContent.length > 200000) output.textContent = output.textContent.slice(-100000);
    output.scrollTop = output.scrollHeight;
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (serial) {
      const closing = serial;
      serial = null;
      await closing.close();
      return;
    }
    $('#monitor-state').textContent = 'opening…';
    try {
      serial = await link.openSerial(form.port.value, Number(form.baud.value), {
        onData: show,
        onClose: (reason) => { serial = null; setOpen(false, `closed: ${reason.code} ${reason.message}`); reloadDoctor(); },
      });
      setOpen(true, `open: ${serial.port} at ${serial.baudRate} baud`);
      reloadDoctor();
    } catch (error) {
      setOpen(false, `cannot open: ${error.agentMessage ?? ''} ${error.detail || error.message} (${error.code})`);
    }
  });
  $('#clear-button').addEventListener('click', () => { output.textContent = ''; });
  send.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!serial) return;
    serial.write(send.line.value + LINE_ENDINGS[send.ending.value]);
    send.line.value = '';
  });
}

// The compile server's boards: what each compiles with or what it lacks,
// and whether its warm-up compile has run; asked again until it has.
function describeBoard(board) {
  const state = !board.available ? span('unavailable', 'fail')
    : board.warmUp === 'warm' || board.warmUp === undefined ? span('ready', 'ok')
      : board.warmUp === 'failed' ? span(`warm-up failed: ${board.warmUpFailure ?? ''}`, 'fail')
        : span(board.warmUp, 'held');
  return row([board.name, state, board.available ? board.description ?? '' : board.unavailable]);
}

function setupCompileBoards() {
  const folders = (list) => list.map((f) => (f.exists ? f.path : `${f.path} (none)`)).join(', ');
  const reload = async () => {
    try {
      const report = await api('api/compile-boards');
      $('#compile-boards tbody').replaceChildren(...report.boards.map(describeBoard));
      $('#compile-folders').textContent =
        `Cores looked for in ${folders(report.hardwareFolders)}; libraries in ${folders(report.librariesFolders)}.`;
      $('#compile-error').textContent = '';
      if (!report.warm) setTimeout(reload, 2000);
    } catch (error) {
      $('#compile-error').textContent = error.message;
    }
  };
  reload();
}

const info = await agentInfo();
$('#version').textContent = info.version ?? '?';
const link = new BoardLink({ eventPort: info.eventPort, passthPort: info.passthPort });
link.addEventListener('state', (e) => {
  const { state, retryInMs } = e.detail;
  $('#state').textContent = state === 'closed' && retryInMs ? `closed, trying again in ${retryInMs} ms` : state;
  $('#state').className = `state ${state}`;
});
link.addEventListener('ports', (e) => showPorts(e.detail));
showPorts([]);
setupPages();
const reloadDoctor = setupDoctor(link);
setupFlow();
setupCompileBoards();
setupUpload(link);
setupMonitor(link);
link.connect();
// For tests and for a curious user's console.
window.boardlink = link;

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
  body.replaceChildren(...ports.map((port) => {
    const row = document.createElement('tr');
    for (const text of [port.portName, port.boardName || '(unknown board)']) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    return row;
  }));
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
    const response = await fetch(...request);
    answer = await response.json();
    if (!response.ok) throw new Error(answer.error ?? `HTTP ${response.status}`);
  } catch (error) {
    $('#pages-error').textContent = error.message;
    return;
  }
  $('#pages-error').textContent = '';
  $('#pages tbody').replaceChildren(...answer.pages.map(({ origin, source }) => {
    const row = document.createElement('tr');
    for (const text of [origin, source]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    const action = document.createElement('td');
    if (source === 'user') {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Forget';
      button.addEventListener('click', () => showPages(['api/pages/forget', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ origin }),
      }]));
      action.append(button);
    }
    row.append(action);
    return row;
  }));
  $('#no-pages').hidden = answer.pages.length > 0;
}

function setupPages() {
  const reload = () => showPages(['api/pages', { cache: 'no-store' }]);
  // A page the user allowed meanwhile shows when they come back to the tab.
  document.addEventListener('visibilitychange', () => { if (!document.hidden) reload(); });
  reload();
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
      $('#result').textContent = result.ok ? 'ok' : `${result.result}: ${result.message} (${result.code})`;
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
        onClose: (reason) => { serial = null; setOpen(false, `closed: ${reason.code} ${reason.message}`); },
      });
      setOpen(true, `open: ${serial.port} at ${serial.baudRate} baud`);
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
setupUpload(link);
setupMonitor(link);
link.connect();
// For tests and for a curious user's console.
window.boardlink = link;

// An upload button with its progress and, on failure, the agent's diagnosis:
// its stable `cause` and the `detail` whose first words say what to do. The
// agent's host and ports may be given in the address, as in monitor.js.
import { BoardLink } from '../boardlink.js';

const $ = (selector) => document.querySelector(selector);
const params = new URLSearchParams(location.search);
const number = (name) => (params.has(name) ? Number(params.get(name)) : undefined);
const link = new BoardLink({
  host: params.get('host') ?? undefined, eventPort: number('eventPort'), passthPort: number('passthPort'),
});

// Prints a triangle and a square wave for the plotter of monitor.html.
const EXAMPLE = `void setup() {
  Serial.begin(9600);
}

int step = 0;

void loop() {
  int triangle = step < 50 ? step : 100 - step;
  int square = step < 50 ? 10 : 40;
  Serial.print("triangle:");
  Serial.print(triangle);
  Serial.print(",square:");
  Serial.println(square);
  step = (step + 1) % 100;
  delay(20);
}
`;

// What a failure is about, by the agent's cause, or else by the result's code.
const TITLES = {
  'port-missing': 'The board is not plugged in (or not on this port)',
  'port-vanished': 'The board went away during the upload',
  'port-held': 'Another program has the port open',
  'port-held-by-monitor': 'A serial monitor holds the port',
  'permission-group': 'This user may not open the port',
  'permission-relogin': 'Log out and in again',
  'permission-uaccess': 'Plug the board in again',
  modemmanager: 'ModemManager has the port',
  brltty: 'brltty took the port',
  'no-bootloader': 'The board did not answer',
  'sketch-busy': 'The running sketch answered instead of the bootloader',
  'wrong-board': 'This is another board',
  'chip-mismatch': 'This board has another chip',
  'avrdude-missing': 'avrdude is not installed',
  'microbit-missing': 'No micro:bit drive is mounted',
  'compile-failed': 'The sketch did not compile',
  'compile-unreachable': 'The compile server cannot be reached',
  'compile-busy': 'The compile server is busy',
  'compile-timeout': 'The compile server did not answer in time',
  'port-not-found': 'The board is not plugged in (or not on this port)',
  'no-port': 'Choose the board\'s port',
  cancelled: 'A newer upload replaced this one',
};

function showAdvice(result) {
  const key = result.cause || result.code;
  $('#advice-title').textContent = TITLES[key] ?? `The upload failed (${key})`;
  $('#advice-detail').textContent = result.detail || result.message;
  $('#advice-fix').textContent = `agent: "${result.message}"; code ${result.code}${result.cause ? `; cause ${result.cause}` : ''}`;
  $('#advice').hidden = false;
}

$('#upload [name=code]').value = EXAMPLE;
$('#upload').addEventListener('submit', async (event) => {
  event.preventDefault();
  const form = new FormData(event.target);
  const button = $('#upload-button');
  button.disabled = true;
  $('#advice').hidden = true;
  $('#progress').value = 0;
  $('#result').className = '';
  $('#result').textContent = 'uploading…';
  try {
    const result = await link.upload({
      board: form.get('board'), port: form.get('port'), burnType: 0, code: form.get('code'),
      onProgress: (percent) => { $('#progress').value = percent; },
    });
    $('#result').className = result.ok ? 'ok' : 'fail';
    $('#result').textContent = result.ok ? 'ok' : `fail: ${result.message}`;
    if (!result.ok) showAdvice(result);
  } catch (error) {
    // No result can come: the agent is not there, or the board is not one it uploads to.
    $('#result').className = 'fail';
    $('#result').textContent = `not sent: ${error.code}`;
    showAdvice({ code: error.code, cause: '', message: error.agentMessage ?? '', detail: error.message });
  } finally {
    button.disabled = false;
  }
});

link.addEventListener('ports', (e) => {
  $('#ports').replaceChildren(...e.detail.map((p) => new Option(p.boardName || p.portName, p.portName)));
  const input = $('#upload [name=port]');
  if (!input.value && e.detail.length) input.value = e.detail[0].portName;
});
link.connect();
window.example = { link };

// A serial monitor with a plotter, on the page library. The agent's host and
// ports may be given in the address: monitor.html?eventPort=1235&passthPort=1234
import { BoardLink } from '../boardlink.js';

const $ = (selector) => document.querySelector(selector);
const params = new URLSearchParams(location.search);
const number = (name) => (params.has(name) ? Number(params.get(name)) : undefined);
const link = new BoardLink({
  host: params.get('host') ?? undefined, eventPort: number('eventPort'), passthPort: number('passthPort'),
});

const COLOURS = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b'];
const KEEP = 300; // points per series on the screen
const series = new Map(); // name -> numbers, oldest first
let points = 0;
let serial = null;
let pending = ''; // the part of a line that has not ended yet
let drawQueued = false;

// The numbers of one line: "12", "1.5 2.5", "a:1,b:2" or "a=1 b=2"; null for text.
export function numbersOf(line) {
  const fields = line.trim().split(/[\s,;]+/).filter(Boolean);
  if (!fields.length) return null;
  const values = [];
  for (const [i, field] of fields.entries()) {
    const match = field.match(/^(?:([^:=]+)[:=])?(-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?)$/);
    if (!match) return null;
    values.push([match[1] ?? `value ${i + 1}`, Number(match[2])]);
  }
  return values;
}

function plotLine(line) {
  const values = numbersOf(line);
  if (!values) return;
  for (const [name, value] of values) {
    if (!series.has(name)) series.set(name, []);
    const list = series.get(name);
    list.push(value);
    if (list.length > KEEP) list.shift();
  }
  points += 1;
  if (!drawQueued) {
    drawQueued = true;
    requestAnimationFrame(draw);
  }
}

function draw() {
  drawQueued = false;
  const canvas = $('#plot');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  const all = [...series.values()].flat();
  if (!all.length) return;
  let low = Math.min(...all);
  let high = Math.max(...all);
  if (low === high) { low -= 1; high += 1; }
  const y = (v) => canvas.height - 10 - ((v - low) / (high - low)) * (canvas.height - 20);
  const x = (i) => (i / (KEEP - 1)) * canvas.width;
  g.fillStyle = '#777';
  g.font = '11px sans-serif';
  g.fillText(String(high), 4, 12);
  g.fillText(String(low), 4, canvas.height - 4);
  [...series.entries()].forEach(([, values], s) => {
    g.strokeStyle = COLOURS[s % COLOURS.length];
    g.beginPath();
    const start = KEEP - values.length;
    values.forEach((v, i) => (i ? g.lineTo(x(start + i), y(v)) : g.moveTo(x(start + i), y(v))));
    g.stroke();
  });
  canvas.dataset.points = String(points);
  canvas.dataset.series = [...series.keys()].join(',');
  $('#legend').replaceChildren(...[...series.keys()].map((name, s) => {
    const item = document.createElement('span');
    item.style.color = COLOURS[s % COLOURS.length];
    item.textContent = `■ ${name}`;
    return item;
  }));
}

const decoder = new TextDecoder();
function received(chunk) {
  const text = decoder.decode(chunk, { stream: true });
  const output = $('#output');
  output.textContent = (output.textContent + text).slice(-20000);
  output.scrollTop = output.scrollHeight;
  const lines = (pending + text).split('\n');
  pending = lines.pop();
  for (const line of lines) plotLine(line.replace(/\r$/, ''));
}

function setState(text) {
  $('#state').textContent = text;
  $('#open-button').textContent = serial ? 'Close' : 'Open';
}

$('#open').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (serial) {
    const closing = serial;
    serial = null;
    await closing.close();
    setState('closed');
    return;
  }
  const form = new FormData(event.target);
  setState('opening…');
  try {
    serial = await link.openSerial(form.get('port'), Number(form.get('baud')), {
      onData: received,
      onClose: (reason) => {
        serial = null;
        setState(`closed: ${reason.code}${reason.detail ? ` (${reason.detail})` : ''}`);
      },
    });
    series.clear();
    points = 0;
    pending = '';
    setState(`open: ${serial.port}${serial.binary ? ' (binary)' : ''}`);
  } catch (error) {
    serial = null;
    setState(`failed: ${error.code}: ${error.detail || error.message}`);
  }
});

$('#send').addEventListener('submit', (event) => {
  event.preventDefault();
  const input = event.target.elements.line;
  if (serial) serial.write(`${input.value}\n`);
  input.value = '';
});

link.addEventListener('ports', (e) => {
  $('#ports').replaceChildren(...e.detail.map((p) => new Option(p.boardName || p.portName, p.portName)));
  const input = $('#open [name=port]');
  if (!input.value && e.detail.length) input.value = e.detail[0].portName;
});
link.connect();
window.example = { link, numbersOf };

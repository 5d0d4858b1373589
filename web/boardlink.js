// boardlink.js: a client for the boardlink agent, for web pages.
//
// One ES module without dependencies. Copy it next to your page and import it:
//
//   import { BoardLink } from './boardlink.js';
//   const link = new BoardLink();
//   link.addEventListener('ports', (e) => console.log(e.detail));
//   link.connect();
//   const result = await link.upload({ board: 'Uno', port: '/dev/ttyACM0', code });
//   await link.upload({ board: 'Uno', port: '/dev/ttyACM0', code, files: [{ name: 'pitches.h', code: tab }] });
//   const results = await link.uploadToBoards({ board: 'Uno', ports: ['/dev/ttyACM0', '/dev/ttyACM1'], code });
//   const serial = await link.openSerial('/dev/ttyACM0', 9600);
//   for await (const chunk of serial) console.log(new TextDecoder().decode(chunk));
//
// The agent speaks JSON text messages on two WebSocket channels: the event
// channel (port list, uploads) and the passthrough channel (one serial port per
// connection), whose bytes go as binary messages where the agent offers them.
// docs/protocol.md lists the messages; boardlink.d.ts types them.

const UPLOAD_BOARDS = new Set(['Uno', 'Microbit']);

// The agent's reply texts stay as they are (`message`); each also gets a
// stable code a page can switch on without matching text in any language.
const UPLOAD_CODES = new Map([
  ['interface is none', 'no-port'],
  ['post timeout', 'compile-timeout'],
  ['network error', 'compile-unreachable'],
  ['cancelled', 'cancelled'],
  ['error in burnHexFile', 'write-failed'],
  ['no image file name in the compile reply', 'bad-compile-reply'],
  ['interface listed twice', 'duplicate-port'],
  ['too many interfaces', 'too-many-ports'],
  ['one micro:bit at a time', 'one-microbit-at-a-time'],
]);
const UPLOAD_PREFIX_CODES = [
  ['interface not found: ', 'port-not-found'],
  ['cannot write image: ', 'image-not-stored'],
  ['no such board: ', 'unknown-board'],
  ['sketch files refused', 'files-refused'],
];
const SERIAL_CODES = new Map([
  ['串口已被当前连接打开', 'already-open'],
  ['打开的串口号错误，一个连接只能打开一个串口', 'one-port-per-connection'],
  ['打开失败', 'open-failed'],
  ['该websocket连接未打开串口', 'not-open'],
  ['串口已被当前连接关闭', 'already-closed'],
  ['该串口未在本连接中打开', 'wrong-port'],
  ['关闭失败', 'close-failed'],
  ['device not find', 'device-lost'],
]);

// A compile server that answered, but not with an image, says why in the
// detail beside "network error" (a lab's server: busy, or not this computer).
const COMPILE_DETAIL_CODES = [
  ['busy: ', 'compile-busy'],
  ['not allowed: ', 'compile-not-allowed'],
  ['timed out: ', 'compile-timeout'],
];

/** The stable code of an upload result's message ("" for a success). */
export function uploadErrorCode(result, message, detail = '') {
  if (result === 'ok') return '';
  if (message === 'network error' && typeof detail === 'string') {
    for (const [prefix, code] of COMPILE_DETAIL_CODES) {
      if (detail.startsWith(prefix)) return code;
    }
  }
  if (UPLOAD_CODES.has(message)) return UPLOAD_CODES.get(message);
  for (const [prefix, code] of UPLOAD_PREFIX_CODES) {
    if (typeof message === 'string' && message.startsWith(prefix)) return code;
  }
  // Anything else is the compile reply's own verdict.
  return 'compile-failed';
}

/** The outcome fields that single and batch upload results share. */
function uploadOutcome(msg) {
  return {
    ok: msg.result === 'ok',
    result: msg.result,
    message: msg.message ?? '',
    detail: msg.detail ?? '',
    cause: msg.cause ?? '',
    code: uploadErrorCode(msg.result, msg.message, msg.detail),
  };
}

/** The stable code of a serial reply's message ("" for a plain success). */
export function serialErrorCode(result, message) {
  if (result === 'ok' && !message) return '';
  return SERIAL_CODES.get(message) ?? 'serial-failed';
}

/** An error that carries the agent's text, its stable code and its detail. */
export class BoardLinkError extends Error {
  constructor(code, message, detail = '', reply = null) {
    super(detail ? `${message}: ${detail}` : message || code);
    this.name = 'BoardLinkError';
    this.code = code;
    this.agentMessage = message;
    this.detail = detail;
    this.reply = reply;
  }
}

// Base64 of bytes, in slices so a large buffer never overflows the call stack.
export function bytesToBase64(bytes) {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + step));
  }
  return btoa(binary);
}

export function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// btoa() alone throws on any character above U+00FF: text goes through UTF-8.
export function textToBase64(text) {
  return bytesToBase64(new TextEncoder().encode(text));
}

export function base64ToText(b64) {
  return new TextDecoder().decode(base64ToBytes(b64));
}

function toBytes(data) {
  if (typeof data === 'string') return new TextEncoder().encode(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('write() takes a string, a Uint8Array or an ArrayBuffer');
}

// What a text frame holds; a malformed one is dropped, as the agent never sends one.
function parseMessage(data) {
  if (typeof data !== 'string') return null;
  try {
    const value = JSON.parse(data);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// A sketch's tabs, [{name, code}] with each code as text, as the agent takes
// them: each code in Base64. Absent or empty, the command carries no key.
function encodeFiles(files) {
  if (files === undefined || files === null) return undefined;
  if (!Array.isArray(files)
    || !files.every((f) => f && typeof f.name === 'string' && typeof f.code === 'string')) {
    throw new TypeError('files must be an array of {name, code} with both strings');
  }
  return files.length ? files.map((f) => ({ name: f.name, code: textToBase64(f.code) })) : undefined;
}

/**
 * The link to one agent. Events (all CustomEvent, data in `detail`):
 * - "ports": the port list, an array of {portName, boardName, value}, on every
 *   list the agent sends (every second while none is plugged in, and whenever
 *   the list changes or a page connects);
 * - "state": {state: "connecting" | "open" | "closed", retryInMs} of the event channel.
 * `agentVersion` is the version the agent's port list names ("" until one came,
 * or for an agent too old to send it).
 */
export class BoardLink extends EventTarget {
  constructor(options = {}) {
    super();
    this.host = options.host ?? '127.0.0.1';
    this.eventPort = options.eventPort ?? 1235;
    this.passthPort = options.passthPort ?? 1234;
    this.WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this.minRetryMs = options.minRetryMs ?? 250;
    this.maxRetryMs = options.maxRetryMs ?? 8000;
    if (!this.WebSocket) throw new Error('no WebSocket: pass one as options.WebSocket');
    this.ports = [];
    this.agentVersion = '';
    this.state = 'closed';
    this._socket = null;
    this._wanted = false;
    this._retryMs = this.minRetryMs;
    this._retryTimer = null;
    this._uploads = []; // commands sent, oldest first: the agent answers each in order
    this._batches = new Map(); // "burnToboards" commands by their id
    this._nextBatchId = 1;
    this._opened = null;
  }

  _url(port) {
    const host = this.host.includes(':') && !this.host.startsWith('[') ? `[${this.host}]` : this.host;
    return `ws://${host}:${port}`;
  }

  /** Opens the event channel; it is opened again, backing off, whenever it drops. */
  connect() {
    this._wanted = true;
    if (!this._socket && !this._retryTimer) this._open();
    return this;
  }

  /** Resolves once the event channel is open. */
  ready() {
    if (this.state === 'open') return Promise.resolve();
    return new Promise((resolve) => {
      const onState = (e) => {
        if (e.detail.state === 'open') {
          this.removeEventListener('state', onState);
          resolve();
        }
      };
      this.addEventListener('state', onState);
    });
  }

  /** Closes the event channel for good; pending uploads are rejected. */
  close() {
    this._wanted = false;
    clearTimeout(this._retryTimer);
    this._retryTimer = null;
    if (this._socket) this._socket.close();
    this._socket = null;
    this._setState('closed', 0);
    this._failUploads('disconnected', 'the page closed the link');
  }

  _setState(state, retryInMs) {
    if (this.state === state && state !== 'closed') return;
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, retryInMs } }));
  }

  _open() {
    this._retryTimer = null;
    this._setState('connecting', 0);
    const socket = new this.WebSocket(this._url(this.eventPort));
    this._socket = socket;
    let opened = false;
    socket.onopen = () => {
      opened = true;
      this._retryMs = this.minRetryMs;
      this._setState('open', 0);
    };
    socket.onmessage = (e) => this._onEventMessage(parseMessage(e.data));
    socket.onerror = () => {}; // the close that follows says all a page can learn
    socket.onclose = () => {
      if (this._socket !== socket) return;
      this._socket = null;
      // The agent answers nothing more for the commands it had.
      this._failUploads('disconnected', 'the event channel closed before the result came');
      if (!this._wanted) return;
      const wait = this._retryMs;
      if (!opened) this._retryMs = Math.min(this._retryMs * 2, this.maxRetryMs);
      this._setState('closed', wait);
      this._retryTimer = setTimeout(() => this._open(), wait);
    };
  }

  _onEventMessage(msg) {
    if (!msg) return;
    if (msg.funcKey === 'refreshComList') {
      this.ports = Array.isArray(msg.data) ? msg.data : [];
      if (typeof msg.version === 'string') this.agentVersion = msg.version;
      this.dispatchEvent(new CustomEvent('ports', { detail: this.ports }));
    } else if (msg.funcKey === 'burnPercent' && msg.interface !== undefined) {
      // One board's progress in a batch.
      const batch = this._batches.get(msg.id);
      if (batch && batch.onProgress) batch.onProgress(msg.interface, msg.percent);
    } else if (msg.funcKey === 'burnToboards') {
      this._onBatchResult(msg);
    } else if (msg.funcKey === 'burnPercent') {
      // Progress belongs to the newest command: the agent runs one job per page.
      const job = this._uploads[this._uploads.length - 1];
      if (job && job.onProgress) job.onProgress(msg.percent);
    } else if (msg.funcKey === 'burnToboard') {
      const job = this._uploads.shift();
      if (!job) return;
      const result = {
        ...uploadOutcome(msg),
        board: msg.board,
        burnType: msg.burnType,
        interface: msg.interface,
        interfaceType: msg.interfaceType,
      };
      job.resolve(result);
    }
  }

  _onBatchResult(msg) {
    const batch = this._batches.get(msg.id);
    if (!batch) return;
    const result = {
      ...uploadOutcome(msg),
      port: msg.interface,
      board: msg.board,
      burnType: msg.burnType,
      interfaceType: msg.interfaceType,
    };
    batch.results.push(result);
    if (batch.onResult) batch.onResult(result);
    // The agent answers every listed port once.
    if (batch.results.length === batch.count) {
      this._batches.delete(msg.id);
      batch.resolve(batch.results);
    }
  }

  _failUploads(code, why) {
    const jobs = [...this._uploads.splice(0), ...this._batches.values()];
    this._batches.clear();
    for (const job of jobs) job.reject(new BoardLinkError(code, why));
  }

  _uploadRefusal(board) {
    if (!UPLOAD_BOARDS.has(board)) {
      // The agent starts nothing and says nothing for another board.
      return new BoardLinkError('unknown-board', `no such board: ${board}`);
    }
    if (this.state !== 'open' || !this._socket) {
      return new BoardLinkError('disconnected', 'the event channel is not open');
    }
    const microbitRuns = this._uploads.some((job) => job.board === 'Microbit')
      || [...this._batches.values()].some((batch) => batch.board === 'Microbit');
    if (microbitRuns) {
      // A command during a micro:bit copy is dropped without a reply.
      return new BoardLinkError('busy', 'a micro:bit upload is still running');
    }
    return null;
  }

  /**
   * Sends a sketch: compiled by the compile server, then written to the board
   * (burnType 0), only compiled (1), or compiled and its folder shown (2).
   * `code` is the main .ino; `files` ([{name, code}], optional) are the
   * sketch's other tabs (pitches.h, more.cpp), compiled in one folder with it.
   * Resolves with {ok, result, message, detail, cause, code, ...}: a failed upload
   * resolves too, with ok false; it rejects only when no result can come.
   */
  upload({ board, port = '', burnType = 0, code, files, interfaceType = 'serial', onProgress } = {}) {
    const refusal = this._uploadRefusal(board);
    if (refusal) return Promise.reject(refusal);
    if (typeof code !== 'string') return Promise.reject(new TypeError('code must be a string'));
    let tabs;
    try {
      tabs = encodeFiles(files);
    } catch (e) {
      return Promise.reject(e);
    }
    return new Promise((resolve, reject) => {
      this._uploads.push({ board, onProgress, resolve, reject });
      this._socket.send(JSON.stringify({
        funcKey: 'burnToboard',
        board,
        interface: port,
        interfaceType,
        burnType,
        code: textToBase64(code),
        files: tabs,
      }));
    });
  }

  /**
   * One image onto many boards of one kind: the sketch is compiled once, then
   * written to every board in `ports` at the same time. `onProgress(port,
   * percent)` and `onResult(result)` follow each board; the promise resolves
   * with every board's result ({port, ok, result, message, detail, code, ...},
   * in the order they came), failed ones included. A new upload command ends
   * this one, whose boards then report "cancelled" or their avrdude's end.
   * `files` are the sketch's other tabs, as for upload().
   */
  uploadToBoards({ board, ports, burnType = 0, code, files, interfaceType = 'serial', onProgress, onResult } = {}) {
    const refusal = this._uploadRefusal(board);
    if (refusal) return Promise.reject(refusal);
    if (!Array.isArray(ports) || ports.length === 0 || !ports.every((p) => typeof p === 'string')) {
      return Promise.reject(new TypeError('ports must be a non-empty array of port names'));
    }
    if (typeof code !== 'string') return Promise.reject(new TypeError('code must be a string'));
    let tabs;
    try {
      tabs = encodeFiles(files);
    } catch (e) {
      return Promise.reject(e);
    }
    const id = this._nextBatchId++;
    return new Promise((resolve, reject) => {
      this._batches.set(id, { board, count: ports.length, results: [], onProgress, onResult, resolve, reject });
      this._socket.send(JSON.stringify({
        funcKey: 'burnToboards',
        id,
        board,
        interfaces: ports,
        interfaceType,
        burnType,
        code: textToBase64(code),
        files: tabs,
      }));
    });
  }

  /**
   * Opens a serial port on a passthrough connection of its own. Resolves with
   * a SerialConnection once the agent has opened the port, rejects with a
   * BoardLinkError (its code, the agent's message and detail) otherwise.
   * Options: portType ("serial"), onData, onClose, and binary (true): the
   * port's bytes travel as binary messages where the agent offers them, as
   * Base64 in JSON otherwise; `connection.binary` says which it is.
   */
  openSerial(port, baudRate = 9600, options = {}) {
    const connection = new SerialConnection(this, port, baudRate, options);
    return connection._open().then(() => connection);
  }
}

let nextSerialId = 1;

/**
 * One open serial port. Received bytes arrive as Uint8Array chunks, through
 * `onData`, the "data" event, or `for await (const chunk of connection)`.
 * The "close" event's detail says why it ended ({code, message}).
 */
export class SerialConnection extends EventTarget {
  constructor(link, port, baudRate, { portType = 'serial', onData = null, onClose = null, binary = true } = {}) {
    super();
    this._askBinary = binary !== false;
    this.binary = false; // whether the agent agreed to binary messages
    this.link = link;
    this.port = port;
    this.baudRate = baudRate;
    this.portType = portType;
    this.id = nextSerialId++;
    this.onData = onData;
    this.onClose = onClose;
    this.closed = false;
    this.closeReason = null;
    this._socket = null;
    this._queue = [];
    this._waiters = [];
    this._closeWaiter = null;
  }

  _open() {
    return new Promise((resolve, reject) => {
      let settled = false;
      const socket = new this.link.WebSocket(this.link._url(this.link.passthPort));
      socket.binaryType = 'arraybuffer';
      this._socket = socket;
      socket.onopen = () => {
        const command = {
          funcKey: 'openSerial', port: this.port, portType: this.portType,
          baudRate: this.baudRate, id: this.id,
        };
        // An agent that does not know the key ignores it and answers in JSON.
        if (this._askBinary) command.binary = true;
        socket.send(JSON.stringify(command));
      };
      socket.onerror = () => {};
      socket.onmessage = (e) => {
        if (typeof e.data !== 'string') {
          this._deliver(toBytes(e.data));
          return;
        }
        const msg = parseMessage(e.data);
        if (!msg) return;
        if (msg.funcKey === 'serialData') {
          this._deliver(base64ToBytes(msg.message ?? ''));
        } else if (msg.funcKey === 'openSerial' && !settled) {
          settled = true;
          if (msg.result === 'ok') {
            this.binary = msg.binary === true;
            resolve();
          } else {
            reject(new BoardLinkError(serialErrorCode(msg.result, msg.message),
              msg.message, msg.detail ?? '', msg));
            socket.close();
          }
        } else if (msg.funcKey === 'closeSerial') {
          if (this._closeWaiter) {
            this._closeWaiter(msg);
            this._closeWaiter = null;
          } else if (msg.message === 'device not find') {
            this._end({ code: 'device-lost', message: msg.message, detail: msg.detail ?? '' });
          }
        }
      };
      socket.onclose = (e) => {
        if (!settled) {
          settled = true;
          // 1006 means the agent is not running, or it refused this page's origin.
          reject(new BoardLinkError('unreachable',
            `cannot reach the agent's passthrough channel (close code ${e.code})`));
        }
        if (this._closeWaiter) this._closeWaiter(null);
        this._end({ code: 'disconnected', message: `the connection closed (code ${e.code})` });
      };
    });
  }

  _deliver(chunk) {
    if (this.onData) this.onData(chunk);
    this.dispatchEvent(new CustomEvent('data', { detail: chunk }));
    if (this._waiters.length) this._waiters.shift()({ value: chunk, done: false });
    else if (!this.onData) this._queue.push(chunk);
  }

  _end(reason) {
    if (this.closed) return;
    this.closed = true;
    this.closeReason = reason;
    if (this._socket && this._socket.readyState <= 1) this._socket.close();
    for (const waiter of this._waiters.splice(0)) waiter({ value: undefined, done: true });
    if (this.onClose) this.onClose(reason);
    this.dispatchEvent(new CustomEvent('close', { detail: reason }));
  }

  /** Writes a string (as UTF-8) or bytes to the port. */
  write(data) {
    if (this.closed) throw new BoardLinkError('not-open', 'the serial connection is closed');
    const bytes = toBytes(data);
    if (this.binary) this._socket.send(bytes);
    else this._socket.send(JSON.stringify({ funcKey: 'serialWrite', data: bytesToBase64(bytes) }));
  }

  /** Bytes the socket has not yet handed to the network (for flow control). */
  get bufferedAmount() {
    return this._socket ? this._socket.bufferedAmount : 0;
  }

  /** Closes the port, then the connection. */
  async close() {
    if (this.closed) return;
    const reply = await new Promise((resolve) => {
      this._closeWaiter = resolve;
      this._socket.send(JSON.stringify({
        funcKey: 'closeSerial', port: this.port, portType: this.portType, id: this.id,
      }));
    });
    this._end({ code: 'closed', message: reply ? reply.message : '' });
  }

  [Symbol.asyncIterator]() {
    return {
      next: () => {
        if (this._queue.length) return Promise.resolve({ value: this._queue.shift(), done: false });
        if (this.closed) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve) => this._waiters.push(resolve));
      },
      return: async () => {
        await this.close();
        return { value: undefined, done: true };
      },
    };
  }
}

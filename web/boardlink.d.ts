// Types of boardlink.js, the page library of the boardlink agent, and of the
// messages and check page answers the agent speaks (docs/protocol.md in the
// source tree describes each one; a test holds the two to each other).

/** A port the agent lists. */
export interface PortEntry {
  portName: string;
  boardName: string;
  value: string;
}

/** A tab of a sketch besides its main .ino. */
export interface SketchTab {
  name: string;
  code: string;
}

/** The stable code of an upload's message ("" for a success). */
export type UploadErrorCode =
  | ''
  | 'no-port'
  | 'port-not-found'
  | 'compile-timeout'
  | 'compile-unreachable'
  | 'compile-busy'
  | 'compile-not-allowed'
  | 'cancelled'
  | 'write-failed'
  | 'bad-compile-reply'
  | 'image-not-stored'
  | 'files-refused'
  | 'duplicate-port'
  | 'too-many-ports'
  | 'one-microbit-at-a-time'
  | 'unknown-board'
  | 'compile-failed';

/** The stable code of a serial reply's message ("" for a plain success). */
export type SerialErrorCode =
  | ''
  | 'open-failed'
  | 'already-open'
  | 'one-port-per-connection'
  | 'not-open'
  | 'already-closed'
  | 'wrong-port'
  | 'close-failed'
  | 'device-lost'
  | 'serial-failed';

/** Codes of a BoardLinkError that no agent text stands behind. */
export type LinkErrorCode = 'disconnected' | 'busy' | 'unreachable' | 'unknown-board' | 'not-open';

/** What went wrong in a failed board step: the agent's "cause". */
export type UploadCause =
  | 'port-missing'
  | 'port-vanished'
  | 'port-held'
  | 'port-held-by-monitor'
  | 'permission-group'
  | 'permission-relogin'
  | 'permission-uaccess'
  | 'modemmanager'
  | 'brltty'
  | 'wrong-board'
  | 'sketch-busy'
  | 'no-bootloader'
  | 'chip-mismatch'
  | 'avrdude-missing'
  | 'avrdude-timeout'
  | 'avrdude-failed'
  | 'cancelled'
  | 'microbit-missing'
  | 'microbit-maintenance'
  | 'microbit-ejected'
  | 'microbit-read-only'
  | 'microbit-full'
  | 'microbit-image-rejected'
  | 'microbit-copy-failed'
  | 'image-missing';

/** The boards the agent uploads to. */
export type Board = 'Uno' | 'Microbit';
/** 0 compile and write to the board, 1 compile only, 2 compile and show the image's folder. */
export type BurnType = 0 | 1 | 2;

export declare function uploadErrorCode(result: string, message: string, detail?: string): UploadErrorCode;
export declare function serialErrorCode(result: string, message: string): SerialErrorCode;

export declare function bytesToBase64(bytes: Uint8Array): string;
export declare function base64ToBytes(text: string): Uint8Array;
/** Base64 of the text's UTF-8 (btoa() alone throws beyond Latin-1). */
export declare function textToBase64(text: string): string;
export declare function base64ToText(b64: string): string;

/** An error that carries the agent's text, its stable code and its detail. */
export declare class BoardLinkError extends Error {
  constructor(code: string, message: string, detail?: string, reply?: object | null);
  readonly name: 'BoardLinkError';
  code: UploadErrorCode | SerialErrorCode | LinkErrorCode;
  /** The agent's own text, as it sent it. */
  agentMessage: string;
  detail: string;
  /** The agent's reply the error came from, if any. */
  reply: object | null;
}

/** The outcome fields every upload result has. */
export interface UploadOutcome {
  ok: boolean;
  result: 'ok' | 'fail';
  message: string;
  detail: string;
  /** UploadCause, or "" when the agent named none. */
  cause: UploadCause | '';
  code: UploadErrorCode;
  board: string;
  burnType: number;
  interfaceType: string;
}

/** What upload() resolves with. */
export interface UploadResult extends UploadOutcome {
  interface: string;
}

/** One board's result of uploadToBoards(). */
export interface BoardResult extends UploadOutcome {
  port: string;
}

export interface UploadOptions {
  board: Board;
  port?: string;
  burnType?: BurnType;
  /** The main .ino, as text. */
  code: string;
  files?: SketchTab[];
  interfaceType?: string;
  onProgress?: (percent: number) => void;
}

export interface UploadToBoardsOptions {
  board: Board;
  ports: string[];
  burnType?: BurnType;
  code: string;
  files?: SketchTab[];
  interfaceType?: string;
  onProgress?: (port: string, percent: number) => void;
  onResult?: (result: BoardResult) => void;
}

export interface BoardLinkOptions {
  /** 127.0.0.1 */
  host?: string;
  /** 1235 */
  eventPort?: number;
  /** 1234 */
  passthPort?: number;
  /** The WebSocket class (the browser's; under Node 20 the ws package's). */
  WebSocket?: typeof WebSocket;
  /** 250 */
  minRetryMs?: number;
  /** 8000 */
  maxRetryMs?: number;
}

export type LinkState = 'connecting' | 'open' | 'closed';

export interface StateDetail {
  state: LinkState;
  /** How long until the next attempt, for "closed" while the link is wanted. */
  retryInMs: number;
}

export interface BoardLinkEventMap {
  ports: CustomEvent<PortEntry[]>;
  state: CustomEvent<StateDetail>;
}

/** The link to one agent. */
export declare class BoardLink extends EventTarget {
  constructor(options?: BoardLinkOptions);
  readonly host: string;
  readonly eventPort: number;
  readonly passthPort: number;
  readonly minRetryMs: number;
  readonly maxRetryMs: number;
  /** The last port list. */
  ports: PortEntry[];
  /** The agent's version from its port list; "" before one, or from an agent too old to send it. */
  agentVersion: string;
  state: LinkState;

  /** Opens the event channel; it is opened again, backing off, whenever it drops. */
  connect(): this;
  /** Resolves once the event channel is open. */
  ready(): Promise<void>;
  /** Closes the event channel for good; pending uploads are rejected. */
  close(): void;
  upload(options: UploadOptions): Promise<UploadResult>;
  uploadToBoards(options: UploadToBoardsOptions): Promise<BoardResult[]>;
  openSerial(port: string, baudRate?: number, options?: SerialOptions): Promise<SerialConnection>;

  addEventListener<K extends keyof BoardLinkEventMap>(
    type: K,
    listener: (this: BoardLink, event: BoardLinkEventMap[K]) => unknown,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof BoardLinkEventMap>(
    type: K,
    listener: (this: BoardLink, event: BoardLinkEventMap[K]) => unknown,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions): void;
}

export interface SerialOptions {
  /** "serial" */
  portType?: string;
  /** Every chunk the port gives; without it chunks queue for `for await`. */
  onData?: ((chunk: Uint8Array) => void) | null;
  onClose?: ((reason: CloseDetail) => void) | null;
  /** Ask for binary messages (true); false keeps to JSON. */
  binary?: boolean;
}

export interface CloseDetail {
  /** closed: the page closed it; device-lost: the device went away, or the
   *  agent gave up on a page that took nothing; disconnected: the connection ended. */
  code: 'closed' | 'device-lost' | 'disconnected';
  message: string;
  detail?: string;
}

export interface SerialConnectionEventMap {
  data: CustomEvent<Uint8Array>;
  close: CustomEvent<CloseDetail>;
}

/** One open serial port on a passthrough connection of its own. */
export declare class SerialConnection extends EventTarget implements AsyncIterable<Uint8Array> {
  readonly link: BoardLink;
  readonly port: string;
  readonly baudRate: number;
  readonly portType: string;
  /** The page's id of this port, sent with the open. */
  readonly id: number;
  /** Whether the bytes travel as binary messages (the agent agreed) or in JSON. */
  readonly binary: boolean;
  onData: ((chunk: Uint8Array) => void) | null;
  onClose: ((reason: CloseDetail) => void) | null;
  closed: boolean;
  closeReason: CloseDetail | null;
  /** Bytes written that the socket has not yet handed to the network. */
  readonly bufferedAmount: number;

  /** Writes a string (as UTF-8) or bytes to the port. */
  write(data: string | Uint8Array | ArrayBuffer | ArrayBufferView): void;
  /** Closes the port, then the connection. */
  close(): Promise<void>;
  [Symbol.asyncIterator](): AsyncIterator<Uint8Array>;

  addEventListener<K extends keyof SerialConnectionEventMap>(
    type: K,
    listener: (this: SerialConnection, event: SerialConnectionEventMap[K]) => unknown,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions): void;
  removeEventListener<K extends keyof SerialConnectionEventMap>(
    type: K,
    listener: (this: SerialConnection, event: SerialConnectionEventMap[K]) => unknown,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(type: string, listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions): void;
}

/**
 * The agent's messages and answers as they travel, for pages that speak to
 * it without this library. Each interface is one message or one answer of
 * docs/protocol.md, key for key.
 */
export declare namespace Protocol {
  // Event channel

  interface PortListMessage {
    funcKey: 'refreshComList';
    data: PortEntry[];
    version?: string;
  }

  interface UploadCommand {
    funcKey: 'burnToboard';
    board: string;
    interface: string;
    interfaceType: string;
    burnType: number;
    code: string;
    files?: EncodedTab[];
  }

  interface EncodedTab {
    name: string;
    code: string;
  }

  interface BatchUploadCommand {
    funcKey: 'burnToboards';
    id: number;
    board: string;
    interfaces: string[];
    interfaceType: string;
    burnType: number;
    code: string;
    files?: EncodedTab[];
  }

  interface ProgressMessage {
    funcKey: 'burnPercent';
    percent: number;
    message: string;
    interface?: string;
    id?: number;
  }

  interface UploadResultMessage {
    funcKey: 'burnToboard';
    board: string;
    burnType: number;
    interfaceType: string;
    interface: string;
    result: 'ok' | 'fail';
    message: string;
    cause?: UploadCause;
    detail?: string;
  }

  interface BatchResultMessage {
    funcKey: 'burnToboards';
    id: number;
    board: string;
    burnType: number;
    interfaceType: string;
    interface: string;
    result: 'ok' | 'fail';
    message: string;
    cause?: UploadCause;
    detail?: string;
  }

  // Passthrough channel

  interface OpenSerialCommand {
    funcKey: 'openSerial';
    port: string;
    portType: string;
    baudRate: number;
    id: number;
    binary?: boolean;
  }

  interface SerialWriteCommand {
    funcKey: 'serialWrite';
    data: string;
  }

  interface CloseSerialCommand {
    funcKey: 'closeSerial';
    port: string;
    portType: string;
    id: number;
  }

  interface OpenSerialReply {
    funcKey: 'openSerial';
    port: string;
    portType: string;
    result: 'ok' | 'fail';
    message: string;
    id: number;
    detail?: string;
    binary?: true;
  }

  interface SerialDataMessage {
    funcKey: 'serialData';
    message: string;
    id: number;
  }

  interface CloseSerialReply {
    funcKey: 'closeSerial';
    port: string;
    portType: string;
    result: 'ok' | 'fail';
    message: string;
    id: number;
    detail?: string;
  }

  // The check page's answers

  interface AgentInfo {
    version: string;
    eventPort?: number;
    passthPort?: number;
  }

  interface ApiError {
    error: string;
  }

  interface PagesAnswer {
    pages: AllowedPage[];
  }

  interface AllowedPage {
    origin: string;
    source: 'administrator' | 'user' | 'command line';
  }

  interface ForgetRequest {
    origin: string;
  }

  interface DoctorAnswer {
    ports: DoctorPort[];
    drives: DoctorDrive[];
    services: DoctorService[];
  }

  interface DoctorPort {
    portName: string;
    device: string;
    board: string;
    heldByPage: boolean;
    holders: PortHolder[];
    exists: boolean;
    readable: boolean;
    writable: boolean;
    mode: string;
    owner: string;
    group: string;
    findings: PortFinding[];
    vendorId?: string;
    productId?: string;
  }

  interface PortHolder {
    pid: number;
    name: string;
    self: boolean;
  }

  interface PortFinding {
    cause: UploadCause;
    detail: string;
  }

  interface DoctorDrive {
    label: string;
    root: string;
  }

  interface DoctorService {
    name: string;
    running: boolean;
    pid: number;
  }

  interface CheckAnswer {
    findings: CheckFinding[];
  }

  interface CheckFinding {
    subject: string;
    state: 'ok' | 'warn' | 'held' | 'fail';
    finding: string;
    fix?: string;
    cause?: UploadCause;
    details?: Record<string, string>;
  }

  interface FlowAnswer {
    ports: FlowPort[];
  }

  interface FlowPort {
    port: string;
    bytesToPage: number;
    messagesToPage: number;
    bytesToPort: number;
    messagesFromPage: number;
    queuedToPage: number;
    queuedToPort: number;
    pausedMs: number;
    paused: boolean;
  }

  interface CompileBoardsAnswer {
    boards: CompileBoard[];
    warm: boolean;
    hardwareFolders: CompileFolder[];
    librariesFolders: CompileFolder[];
  }

  interface CompileBoard {
    name: string;
    available: boolean;
    description?: string;
    unavailable?: string;
    warmUp?: string;
    warmUpFailure?: string;
  }

  interface CompileFolder {
    path: string;
    exists: boolean;
  }
}

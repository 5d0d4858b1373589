// A page written against the package's types, as an IDE team writes one;
// `tsc --noEmit -p test/types` checks it. The lines after @ts-expect-error
// must be refused, so the types are known to say no where they should.
import {
  BoardLink,
  BoardLinkError,
  SerialConnection,
  base64ToText,
  serialErrorCode,
  textToBase64,
  uploadErrorCode,
} from '@boardlink/kit';
import type {
  BoardResult,
  CloseDetail,
  PortEntry,
  Protocol,
  UploadCause,
  UploadErrorCode,
  UploadResult,
} from '@boardlink/kit';

const link = new BoardLink({ host: '127.0.0.1', eventPort: 1235, passthPort: 1234, maxRetryMs: 4000 });
link.addEventListener('ports', (e) => {
  const ports: PortEntry[] = e.detail;
  ports.forEach((p) => p.portName.toUpperCase());
});
link.addEventListener('state', (e) => {
  if (e.detail.state === 'closed') console.log(e.detail.retryInMs.toFixed(0));
});
link.connect().ready().then(() => link.agentVersion.split('.'));

async function uploadAndMonitor(port: string): Promise<void> {
  const result: UploadResult = await link.upload({
    board: 'Uno', port, burnType: 0, code: 'void setup() {}\nvoid loop() {}\n',
    files: [{ name: 'pitches.h', code: '#define NOTE_B4 31\n' }],
    onProgress: (percent) => percent.toFixed(0),
  });
  if (!result.ok) {
    const code: UploadErrorCode = result.code;
    const cause: UploadCause | '' = result.cause;
    console.log(code, cause, result.detail);
  }
  const results: BoardResult[] = await link.uploadToBoards({
    board: 'Uno', ports: [port], code: '', onResult: (r) => r.port,
  });
  results.map((r) => r.ok);

  const serial: SerialConnection = await link.openSerial(port, 115200, {
    onData: (chunk: Uint8Array) => chunk.byteLength,
    onClose: (reason: CloseDetail) => reason.code,
  });
  const usesBinary: boolean = serial.binary;
  serial.write('hello\n');
  serial.write(new Uint8Array([1, 2, 3]));
  serial.addEventListener('data', (e) => e.detail.subarray(0, 1));
  serial.addEventListener('close', (e) => e.detail.message);
  for await (const chunk of serial) {
    console.log(usesBinary, chunk.length);
    break;
  }
  await serial.close();

  try {
    await link.openSerial(port, 9600, { binary: false });
  } catch (e) {
    if (e instanceof BoardLinkError) console.log(e.code, e.agentMessage, e.detail);
  }
}
void uploadAndMonitor;

// A page that speaks the messages itself.
const open: Protocol.OpenSerialCommand = {
  funcKey: 'openSerial', port: '/dev/ttyACM0', portType: 'serial', baudRate: 9600, id: 1, binary: true,
};
function onReply(reply: Protocol.OpenSerialReply | Protocol.SerialDataMessage): string {
  return reply.funcKey === 'serialData' ? base64ToText(reply.message) : reply.result;
}
void onReply;
const flow = (answer: Protocol.FlowAnswer) => answer.ports.map((p) => p.bytesToPage + p.messagesFromPage);
void flow;
textToBase64(JSON.stringify(open));
uploadErrorCode('fail', 'post timeout') satisfies UploadErrorCode;
serialErrorCode('fail', '打开失败');

// @ts-expect-error: a board the agent does not upload to
link.upload({ board: 'Leonardo', code: '' });
// @ts-expect-error: the sketch is text
link.upload({ board: 'Uno', code: new Uint8Array(1) });
// @ts-expect-error: a burn type the agent does not know
link.upload({ board: 'Uno', code: '', burnType: 7 });
// @ts-expect-error: no such event
link.addEventListener('port', (e: CustomEvent<PortEntry[]>) => e);
// @ts-expect-error: write takes text or bytes
(null as unknown as SerialConnection).write(42);
// @ts-expect-error: the open's funcKey is fixed
const wrong: Protocol.OpenSerialCommand = { ...open, funcKey: 'openserial' };
void wrong;

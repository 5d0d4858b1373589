// A plain bridge between a WebSocket and a serial port, speaking the
// passthrough channel's messages ("openSerial", "serialWrite", "closeSerial"
// in; the replies and "serialData" out), as anyone would write it with ws and
// serialport: the yardstick bench_passth measures the agent against. It
// listens on a free loopback port and prints "port N", as the agent under
// the bench does.
import { WebSocketServer } from 'ws';
import { SerialPort } from 'serialport';

const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });

function report(socket, funcKey, command, result, message) {
  socket.send(JSON.stringify({
    funcKey, portType: command.portType ?? '', port: command.port ?? '', result, message,
    id: command.id ?? 0,
  }, null, 4));
}

server.on('connection', (socket) => {
  socket._socket.setNoDelay(true);
  let port = null;
  let id = 0;
  socket.on('message', (data) => {
    let command;
    try {
      command = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (command.funcKey === 'openSerial') {
      if (port) return report(socket, 'openSerial', command, 'fail', '串口已被当前连接打开');
      id = command.id ?? 0;
      port = new SerialPort({ path: command.port, baudRate: command.baudRate || 9600 }, (error) => {
        if (error) {
          port = null;
          return report(socket, 'openSerial', command, 'fail', '打开失败');
        }
        report(socket, 'openSerial', command, 'ok', '');
      });
      port.on('error', () => {}); // a device that goes away ends with its page
      port.on('data', (chunk) => socket.send(JSON.stringify(
        { funcKey: 'serialData', message: chunk.toString('base64'), id }, null, 4)));
    } else if (command.funcKey === 'serialWrite') {
      if (port) port.write(Buffer.from(command.data ?? '', 'base64'));
    } else if (command.funcKey === 'closeSerial') {
      if (!port) return report(socket, 'closeSerial', command, 'fail', '该websocket连接未打开串口');
      port.close(() => report(socket, 'closeSerial', command, 'ok', ''));
      port = null;
    }
  });
  socket.on('close', () => {
    if (port && port.isOpen) port.close(() => {});
    port = null;
  });
});

server.on('listening', () => console.log(`port ${server.address().port}`));

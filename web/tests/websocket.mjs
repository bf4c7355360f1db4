// The little of WebSocket (RFC 6455) that the DevTools client needs, for a
// node without one (node 20 has it only behind a flag, Debian 12's node 18
// not at all): text messages, over plain TCP to the local browser.
import { createHash, randomBytes } from 'node:crypto';
import { request } from 'node:http';

export function open_websocket(url) {
    return new Promise((resolve, reject) => {
        const key = randomBytes(16).toString('base64');
        const asked = request(url.replace(/^ws:/, 'http:'), {
            headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Key': key, 'Sec-WebSocket-Version': '13' },
        });
        asked.on('error', reject);
        asked.on('response', (response) => reject(new Error(`no WebSocket upgrade: ${response.statusCode}`)));
        asked.on('upgrade', (response, socket, head) => {
            const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
            if (response.headers['sec-websocket-accept'] !== accept) {
                socket.destroy();
                reject(new Error('bad WebSocket accept'));
                return;
            }
            resolve(connection(socket, head));
        });
        asked.end();
    });
}

function connection(socket, head) {
    const listeners = [];
    let buffer = head;
    let message = [];
    // Once the browser has closed its end, or gone, nothing more is sent:
    // a write after the end is an error event, which would end the test's
    // process.
    let open = true;
    socket.on('error', () => { open = false; });
    socket.on('close', () => { open = false; });
    socket.on('data', (data) => {
        buffer = Buffer.concat([buffer, data]);
        for (;;) {
            if (buffer.length < 2)
                return;
            let length = buffer[1] & 0x7F;
            let at = 2;
            if (length === 126) {
                if (buffer.length < 4)
                    return;
                length = buffer.readUInt16BE(2);
                at = 4;
            } else if (length === 127) {
                if (buffer.length < 10)
                    return;
                length = Number(buffer.readBigUInt64BE(2));
                at = 10;
            }
            if (buffer.length < at + length)
                return;
            const fin = buffer[0] & 0x80;
            const opcode = buffer[0] & 0x0F;
            const payload = buffer.subarray(at, at + length);
            buffer = buffer.subarray(at + length);
            if (opcode === 8) {
                open = false;
                socket.end();
                return;
            }
            if (opcode === 9) {
                send(payload, 10);
                continue;
            }
            if (opcode === 0 || opcode === 1 || opcode === 2) {
                message.push(Buffer.from(payload));
                if (fin) {
                    const data = Buffer.concat(message).toString('utf8');
                    message = [];
                    for (const listener of listeners)
                        listener({ data });
                }
            }
        }
    });
    // Frames from a client are masked.
    function send(payload, opcode) {
        if (!open || socket.writableEnded)
            return;
        const mask = randomBytes(4);
        const length = payload.length;
        const header = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
            : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 0xFF])
            : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), (() => {
                const b = Buffer.alloc(8);
                b.writeBigUInt64BE(BigInt(length));
                return b;
            })()]);
        const masked = Buffer.from(payload);
        for (let i = 0; i < masked.length; ++i)
            masked[i] ^= mask[i & 3];
        socket.write(Buffer.concat([header, mask, masked]));
    }
    return {
        addEventListener(type, listener) {
            if (type === 'message')
                listeners.push(listener);
        },
        send: (text) => send(Buffer.from(text, 'utf8'), 1),
        close: () => {
            send(Buffer.alloc(0), 8);
            open = false;
            socket.end();
        },
    };
}

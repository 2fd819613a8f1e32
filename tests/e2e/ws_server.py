#!/usr/bin/env python3
"""A scriptable WebSocket server on 127.0.0.1 for the end-to-end tests.

It speaks just enough of RFC 6455 to drive the client through every case, with the framing
written out here so that nothing is answered behind the test's back:

  --port-file F   the chosen port is written to F once listening
  --record F      one JSON object per line for everything the client does: "request" (request
                  line and headers), "open", "text", "binary", "ping", "pong" (payload in hex),
                  "close" (code, reason, payload length), "eof"
  --control F     commands, one per line, appended by the test and applied in order to every
                  open connection (kept until one is open):
                    text <json>          send a text frame
                    fragments <n> <json> send the text as one message of n frames (the
                                         first a text frame, the rest continuations), in
                                         one write
                    binary <hex>         send a binary frame
                    ping <hex>           send a ping frame with that payload
                    close <code> <why>   send a close frame, then end the connection
                    hold-close <code> <why>  send a close frame and keep the TCP connection
                                         open whatever the client does
                    drop                 end the TCP connection without a close frame
                    mode <m>             how later handshakes are answered (see --mode)
  --mode m        "accept" (101), "401" (refuse the handshake), "hang" (read the request,
                  never answer) or "deflate" (101 naming permessage-deflate, which the client
                  never offers)
  --tls CERT KEY  serve TLS with this certificate chain and key
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import ssl
import struct
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Server:
    def __init__(self, args):
        self.args = args
        self.mode = args.mode
        self.conns = set()
        self.record_file = open(args.record, "a", buffering=1)
        self.next_id = 0
        self.closing = set()  # connections whose close frame went out first
        self.holding = set()  # connections kept open after their closing handshake

    def record(self, conn, event, **fields):
        fields.update(event=event, conn=conn, time=round(time.time(), 3))
        self.record_file.write(json.dumps(fields) + "\n")

    async def handle(self, reader, writer):
        self.next_id += 1
        conn = self.next_id
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        self.record(conn, "request", line=lines[0], headers=headers)
        mode = self.mode
        if mode == "hang":
            await reader.read()  # until the client gives up
            self.record(conn, "eof")
            writer.close()
            return
        if mode == "401":
            writer.write(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        key = headers.get("sec-websocket-key", "").encode()
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
        extension = "Sec-WebSocket-Extensions: permessage-deflate\r\n" if mode == "deflate" else ""
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n%s\r\n"
                      % (accept, extension)).encode())
        await writer.drain()
        self.record(conn, "open")
        entry = (conn, writer)
        self.conns.add(entry)
        try:
            await self.read_frames(conn, reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError):
            self.record(conn, "eof")
        finally:
            self.conns.discard(entry)
            writer.close()

    async def read_frames(self, conn, reader, writer):
        while True:
            b0, b1 = await reader.readexactly(2)
            opcode = b0 & 0x0F
            length = b1 & 0x7F
            if length == 126:
                (length,) = struct.unpack("!H", await reader.readexactly(2))
            elif length == 127:
                (length,) = struct.unpack("!Q", await reader.readexactly(8))
            mask = await reader.readexactly(4) if b1 & 0x80 else b"\0\0\0\0"
            data = bytearray(await reader.readexactly(length))
            for i in range(length):
                data[i] ^= mask[i % 4]
            data = bytes(data)
            if opcode == 1:
                self.record(conn, "text", data=data.decode("utf-8", "replace"), masked=bool(b1 & 0x80))
            elif opcode == 2:
                self.record(conn, "binary", hex=data.hex())
            elif opcode == 9:
                self.record(conn, "ping", hex=data.hex())
                send_frame(writer, 0xA, data)
            elif opcode == 0xA:
                self.record(conn, "pong", hex=data.hex())
            elif opcode == 8:
                code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
                self.record(conn, "close", code=code, reason=data[2:].decode("utf-8", "replace"),
                            length=len(data))
                if conn not in self.closing:
                    try:
                        send_frame(writer, 0x8, data[:2])
                        await writer.drain()
                    except ConnectionError:
                        pass
                if conn in self.holding:
                    await reader.read()  # until the client drops the connection
                    self.record(conn, "eof")
                return
            await writer.drain()

    async def apply(self, command):
        verb, _, rest = command.partition(" ")
        if verb == "mode":
            self.mode = rest.strip()
            return
        # A drop ends the connections there are; one given with none would otherwise wait
        # for the next client and drop it as soon as it connects.
        if verb == "drop" and not self.conns:
            return
        while not self.conns:
            await asyncio.sleep(0.05)
        for conn, writer in list(self.conns):
            try:
                self.apply_to(conn, writer, verb, rest)
                await writer.drain()
            except ConnectionError:
                pass  # the connection is ending; its reader records how

    def apply_to(self, conn, writer, verb, rest):
        if verb == "text":
            send_frame(writer, 0x1, rest.encode())
        elif verb == "fragments":
            count, _, text = rest.partition(" ")
            data, n = text.encode(), int(count)
            cuts = [len(data) * i // n for i in range(n + 1)]
            frames = [frame(0x1 if i == 0 else 0x0, data[cuts[i]:cuts[i + 1]], fin=i == n - 1)
                      for i in range(n)]
            writer.write(b"".join(frames))
        elif verb == "binary":
            send_frame(writer, 0x2, bytes.fromhex(rest.strip()))
        elif verb == "ping":
            send_frame(writer, 0x9, bytes.fromhex(rest.strip()))
        elif verb == "close":
            code, _, reason = rest.partition(" ")
            self.closing.add(conn)
            send_frame(writer, 0x8, struct.pack("!H", int(code)) + reason.encode())
            # The client answers with its close frame; the connection ends after it or soon.
            asyncio.get_running_loop().call_later(1.0, writer.close)
        elif verb == "hold-close":
            code, _, reason = rest.partition(" ")
            self.closing.add(conn)
            self.holding.add(conn)
            send_frame(writer, 0x8, struct.pack("!H", int(code)) + reason.encode())
        elif verb == "drop":
            writer.transport.abort()

    async def follow_control(self):
        done = 0
        while True:
            try:
                with open(self.args.control) as f:
                    lines = f.read().split("\n")
            except FileNotFoundError:
                lines = []
            # The last piece has no newline yet: it may be half written.
            for command in lines[done:-1]:
                done += 1
                if command.strip():
                    await self.apply(command)
            await asyncio.sleep(0.05)


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def send_frame(writer, opcode, payload):
    writer.write(frame(opcode, payload))


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--record", required=True)
    p.add_argument("--control", required=True)
    p.add_argument("--mode", default="accept", choices=["accept", "401", "hang", "deflate"])
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = p.parse_args()
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
    server = Server(args)
    listener = await asyncio.start_server(server.handle, "127.0.0.1", 0, ssl=context)
    port = listener.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    await server.follow_control()


if __name__ == "__main__":
    asyncio.run(main())

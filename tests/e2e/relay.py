#!/usr/bin/env python3
"""A loopback TCP relay that a test can take down and bring back on the same port: a network
path to the broker that breaks and heals. Prints its port on the first line of standard output.
SIGUSR1 takes it down (refuses new connections, cuts the open ones), SIGUSR2 brings it back,
SIGTERM ends it.
    relay.py TARGET_PORT [LISTEN_PORT]   (listen port 0 or none: a free one)"""
import asyncio
import signal
import sys


async def main():
    target = int(sys.argv[1])
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    writers = set()
    server = None
    stop = asyncio.Event()

    async def pipe(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            writer.close()

    async def serve(client_reader, client_writer):
        try:
            broker_reader, broker_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        writers.update({client_writer, broker_writer})
        await asyncio.gather(pipe(client_reader, broker_writer), pipe(broker_reader, client_writer))
        writers.discard(client_writer)
        writers.discard(broker_writer)

    async def up():
        nonlocal server, port
        server = await asyncio.start_server(serve, "127.0.0.1", port, reuse_address=True)
        port = server.sockets[0].getsockname()[1]

    def down():
        nonlocal server
        if server is not None:
            server.close()
            server = None
        for w in list(writers):
            w.transport.abort()
        writers.clear()

    await up()
    print(port, flush=True)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGUSR1, down)
    loop.add_signal_handler(signal.SIGUSR2, lambda: asyncio.ensure_future(up()))
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    down()


asyncio.run(main())

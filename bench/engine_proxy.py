#!/usr/bin/env python3
"""A Unix-socket proxy in front of a Docker engine that logs each request.

    engine_proxy.py LISTEN_SOCKET ENGINE_SOCKET LOG

Every request a client sends through LISTEN_SOCKET goes on to ENGINE_SOCKET
unchanged, and one line "<unix time> <method> <path without the API version
and query>" is appended to LOG for it. bench/window_cpu.sh puts it between the
program it measures and the tests' engine, so that what each view asks of the
engine is counted where the engine sees it: one `docker` process may send it
many requests.
"""
import asyncio
import re
import sys
import time

REQUEST = re.compile(rb"(?:^|\r\n)(GET|HEAD|POST|PUT|DELETE) (/\S*) HTTP/1\.[01]\r\n")
VERSION = re.compile(r"^/v[0-9.]+")


def main():
    listen, engine, log_path = sys.argv[1:4]
    log = open(log_path, "a", buffering=1)

    async def carry(reader, writer, tell):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                if tell:
                    for match in REQUEST.finditer(data):
                        path = VERSION.sub("", match.group(2).decode("latin-1").split("?", 1)[0])
                        log.write("%.3f %s %s\n" % (time.time(), match.group(1).decode(), path))
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def serve(client_reader, client_writer):
        try:
            engine_reader, engine_writer = await asyncio.open_unix_connection(engine)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(carry(client_reader, engine_writer, True), carry(engine_reader, client_writer, False))

    async def run():
        server = await asyncio.start_unix_server(serve, listen)
        async with server:
            await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    main()

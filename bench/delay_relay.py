#!/usr/bin/env python3
"""A TCP delay line: every chunk read from either side is written to the other side a fixed
time after it was read, in order, with no limit on bandwidth. Chunks read back to back leave
back to back, one delay later; the relay never waits for an earlier chunk to "finish".

    delay_relay.py --target 127.0.0.1:PORT [--listen 127.0.0.1:0] [--delay-ms 10]
                   [--ready-file FILE]
    delay_relay.py --self-check [--delay-ms 10]

The relay prints its port on stdout (and writes it to the ready file) once it listens; it
stops on SIGTERM or SIGINT. A round trip through it takes twice the delay plus the far end's
own time. --self-check starts a relay process in front of an echo server and checks that a
lone round trip takes about twice the delay and that 100 chunks sent back to back each arrive
about one delay after they were sent (not one delay after the previous chunk).
"""

import argparse
import asyncio
import collections
import os
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time


class Side(asyncio.Protocol):
    """One socket of a relayed connection. What it reads is handed, with the time it is due,
    to its peer, which writes it to its own socket then."""

    def __init__(self, loop, delay):
        self.loop = loop
        self.delay = delay
        self.peer = None
        self.transport = None
        self.unrouted = []  # read before the peer was connected: (due, data)
        self.outgoing = collections.deque()  # to write here: (due, data), data None for EOF
        self.timer = None
        self.read_done = False
        self.eof_sent = False
        self.closed = False

    def link(self, peer):
        self.peer, peer.peer = peer, self
        for due, data in self.unrouted:
            peer.hold(due, data)
        self.unrouted = []

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.forward(data)

    def eof_received(self):
        self.read_done = True
        self.forward(None)
        self.close_when_done()
        return True  # keep the socket open for what still travels the other way

    def connection_lost(self, exc):
        self.closed = True
        if self.timer is not None:
            self.timer.cancel()
        if not self.read_done:
            # A reset reaches the other side too, after the delay, as an end of stream.
            self.read_done = True
            self.forward(None)

    def forward(self, data):
        due = self.loop.time() + self.delay
        if self.peer is None:
            self.unrouted.append((due, data))
        else:
            self.peer.hold(due, data)

    def hold(self, due, data):
        self.outgoing.append((due, data))
        if self.timer is None and not self.closed:
            self.timer = self.loop.call_at(self.outgoing[0][0], self.release)

    def release(self):
        self.timer = None
        now = self.loop.time()
        while self.outgoing and self.outgoing[0][0] <= now and not self.closed:
            _, data = self.outgoing.popleft()
            if data is not None:
                self.transport.write(data)
            elif not self.eof_sent:
                self.eof_sent = True
                if self.transport.can_write_eof():
                    self.transport.write_eof()
                self.close_when_done()
        if self.outgoing and not self.closed:
            self.timer = self.loop.call_at(self.outgoing[0][0], self.release)

    def close_when_done(self):
        if self.read_done and self.eof_sent and not self.closed:
            self.transport.close()

    # No bandwidth limit of our own; when the socket's buffer is full, the peer stops reading.
    def pause_writing(self):
        if self.peer is not None and self.peer.transport is not None:
            self.peer.transport.pause_reading()

    def resume_writing(self):
        if self.peer is not None and self.peer.transport is not None:
            self.peer.transport.resume_reading()


async def serve(listen_host, listen_port, target_host, target_port, delay, ready_file):
    loop = asyncio.get_running_loop()

    async def connect_target(client):
        try:
            await loop.create_connection(lambda: make_target(client), target_host, target_port)
        except OSError:
            client.transport.abort()

    def make_target(client):
        target = Side(loop, delay)
        client.link(target)
        return target

    def accept():
        client = Side(loop, delay)
        loop.create_task(connect_target(client))
        return client

    server = await loop.create_server(accept, listen_host, listen_port)
    port = server.sockets[0].getsockname()[1]
    print(port, flush=True)
    if ready_file:
        with open(ready_file + ".tmp", "w", encoding="ascii") as out:
            out.write("%d\n" % port)
        os.replace(ready_file + ".tmp", ready_file)
    stop = asyncio.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signum, stop.set)
    async with server:
        await stop.wait()


# ---------------------------------------------------------------------------------------------
# Self-check
# ---------------------------------------------------------------------------------------------

CHUNKS = 100
CHUNK_SIZE = 100


class EchoServer:
    """A threaded echo server on 127.0.0.1 that notes when each byte count arrived."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.arrivals = []  # (monotonic time, total bytes so far) of the latest connection
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    def _echo(self, conn):
        arrivals = []
        self.arrivals = arrivals
        total = 0
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn.settimeout(10)
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                total += len(data)
                arrivals.append((time.monotonic(), total))
                conn.sendall(data)


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def receive_exactly(sock, count):
    data = b""
    while len(data) < count:
        part = sock.recv(count - len(data))
        if not part:
            raise RuntimeError("the relay closed the connection early")
        data += part
    return data


def self_check(delay_ms):
    echo = EchoServer()
    relay = subprocess.Popen(
        [sys.executable, os.path.abspath(__file__), "--target", "127.0.0.1:%d" % echo.port,
         "--delay-ms", str(delay_ms)], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(relay.stdout.readline())
        failures = []

        # A lone round trip: one byte there and back, a few times on one connection.
        with connect(port) as sock:
            trips = []
            for _ in range(7):
                start = time.monotonic()
                sock.sendall(b"x")
                receive_exactly(sock, 1)
                trips.append((time.monotonic() - start) * 1000)
                time.sleep(0.005)
        trip = statistics.median(trips)
        low, high = 1.8 * delay_ms, 3.0 * delay_ms
        print("delay relay: lone round trip %.1f ms (median of %d; expected %.0f-%.0f ms)"
              % (trip, len(trips), low, high))
        if not low <= trip <= high:
            failures.append("a lone round trip took %.1f ms" % trip)

        # Chunks back to back: each is a separate write, a little apart so that the relay
        # reads them one by one; each must arrive one delay after it left.
        with connect(port) as sock:
            sent = []
            for index in range(CHUNKS):
                sent.append(time.monotonic())
                sock.sendall(bytes([65 + index % 26]) * CHUNK_SIZE)
                until = time.monotonic() + 0.0002
                while time.monotonic() < until:
                    pass
            receive_exactly(sock, CHUNKS * CHUNK_SIZE)
            arrivals = list(echo.arrivals)
        latencies = []
        for index, left in enumerate(sent):
            end = (index + 1) * CHUNK_SIZE
            arrived = next(when for when, total in arrivals if total >= end)
            latencies.append((arrived - left) * 1000)
        low, high = 0.95 * delay_ms, 4.0 * delay_ms
        print("delay relay: %d chunks sent back to back over %.1f ms, read in %d pieces at the "
              "far end, each arrived %.1f-%.1f ms after it was sent (expected %.0f-%.0f ms)"
              % (CHUNKS, (sent[-1] - sent[0]) * 1000, len(arrivals), min(latencies),
                 max(latencies), low, high))
        if not (low <= min(latencies) and max(latencies) <= high):
            failures.append("chunks arrived %.1f-%.1f ms after they were sent"
                            % (min(latencies), max(latencies)))
        for failure in failures:
            print("delay relay: self-check failed: " + failure, file=sys.stderr)
        return 1 if failures else 0
    finally:
        relay.terminate()
        relay.wait(timeout=10)
        echo.sock.close()


def host_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description="TCP relay that delays every chunk.")
    parser.add_argument("--listen", default="127.0.0.1:0", help="host:port (port 0: any free)")
    parser.add_argument("--target", help="host:port to relay to")
    parser.add_argument("--delay-ms", type=float, default=10.0, help="delay each way")
    parser.add_argument("--ready-file", help="file that receives the port once listening")
    parser.add_argument("--self-check", action="store_true", help="check the relay and exit")
    args = parser.parse_args()
    if args.self_check:
        return self_check(args.delay_ms)
    if not args.target:
        parser.error("--target is required")
    listen_host, listen_port = host_port(args.listen)
    target_host, target_port = host_port(args.target)
    asyncio.run(serve(listen_host, listen_port, target_host, target_port,
                      args.delay_ms / 1000.0, args.ready_file))
    return 0


if __name__ == "__main__":
    sys.exit(main())

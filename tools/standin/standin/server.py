"""The stand-in on the network: Handler carries HTTP between a connection and the server's
Vault; main() reads the command line (see standin.py), listens and serves until SIGTERM or
SIGINT."""

import argparse
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .vault import Connection, Request, Vault, error_answer, with_default_headers

MAX_BODY = 32 * 1024 * 1024


# ---------------------------------------------------------------------------------------------
# HTTP
# ---------------------------------------------------------------------------------------------

class Handler(BaseHTTPRequestHandler):
    """Turns each HTTP request into a Request for the server's Vault and its Answer back into
    bytes on the connection."""

    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                self.handshake_failed = True
            self.request.settimeout(None)
        super().setup()
        self.client = Connection()

    def handle(self):
        if getattr(self, "handshake_failed", False):
            return
        try:
            super().handle()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            pass

    def address_string(self):
        return "unix" if not isinstance(self.client_address, tuple) else self.client_address[0]

    def log_message(self, format, *args):  # noqa: A002 (signature of the base class)
        # Request lines are only written with --verbose and never carry headers (tokens).
        if self.server.verbose:
            sys.stderr.write("standin: %s\n" % (format % args))

    def do_GET(self):
        self.dispatch()

    do_PUT = do_POST = do_DELETE = do_LIST = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            raise OverflowError
        return self.rfile.read(length) if length else b""

    def dispatch(self):
        try:
            body = self.read_body()
        except (ValueError, OverflowError):
            self.close_connection = True
            self.send(with_default_headers(error_answer(413, "http: request body too large")))
            return
        request = Request(self.command, self.path, self.headers.items(), body, self.client)
        counted = not request.path.startswith("/_standin/")
        if counted:
            self.server.vault.count_under_way(1)
        over = False

        def answered():
            # Before the answer's first byte leaves: once the client has it, it may send the
            # next request at once, and that one must not find this one still counted.
            nonlocal over
            if counted and not over:
                over = True
                self.server.vault.count_under_way(-1)

        try:
            self.send(self.server.vault.handle(request), answered)
        finally:
            answered()

    def close_now(self):
        self.close_connection = True
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send(self, answer, answered=lambda: None):
        if answer.delay > 0:
            time.sleep(answer.delay)
        answered()
        if answer.drop:
            self.close_now()
            return
        lines = ["HTTP/1.1 %d %s" % (answer.status, self.responses.get(answer.status, ("",))[0])]
        headers = dict(answer.headers)
        headers["Date"] = self.date_time_string()
        if answer.status >= 200 and answer.status not in (204, 304):
            headers["Content-Length"] = str(len(answer.body))
        if self.close_connection:
            headers["Connection"] = "close"
        for name, value in headers.items():
            lines.append("%s: %s" % (name, value))
        payload = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
        if self.command != "HEAD" and answer.status not in (204, 304):
            payload += answer.body if answer.cut is None else answer.body[:answer.cut]
        self.wfile.write(payload)
        self.wfile.flush()
        self.log_request(answer.status)
        if answer.cut is not None:
            # The rest of the body never comes: the connection ends mid-answer.
            if answer.stall > 0:
                time.sleep(answer.stall)
            self.close_now()


# ---------------------------------------------------------------------------------------------
# Servers
# ---------------------------------------------------------------------------------------------

class TcpServer(ThreadingHTTPServer):
    daemon_threads = True
    # Room for many connections that come at once (a front opening one per request).
    request_queue_size = 256
    block_on_close = False
    allow_reuse_address = True


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    block_on_close = False


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in Vault server for tests and demos.")
    parser.add_argument("--seed", required=True, help="seed file (JSON)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--listen", default="127.0.0.1:0", help="host:port (port 0: any free)")
    where.add_argument("--unix", help="path of a Unix socket to listen on")
    parser.add_argument("--tls-cert", help="server certificate (PEM); enables HTTPS")
    parser.add_argument("--tls-key", help="key of the server certificate (PEM)")
    parser.add_argument("--tls-client-ca", help="require client certificates signed by this CA")
    parser.add_argument("--ready-file", help="file that receives the address once listening")
    parser.add_argument("--verbose", action="store_true", help="log request lines to stderr")
    args = parser.parse_args(argv)

    with open(args.seed, encoding="utf-8") as seed_file:
        seed = json.load(seed_file)

    if args.unix:
        if os.path.exists(args.unix):
            os.unlink(args.unix)
        server = UnixServer(args.unix, Handler)
        address = "unix://" + os.path.abspath(args.unix)
    else:
        host, _, port = args.listen.rpartition(":")
        server = TcpServer((host.strip("[]") or "127.0.0.1", int(port)), Handler)
        server.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        bound = server.socket.getsockname()
        shown_host = bound[0] if ":" not in bound[0] else "[%s]" % bound[0]
        address = "%s://%s:%d" % ("https" if args.tls_cert else "http", shown_host, bound[1])
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        if args.tls_client_ca:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(args.tls_client_ca)
        # The handshake runs in the connection's own thread, so a silent client cannot stall
        # the accept loop.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        if args.unix:
            address = "unix://" + os.path.abspath(args.unix)
    server.vault = Vault(seed)
    server.verbose = args.verbose

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    if args.ready_file:
        partial = args.ready_file + ".part"
        with open(partial, "w", encoding="utf-8") as ready:
            ready.write(address + "\n")
        os.replace(partial, args.ready_file)
    sys.stdout.write(address + "\n")
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        server.server_close()
        if args.unix and os.path.exists(args.unix):
            os.unlink(args.unix)
    return 0


"""Real servers the connection tests run envhatch against: tinyproxy, nginx and dnsmasq, each
a context manager that starts the Debian program as a child in a temp dir and stops it by its
own process id; plus a few socket helpers (certificates come from pki.py).

    with TinyProxy() as proxy:
        env = vault.client_env(VAULT_PROXY_ADDR=proxy.url)
        ...
        proxy.requests()          # ["GET http://127.0.0.1:PORT/v1/kv/data/app", ...]
"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

START_TIMEOUT = 10.0


# ---------------------------------------------------------------------------------------------
# Sockets
# ---------------------------------------------------------------------------------------------

def free_port(host="127.0.0.1"):
    """A port that was free a moment ago (bound to port 0, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def port_open(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class SilentListener:
    """A TCP listener on 127.0.0.1 whose connections complete (in the kernel's backlog) but
    never get a byte back: a TLS handshake with it never ends."""

    def __init__(self):
        self.sock = None
        self.port = None

    def __enter__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        return self

    def __exit__(self, *exc):
        self.sock.close()
        return False


# ---------------------------------------------------------------------------------------------
# Server processes
# ---------------------------------------------------------------------------------------------

class ServerProcess:
    """A child server started in a temp dir; __enter__ starts it and waits until it is ready
    (here: until its TCP port accepts connections; a server that says where it listens
    overrides _start), __exit__ stops it by its pid. A start that fails leaves nothing behind."""

    name = "server"
    stop_signal = signal.SIGTERM
    host = "127.0.0.1"
    path = "/usr/sbin:/usr/bin:/bin"  # the server's PATH, its whole environment
    output_name = "output.txt"  # in self.tmp: what the server writes

    def __init__(self, tmp=None):
        """tmp: the directory to run in, kept afterwards (default: a fresh one, removed when
        the server stops)."""
        self._given_tmp = tmp
        self.tmp = tmp
        self.port = None
        self.process = None
        self._output = None

    def command(self):
        raise NotImplementedError

    def prepare(self):
        """Writes configuration into self.tmp before the start (self.port is set)."""

    def __enter__(self):
        if self._given_tmp is None:
            self.tmp = tempfile.mkdtemp(prefix="envhatch-%s-" % self.name)
        else:
            os.makedirs(self.tmp, exist_ok=True)
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        # The port is picked free just before the start; a lost race shows as an early exit
        # and gets another port.
        for attempt in range(3):
            if self.port is None or attempt > 0:
                self.port = free_port(self.host)
            self.prepare()
            self._spawn()
            deadline = time.monotonic() + START_TIMEOUT
            while self.process.poll() is None and time.monotonic() < deadline:
                if port_open(self.host, self.port):
                    return
                time.sleep(0.02)
            if self.process.poll() is None:
                raise RuntimeError("%s did not listen on %s:%d within %ss:\n%s"
                                   % (self.name, self.host, self.port, START_TIMEOUT,
                                      self.output()))
            if not self.fixed_port_lost_race():
                break
        raise RuntimeError("%s exited with %s:\n%s"
                           % (self.name, self.process.returncode, self.output()))

    def _spawn(self, stdout=None):
        """Starts command() in self.tmp. What it writes goes to the output file; with stdout
        given (subprocess.PIPE), only its standard error does."""
        if self._output is not None:
            self._output.close()
        self._output = open(os.path.join(self.tmp, self.output_name), "w+b")
        self.process = subprocess.Popen(
            self.command(), stdin=subprocess.DEVNULL,
            stdout=self._output if stdout is None else stdout,
            stderr=subprocess.STDOUT if stdout is None else self._output,
            cwd=self.tmp, env={"PATH": self.path}, bufsize=0)

    def fixed_port_lost_race(self):
        return "in use" in self.output()

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(self.stop_signal)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        if self._output is not None:
            self._output.close()
            self._output = None
        if self.tmp and self._given_tmp is None:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def output(self):
        if self.tmp is None:
            return ""
        return read_text(os.path.join(self.tmp, self.output_name))


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


class TinyProxy(ServerProcess):
    """tinyproxy on 127.0.0.1: plain HTTP requests in absolute form and CONNECT to any port;
    with basic_auth=(user, password) only for clients that send these."""

    name = "tinyproxy"

    def __init__(self, basic_auth=None):
        super().__init__()
        self.basic_auth = basic_auth

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def prepare(self):
        with open(os.path.join(self.tmp, "tinyproxy.conf"), "w", encoding="ascii") as conf:
            conf.write('Port %d\nListen 127.0.0.1\nLogFile "%s"\nLogLevel Info\n'
                       'PidFile "%s"\nAllow 127.0.0.1\nMaxClients 20\nTimeout 30\n'
                       % (self.port, os.path.join(self.tmp, "tinyproxy.log"),
                          os.path.join(self.tmp, "tinyproxy.pid")))
            if self.basic_auth:
                conf.write("BasicAuth %s %s\n" % self.basic_auth)

    def command(self):
        return ["/usr/bin/tinyproxy", "-d", "-c", os.path.join(self.tmp, "tinyproxy.conf")]

    def output(self):
        return super().output() + read_text(os.path.join(self.tmp, "tinyproxy.log"))

    def requests(self):
        """Request lines the proxy received so far: "GET http://host:port/path",
        "CONNECT host:port"."""
        text = read_text(os.path.join(self.tmp, "tinyproxy.log"))
        return [" ".join(m.groups())
                for m in re.finditer(r"Request \(file descriptor \d+\): (\S+) (\S+)", text)]


class Nginx(ServerProcess):
    """nginx as a TLS front of upstream (an http://host:port URL) on 127.0.0.1.

    Access log lines (access()) hold: connection serial, protocol, method, uri, TLS server name
    the client sent ("-" when none) and the Host header (or :authority)."""

    name = "nginx"
    stop_signal = signal.SIGQUIT

    def __init__(self, upstream, cert, key, http2=True, settings=""):
        super().__init__()
        self.upstream = upstream
        self.cert = cert
        self.key = key
        self.http2 = http2
        self.settings = settings  # further directives of the server block

    @property
    def addr(self):
        return "https://127.0.0.1:%d" % self.port

    def prepare(self):
        t = self.tmp
        user = "user root;\n" if os.geteuid() == 0 else ""
        temps = "".join("    %s_temp_path %s;\n" % (kind, os.path.join(t, kind))
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(t, "nginx.conf"), "w", encoding="ascii") as conf:
            conf.write(
                "%sdaemon off;\nmaster_process on;\nworker_processes 1;\npid %s;\n"
                "error_log %s info;\nevents { worker_connections 512; }\nhttp {\n%s"
                "    log_format probe '$connection $server_protocol $request_method $uri "
                "$ssl_server_name $http_host';\n"
                "    access_log %s probe;\n"
                "    server {\n"
                "        listen 127.0.0.1:%d ssl%s;\n"
                "        ssl_certificate %s;\n        ssl_certificate_key %s;\n%s"
                "        location / { proxy_pass %s; proxy_set_header Host $http_host; }\n"
                "    }\n}\n"
                % (user, os.path.join(t, "nginx.pid"), os.path.join(t, "error.log"), temps,
                   os.path.join(t, "access.log"), self.port, " http2" if self.http2 else "",
                   self.cert, self.key, self.settings, self.upstream))

    def command(self):
        return ["/usr/sbin/nginx", "-c", os.path.join(self.tmp, "nginx.conf"), "-p", self.tmp,
                "-e", os.path.join(self.tmp, "error.log")]

    def output(self):
        return super().output() + read_text(os.path.join(self.tmp, "error.log"))

    def access(self, expected=0):
        """The access log as lists of fields (see the class comment). A line is written just
        after its answer is sent, so this waits (a few seconds at most) for `expected` lines."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            lines = read_text(os.path.join(self.tmp, "access.log")).splitlines()
            if len(lines) >= expected or time.monotonic() > deadline:
                return [line.split(" ") for line in lines]
            time.sleep(0.02)


class Dnsmasq(ServerProcess):
    """dnsmasq answering on 127.0.0.1:53 (so: only inside a private network namespace) for
    the .test domain from the given records; names it does not know there get NXDOMAIN, other
    domains REFUSED. Queries are logged (srv_queries()).

    srv: (service name, target, port, priority, weight) tuples, e.g.
         ("_http._tcp.vault.test", "node1.test", 8200, 10, 0)
    hosts: (name, address) tuples."""

    name = "dnsmasq"

    def __init__(self, srv=(), hosts=()):
        super().__init__()
        self.port = 53
        self.srv = list(srv)
        self.hosts = list(hosts)

    def fixed_port_lost_race(self):
        return False

    def command(self):
        cmd = ["/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
               "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
               "--port=53", "--local=/test/", "--user=root", "--group=root",
               "--pid-file=" + os.path.join(self.tmp, "dnsmasq.pid"), "--log-queries",
               "--log-facility=" + os.path.join(self.tmp, "dnsmasq.log")]
        cmd += ["--srv-host=%s,%s,%d,%d,%d" % record for record in self.srv]
        cmd += ["--host-record=%s,%s" % record for record in self.hosts]
        return cmd

    def _start(self):
        super()._start()
        # Its TCP port opens a moment before it is ready to log; one answered query shows
        # both the UDP side and the log are up.
        self.sync_log()

    def output(self):
        return super().output() + read_text(os.path.join(self.tmp, "dnsmasq.log"))

    def sync_log(self):
        """Asks a marker name and waits until its query is in the log, so every query made
        before is too."""
        marker = "sync-%d-%d.test" % (os.getpid(), time.monotonic_ns())
        deadline = time.monotonic() + START_TIMEOUT
        answered = False
        while not answered or marker not in read_text(os.path.join(self.tmp, "dnsmasq.log")):
            if time.monotonic() > deadline:
                raise RuntimeError("dnsmasq did not answer and log a query within %ss:\n%s"
                                   % (START_TIMEOUT, self.output()))
            if not answered:
                try:
                    query_a(marker, timeout=0.5)
                    answered = True
                except OSError:
                    continue
            time.sleep(0.02)

    def srv_queries(self, name):
        """How many SRV queries for name were logged (after sync_log())."""
        self.sync_log()
        text = read_text(os.path.join(self.tmp, "dnsmasq.log"))
        return len(re.findall(r"query\[SRV\] %s from" % re.escape(name), text))


def query_a(name, server=("127.0.0.1", 53), timeout=2.0):
    """One A query over UDP; returns the answer's rcode (or raises on timeout)."""
    header = struct.pack(">HHHHHH", 0x5e11, 0x0100, 1, 0, 0, 0)
    qname = b"".join(bytes([len(label)]) + label.encode("ascii")
                     for label in name.split(".")) + b"\0"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(header + qname + struct.pack(">HH", 1, 1), server)
        answer = s.recv(2048)
    return answer[3] & 0x0F

"""Servers the end-to-end tests run envhatch against: the stand-in Vault (StandIn, which runs
tools/standin/standin.py or the file named by env STANDIN) and Debian's tinyproxy, nginx and
dnsmasq; each a context manager that starts the server as a child in a temp dir and stops it
by its own process id. Plus a few socket helpers and HTTP calls (certificates come from
pki.py).

    with StandIn() as vault:                      # default seed: DEFAULT_SEED
        vault.put_secret("app", {"KEY": "value"})
        with TinyProxy() as proxy:
            env = vault.client_env(VAULT_PROXY_ADDR=proxy.url)
            ...
            proxy.requests()      # ["GET http://127.0.0.1:PORT/v1/kv/data/app", ...]
"""

import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

import pki

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.environ.get("STANDIN") or os.path.normpath(
    os.path.join(HERE, "..", "..", "tools", "standin", "standin.py"))

# Demo values for tests; none of them is a real credential.
TOKEN = "dev-token"
APPROLE_TOKEN = "approle-token-1"
JWT_TOKEN = "jwt-token-1"
DEFAULT_SEED = {
    "tokens": [TOKEN, APPROLE_TOKEN, JWT_TOKEN],
    "kv": {"kv": {}, "secret": {}},
    "approle": [{"role_id": "r1", "secret_id": "s1", "token": APPROLE_TOKEN,
                 "role_name": "app"}],
    "jwt": [{"role": "team_app", "jwt": "header.payload.sig", "token": JWT_TOKEN}],
}

START_TIMEOUT = 10.0
CONTROL_TIMEOUT = 10.0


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
# Talking HTTP to the stand-in
# ---------------------------------------------------------------------------------------------

class UnixHTTPConnection(http.client.HTTPConnection):
    """http.client connection over a Unix socket (Host header: localhost)."""

    def __init__(self, path, timeout=CONTROL_TIMEOUT):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(self.timeout)
        sock.connect(self.unix_path)
        self.sock = sock


def connect(addr, ca_file=None, timeout=CONTROL_TIMEOUT, context=None):
    """An http.client connection to addr (http://, https:// or unix://)."""
    if addr.startswith("unix://"):
        return UnixHTTPConnection(addr[len("unix://"):], timeout=timeout)
    scheme, _, hostport = addr.partition("://")
    hostport = hostport.split("/")[0]
    if scheme == "https":
        if context is None:
            context = ssl.create_default_context(cafile=ca_file)
        return http.client.HTTPSConnection(hostport, timeout=timeout, context=context)
    return http.client.HTTPConnection(hostport, timeout=timeout)


def request(addr, method, path, body=None, headers=None, ca_file=None, context=None):
    """One request on a fresh connection; returns (status, headers as a list of pairs, body)."""
    conn = connect(addr, ca_file=ca_file, context=context)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        conn.close()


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


# ---------------------------------------------------------------------------------------------
# The stand-in Vault
# ---------------------------------------------------------------------------------------------

class StandIn(ServerProcess):
    """Runs standin.py as a child process; a context manager: __enter__ starts it and waits
    until it has printed its address, __exit__ stops it by its pid. A start that fails leaves
    nothing behind.

    seed: a dict (the seed file's content), a path to a seed file, or None for DEFAULT_SEED.
    tls: HTTPS with a certificate for 127.0.0.1/localhost; ca_file names the CA's PEM,
         client_cert/client_key a client certificate signed by the same CA.
    tls_client_auth: with tls, the server demands a client certificate from that CA.
    unix: listen on a Unix socket in the temp dir (addr is unix:///...).
    tmp: directory for the seed, socket and server stderr (default: a fresh one, removed
         when the server stops).
    listen: host:port to listen on (default 127.0.0.1:0, a free port).
    server_cert: with tls, (certificate, key) to serve instead of the 127.0.0.1/localhost pair;
         the control calls then do not verify the server.
    """

    name = "standin"
    path = "/usr/bin:/bin"
    output_name = "standin-stderr.txt"

    def __init__(self, seed=None, *, tls=False, unix=False, tmp=None, tls_client_auth=False,
                 listen="127.0.0.1:0", server_cert=None):
        super().__init__(tmp)
        self.seed = DEFAULT_SEED if seed is None else seed
        self.tls = tls
        self.listen = listen
        self.server_cert = server_cert
        self.unix = unix
        self.tls_client_auth = tls_client_auth
        self.addr = None
        self.ca_file = None
        self.client_cert = None
        self.client_key = None
        self.socket_path = None
        self._short_dir = None

    # -- lifecycle ----------------------------------------------------------------------------

    def command(self):
        if isinstance(self.seed, str):
            seed_file = self.seed
        else:
            seed_file = os.path.join(self.tmp, "standin-seed.json")
            with open(seed_file, "w", encoding="utf-8") as out:
                json.dump(self.seed, out)
        cmd = [sys.executable, STANDIN, "--seed", seed_file]
        if self.unix:
            # Unix socket paths are limited to about 100 bytes; fall back to a short dir.
            self.socket_path = os.path.join(self.tmp, "vault.sock")
            if len(self.socket_path) > 100:
                self._short_dir = tempfile.mkdtemp(prefix="dv-")
                self.socket_path = os.path.join(self._short_dir, "vault.sock")
            cmd += ["--unix", self.socket_path]
        else:
            cmd += ["--listen", self.listen]
        if self.tls:
            certs = pki.shared()
            self.ca_file = certs.ca
            self.client_cert = certs.client
            self.client_key = certs.client_key
            cert, key = self.server_cert or certs.server_pair
            cmd += ["--tls-cert", cert, "--tls-key", key]
            if self.tls_client_auth:
                cmd += ["--tls-client-ca", self.ca_file]
        return cmd

    def _start(self):
        # The server binds the port it was given (port 0: a free one, so no race) and prints
        # its address once it listens.
        self._spawn(stdout=subprocess.PIPE)
        try:
            self.addr = self._read_address()
        finally:
            # It prints nothing after its address.
            self.process.stdout.close()

    def _read_address(self):
        """The first line the server prints: its address, once it listens."""
        deadline = time.monotonic() + START_TIMEOUT
        output = b""
        while not output.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("standin did not print its address within %ss: %s"
                                   % (START_TIMEOUT, self.stderr_text()))
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                try:
                    self.process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
                raise RuntimeError("standin closed its output before printing its address "
                                   "(exit status %s): %s"
                                   % (self.process.returncode, self.stderr_text()))
            output += chunk
        return output.decode("utf-8").strip()

    def __exit__(self, *exc):
        super().__exit__(*exc)
        if self._short_dir:
            shutil.rmtree(self._short_dir, ignore_errors=True)
            self._short_dir = None
        return False

    def stderr_text(self):
        """What the server wrote to stderr so far (it never writes token values)."""
        return self.output()

    # -- client side --------------------------------------------------------------------------

    def client_env(self, token=TOKEN, **extra):
        """VAULT_ADDR (+ VAULT_TOKEN, + VAULT_CACERT with tls) for the envhatch child."""
        env = {"VAULT_ADDR": self.addr}
        if token:
            env["VAULT_TOKEN"] = token
        if self.ca_file:
            env["VAULT_CACERT"] = self.ca_file
        env.update(extra)
        return env

    def request(self, method, path, body=None, headers=None):
        """(status, headers, body bytes) of one request on a fresh connection."""
        context = None
        if self.tls:
            context = ssl.create_default_context(cafile=self.ca_file)
            if self.server_cert:
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
            context.load_cert_chain(self.client_cert, self.client_key)
        return request(self.addr, method, path, body, headers, context=context)

    def _control(self, method, path, body=None):
        status, _, data = self.request(method, "/_standin/" + path, body)
        if status >= 300:
            raise RuntimeError("standin %s failed: %d %s" % (path, status, data[:200]))
        return json.loads(data) if data.strip() else None

    # -- control endpoints --------------------------------------------------------------------

    def script(self, path, answers, method="*"):
        """The next requests for method+path (raw, as the client sends it) get these answers in
        order: {"status": int, "headers": {...}, "body": str, "delay": seconds, "drop": bool}."""
        self._control("POST", "script", {"method": method, "path": path,
                                         "answers": list(answers)})

    def forget_scripts(self, prefix):
        """Drops the scripted answers not yet given for paths that start with prefix."""
        self._control("POST", "forget-scripts", {"prefix": prefix})

    def log(self):
        """Every request so far: method, path (raw), headers (lower-cased names), body (text),
        connection (id counting from 1)."""
        return self._control("GET", "log")

    def reset_log(self):
        self._control("POST", "reset-log")

    def most_under_way(self):
        """The most requests under /v1/ answered at once since the start or the last
        reset_log (a delayed answer counts until it is sent)."""
        return self._control("GET", "under-way")["most"]

    def put_secret(self, path, data, mount="kv"):
        """Adds a version; returns its number."""
        return self._control("POST", "secret", {"mount": mount, "path": path,
                                                "data": data})["version"]

    def delete_secret(self, path, mount="kv", destroy=False):
        """Soft-deletes (or destroys) the latest version."""
        body = {"mount": mount, "path": path, "destroy" if destroy else "delete": True}
        self._control("POST", "secret", body)

    def set_mode(self, sealed=None, standby=None):
        """sealed=True: 503 "Vault is sealed" for every /v1/ request; standby="https://host:port":
        307 to that address + the request's path ("" ends it). None leaves a mode unchanged."""
        body = {}
        if sealed is not None:
            body["sealed"] = sealed
        if standby is not None:
            body["standby"] = standby
        self._control("POST", "mode", body)

    def add_token(self, token):
        self._control("POST", "token", {"token": token})

    def revoke_token(self, token):
        self._control("POST", "token", {"token": token, "revoke": True})

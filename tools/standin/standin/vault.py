"""The stand-in's state and routes: Vault(seed).handle(Request(method, path, headers, body))
gives an Answer (status, headers, body), with no socket involved."""

import base64
import json
import threading
import urllib.parse
import uuid

from .values import (Struct, clean_path, go_json, load_vault_json, parse_wrap_ttl,
                     random_accessor, random_token, rfc3339_nano, to_float64)

KV1_LEASE = 2764800  # default lease TTL of a mount: 768 hours
DEFAULT_TOKEN_TTL = 2764800
INVALID_KV2_PATH = (
    "Invalid path for a versioned K/V secrets engine. See the API docs for the appropriate API "
    "endpoints to use. If using the Vault CLI, use 'vault kv get' for this operation.")


# ---------------------------------------------------------------------------------------------
# State
# ---------------------------------------------------------------------------------------------

class Version:
    def __init__(self, data, number):
        self.data = data
        self.number = number
        self.created_time = rfc3339_nano()
        self.deletion_time = ""
        self.destroyed = False

    def metadata(self):
        return {"created_time": self.created_time, "custom_metadata": None,
                "deletion_time": self.deletion_time, "destroyed": self.destroyed,
                "version": self.number}

    def hidden(self):
        return self.destroyed or self.deletion_time != ""


class State:
    """Everything the stand-in knows. Only touched with Vault.lock held."""

    def __init__(self, seed):
        self.tokens = set(seed.get("tokens", []))
        self.kv2 = {}
        for mount, paths in (seed.get("kv") or {}).items():
            self.kv2[mount.strip("/")] = {}
            for path, data in (paths or {}).items():
                self.add_version(mount, path, data)
        self.kv1 = {m.strip("/"): dict(keys or {}) for m, keys in (seed.get("kv1") or {}).items()}
        self.approle = list(seed.get("approle") or [])
        self.jwt = seed.get("jwt")
        self.jwt_default_role = seed.get("jwt_default_role", "")
        self.sealed = bool(seed.get("sealed", False))
        self.standby = seed.get("standby", "")
        self.scripts = []
        self.log = []
        self.connections = 0
        self.under_way = 0
        self.most_under_way = 0

    def add_version(self, mount, path, data):
        secrets_of_mount = self.kv2.setdefault(mount.strip("/"), {})
        versions = secrets_of_mount.setdefault(path.strip("/"), [])
        versions.append(Version(to_float64(data), len(versions) + 1))
        return versions[-1]

    def find_mount(self, path):
        """Longest mount that the cleaned API path (without /v1/) falls under."""
        best = None
        for kind, mounts in (("kv2", self.kv2), ("kv1", self.kv1)):
            for mount in mounts:
                if path == mount or path.startswith(mount + "/"):
                    if best is None or len(mount) > len(best[1]):
                        best = (kind, mount)
        return best

    def take_script(self, method, path):
        for script in self.scripts:
            if script["path"] == path and script["method"] in ("*", method):
                answer = script["answers"].pop(0)
                if not script["answers"]:
                    self.scripts.remove(script)
                return answer
        return None


# ---------------------------------------------------------------------------------------------
# Requests and answers
# ---------------------------------------------------------------------------------------------

class Connection:
    """One client connection; numbered on its first request that is logged."""

    def __init__(self):
        self.number = None


class Request:
    """What a client sent: method, raw path (with the query, as sent), headers as (name, value)
    pairs in the order received, body bytes, and the connection it came on."""

    def __init__(self, method, path, headers=(), body=b"", connection=None):
        self.method = method
        self.path = path
        self.headers = list(headers)
        self.body = body
        self.connection = Connection() if connection is None else connection

    def header(self, name, default=None):
        """The first value of the header name (any case)."""
        name = name.lower()
        return next((v for n, v in self.headers if n.lower() == name), default)

    def logged_headers(self):
        """Lower-cased names; the values of a repeated header joined by ", "."""
        headers = {}
        for name, value in self.headers:
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers else value
        return headers


class Answer:
    """What to send back: status, headers (all but Date, Content-Length and Connection, which
    the transport adds) and body. A scripted answer may also ask the transport to wait `delay`
    seconds first, to `drop` the connection without answering, or to `cut` the body after that
    many bytes and close (after `stall` seconds)."""

    def __init__(self, status, body=b"", headers=None, *, delay=0.0, drop=False, cut=None,
                 stall=0.0):
        self.status = status
        self.body = body
        self.headers = headers or {}
        self.delay = delay
        self.drop = drop
        self.cut = cut
        self.stall = stall


def json_answer(status, value, newline=True):
    text = go_json(value) + ("\n" if newline else "")
    return Answer(status, text.encode("utf-8"))


def error_answer(status, *messages):
    return json_answer(status, Struct(errors=list(messages)))


def with_default_headers(answer):
    """answer with Vault's usual headers ahead of its own: no caching, and a JSON type for a
    body."""
    headers = {"Cache-Control": "no-store"}
    if answer.body:
        headers["Content-Type"] = "application/json"
    headers.update(answer.headers)
    answer.headers = headers
    return answer


def envelope(data=None, auth=None, warnings=None, wrap_info=None, mount_type="kv",
             request_id=None, lease_duration=0, raw=False):
    body = Struct()
    body["request_id"] = str(uuid.uuid4()) if request_id is None else request_id
    body["lease_id"] = ""
    body["renewable"] = False
    body["lease_duration"] = lease_duration
    body["data"] = data
    body["wrap_info"] = wrap_info
    body["warnings"] = warnings
    body["auth"] = auth
    if not raw:
        body["mount_type"] = mount_type
    return body


PERMISSION_DENIED = ("permission denied",)


def scripted_answer(script, request):
    """The Answer for one scripted answer (see the module comment) to request."""
    body = script.get("body")
    if script.get("body_base64"):
        body = base64.b64decode(script["body_base64"])
    if script.get("body_parts"):
        body = b"".join(str(text).encode("utf-8") * int(count)
                        for text, count in script["body_parts"])
    if body is None:
        body = b""
    elif not isinstance(body, (str, bytes)):
        body = go_json(body)
    if isinstance(body, str):
        body = body.encode("utf-8")
    scripted_headers = dict(script.get("headers") or {})

    def scripted(name):
        return any(k.lower() == name for k in scripted_headers)

    # The scripted answer decides the body; JSON type and no-store are only defaults.
    headers = {}
    if body and not scripted("content-type"):
        headers["Content-Type"] = "application/json"
    if not scripted("cache-control"):
        headers["Cache-Control"] = "no-store"
    namespace = request.header("X-Vault-Namespace")
    if namespace and not scripted("x-vault-namespace"):
        headers["X-Vault-Namespace"] = namespace
    # A header scripted with an empty value is left out (e.g. to suppress the echo).
    headers.update({k: v for k, v in scripted_headers.items() if v != ""})
    cut = script.get("cut")
    return Answer(int(script.get("status", 200)), body, headers,
                  delay=float(script.get("delay") or 0), drop=bool(script.get("drop")),
                  cut=None if cut is None else int(cut), stall=float(script.get("stall") or 0))


# ---------------------------------------------------------------------------------------------
# The stand-in's behaviour
# ---------------------------------------------------------------------------------------------

class Vault:
    """Answers requests from the seeded state: handle(Request) -> Answer, with no sockets
    involved. Safe to call from several threads: each call holds the lock while it reads or
    changes the state."""

    def __init__(self, seed):
        self.lock = threading.Lock()
        self.state = State(seed)

    def handle(self, request):
        """The answer to request: a control call, a scripted answer, or Vault's own."""
        if request.path.startswith("/_standin/"):
            with self.lock:
                return with_default_headers(self._control(request))
        with self.lock:
            state = self.state
            if request.connection.number is None:
                state.connections += 1
                request.connection.number = state.connections
            state.log.append({"method": request.method, "path": request.path,
                              "headers": request.logged_headers(),
                              "body": request.body.decode("utf-8", "replace"),
                              "connection": request.connection.number})
            script = state.take_script(request.method, request.path)
            if script is None:
                answer = self._vault(request)
        if script is not None:
            # Built outside the lock: a scripted body may be large.
            return scripted_answer(script, request)
        namespace = request.header("X-Vault-Namespace")
        if namespace:
            answer.headers.setdefault("X-Vault-Namespace", namespace)
        return with_default_headers(answer)

    def count_under_way(self, change):
        """A request under /v1/ starts (change=1) or ends (-1) being answered."""
        with self.lock:
            state = self.state
            state.under_way += change
            state.most_under_way = max(state.most_under_way, state.under_way)

    # The methods below run with the lock held.

    # -- control endpoints --------------------------------------------------------------------

    def _control(self, request):
        state = self.state
        endpoint = request.path.split("?")[0]
        try:
            body = json.loads(request.body) if request.body.strip() else {}
        except ValueError as error:
            return json_answer(400, {"error": "bad JSON: %s" % error})
        if endpoint == "/_standin/log" and request.method == "GET":
            return Answer(200, (json.dumps(state.log) + "\n").encode("utf-8"))
        if endpoint == "/_standin/under-way" and request.method == "GET":
            return json_answer(200, {"now": state.under_way, "most": state.most_under_way})
        if request.method not in ("POST", "PUT"):
            return json_answer(405, {"error": "use POST"})
        if endpoint == "/_standin/reset-log":
            state.log.clear()
            state.most_under_way = state.under_way
            return Answer(204)
        if endpoint == "/_standin/script":
            answers = list(body.get("answers") or [])
            if not answers or "path" not in body:
                return json_answer(400, {"error": "path and answers are required"})
            state.scripts.append({"method": body.get("method", "*"), "path": body["path"],
                                  "answers": answers})
            return Answer(204)
        if endpoint == "/_standin/forget-scripts":
            prefix = body.get("prefix")
            if not isinstance(prefix, str) or not prefix:
                return json_answer(400, {"error": "prefix is required"})
            state.scripts = [s for s in state.scripts if not s["path"].startswith(prefix)]
            return Answer(204)
        if endpoint == "/_standin/secret":
            mount = body.get("mount", "kv")
            path = body.get("path", "")
            if "data" in body:
                raw = json.dumps(body["data"])
                version = state.add_version(mount, path, load_vault_json(raw))
                return json_answer(200, {"version": version.number})
            versions = state.kv2.get(mount.strip("/"), {}).get(path.strip("/"))
            if not versions:
                return json_answer(404, {"error": "no such secret"})
            latest = versions[-1]
            if body.get("delete") and not latest.deletion_time:
                latest.deletion_time = rfc3339_nano()
            if body.get("destroy"):
                latest.destroyed = True
            return json_answer(200, {"version": latest.number})
        if endpoint == "/_standin/mode":
            if "sealed" in body:
                state.sealed = bool(body["sealed"])
            if "standby" in body:
                state.standby = body["standby"] or ""
            return Answer(204)
        if endpoint == "/_standin/token":
            token = body.get("token", "")
            if body.get("revoke"):
                state.tokens.discard(token)
            else:
                state.tokens.add(token)
            return Answer(204)
        return json_answer(404, {"error": "unknown control endpoint"})

    # -- the Vault API ------------------------------------------------------------------------

    @staticmethod
    def _client_token(request):
        token = request.header("X-Vault-Token")
        if token:
            return token
        authorization = request.header("Authorization", "")
        if authorization[:7].lower() == "bearer ":
            return authorization[7:].strip()
        return ""

    def _vault(self, request):
        state = self.state
        raw_path, _, query = request.path.partition("?")
        path = clean_path(urllib.parse.unquote(raw_path))
        if not path.startswith("/v1/"):
            return error_answer(404)
        api_path = path[len("/v1/"):]
        if state.standby:
            # A standby that does not forward sends the client to the active node.
            return Answer(307, b"", {"Location": state.standby.rstrip("/") + request.path})
        if state.sealed:
            return error_answer(503, "Vault is sealed")
        method = request.method
        if method not in ("GET", "PUT", "POST", "DELETE", "LIST"):
            return error_answer(405)
        params = urllib.parse.parse_qs(query)
        if method == "GET" and params.get("list", [""])[0] in ("true", "1"):
            method = "LIST"

        # Built before the request reaches the core: bad wrap TTL or bad JSON fail first.
        wrap_ttl = 0
        wrap_header = request.header("X-Vault-Wrap-TTL")
        if wrap_header:
            try:
                wrap_ttl = parse_wrap_ttl(wrap_header)
            except ValueError as error:
                return error_answer(400, "error parsing X-Vault-Wrap-TTL header: %s" % error)
        body = {}
        if method in ("PUT", "POST") and request.body.strip():
            try:
                body = json.loads(request.body)
            except ValueError as error:
                return error_answer(400, "failed to parse JSON input: %s" % error)
            if not isinstance(body, dict):
                return error_answer(400, "failed to parse JSON input: json: cannot unmarshal "
                                    "%s into Go value of type map[string]interface {}"
                                    % type(body).__name__)

        if api_path in ("auth/approle/login", "auth/jwt/login"):
            if method not in ("PUT", "POST"):
                return error_answer(405, "1 error occurred:\n\t* unsupported operation\n\n")
            if api_path == "auth/approle/login":
                answer = self._approle_login(body)
            else:
                answer = self._jwt_login(body)
            return self._maybe_wrap(answer, wrap_ttl, api_path)

        token = self._client_token(request)
        if token == "" or token not in state.tokens:
            return error_answer(403, *PERMISSION_DENIED)

        if api_path == "auth/token/revoke-self":
            # The token that came with the request ends at once; the answer has no body.
            if method not in ("PUT", "POST"):
                return error_answer(405, "1 error occurred:\n\t* unsupported operation\n\n")
            state.tokens.discard(token)
            return Answer(204)

        mount = state.find_mount(api_path)
        if mount is None:
            return error_answer(404, "no handler for route \"%s\". route entry not found."
                                % api_path)
        kind, name = mount
        rest = api_path[len(name):].lstrip("/")
        if kind == "kv1":
            return self._maybe_wrap(self._kv1(name, rest, method, body), wrap_ttl, api_path)
        return self._maybe_wrap(self._kv2(name, rest, method, body, params), wrap_ttl,
                                api_path)

    @staticmethod
    def _maybe_wrap(answer, wrap_ttl, api_path):
        if not wrap_ttl or answer.status != 200:
            return answer
        accessor = ""
        try:
            auth = json.loads(answer.body).get("auth")
            if auth:
                accessor = auth.get("accessor", "")
        except ValueError:
            pass
        info = Struct(token=random_token(), accessor=random_accessor(), ttl=wrap_ttl,
                      creation_time=rfc3339_nano(local=True), creation_path=api_path)
        if accessor:
            info["wrapped_accessor"] = accessor
        return json_answer(200, envelope(request_id="", wrap_info=info, mount_type=""))

    def _kv1(self, mount, key, method, body):
        keys = self.state.kv1[mount]
        if method == "GET":
            data = keys.get(key)
            if data is None:
                return error_answer(404)
            return json_answer(200, envelope(data=to_float64(data), lease_duration=KV1_LEASE))
        if method in ("PUT", "POST"):
            keys[key] = body
            return Answer(204)
        return error_answer(405)

    def _kv2(self, mount, rest, method, body, params):
        if not rest.startswith("data/") or rest == "data/":
            if rest == "data":
                return error_answer(404)
            return json_answer(404, envelope(warnings=[INVALID_KV2_PATH], raw=True),
                               newline=False)
        path = rest[len("data/"):]
        versions = self.state.kv2[mount].get(path)
        if method == "GET":
            if not versions:
                return error_answer(404)
            try:
                wanted = int(params.get("version", ["0"])[0])
            except ValueError:
                wanted = 0
            if wanted > len(versions):
                return error_answer(404)
            version = versions[wanted - 1] if wanted > 0 else versions[-1]
            if version.hidden():
                return json_answer(404, envelope(data=Struct(data=None,
                                                             metadata=version.metadata()),
                                                 raw=True), newline=False)
            return json_answer(200, envelope(data=Struct(data=version.data,
                                                         metadata=version.metadata())))
        if method in ("PUT", "POST"):
            data = body.get("data")
            if not isinstance(data, dict):
                return error_answer(400, "no data provided")
            version = self.state.add_version(mount, path, load_vault_json(json.dumps(data)))
            return json_answer(200, envelope(data=version.metadata()))
        if method == "DELETE":
            if versions and not versions[-1].deletion_time:
                versions[-1].deletion_time = rfc3339_nano()
            return Answer(204)
        return error_answer(405)

    def _login_answer(self, token, policies, metadata, ttl):
        self.state.tokens.add(token)
        auth = Struct()
        auth["client_token"] = token
        auth["accessor"] = random_accessor()
        if policies:
            auth["policies"] = policies
            auth["token_policies"] = policies
        auth["metadata"] = metadata
        auth["lease_duration"] = ttl
        auth["renewable"] = True
        auth["entity_id"] = str(uuid.uuid4())
        auth["token_type"] = "service"
        auth["orphan"] = True
        auth["mfa_requirement"] = None
        auth["num_uses"] = 0
        return json_answer(200, envelope(auth=auth, mount_type=""))

    def _approle_login(self, body):
        role_id = body.get("role_id")
        if not isinstance(role_id, str) or role_id.strip() == "":
            return error_answer(400, "missing role_id")
        role = next((r for r in self.state.approle if r.get("role_id") == role_id), None)
        if role is None:
            return error_answer(400, "invalid role or secret ID")
        secret_id = body.get("secret_id")
        if role.get("secret_id") is not None:
            if not isinstance(secret_id, str) or secret_id.strip() == "":
                return error_answer(400, "missing secret_id")
            if secret_id != role["secret_id"]:
                return error_answer(400, "invalid role or secret ID")
        policies = list(role.get("policies", ["default"]))
        metadata = {"role_name": role.get("role_name", "role")}
        return self._login_answer(role.get("token") or random_token(), policies, metadata,
                                  int(role.get("ttl", DEFAULT_TOKEN_TTL)))

    def _jwt_login(self, body):
        roles = self.state.jwt
        if roles is None:
            return error_answer(400, "could not load configuration")
        name = body.get("role") if isinstance(body.get("role"), str) else ""
        if name == "":
            name = self.state.jwt_default_role
        if name == "":
            return error_answer(400, "missing role")
        candidates = [r for r in roles if r.get("role") == name]
        if not candidates:
            return error_answer(400, 'role "%s" could not be found' % name)
        if any(r.get("role_type") == "oidc" for r in candidates):
            return error_answer(400, "role with oidc role_type is not allowed")
        token = body.get("jwt") if isinstance(body.get("jwt"), str) else ""
        if token == "":
            return error_answer(400, "missing token")
        role = next((r for r in candidates if r.get("jwt") == token), None)
        if role is None:
            return error_answer(400, "error validating token: failed to verify id token "
                                "signature")
        policies = list(role.get("policies", ["default"]))
        return self._login_answer(role.get("token") or random_token(), policies,
                                  {"role": name}, int(role.get("ttl", DEFAULT_TOKEN_TTL)))

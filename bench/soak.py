#!/usr/bin/env python3
"""A soak under faults: runs envhatch many times against the stand-in Vault behind nginx
(HTTP/2 over TLS on 127.0.0.1), with faults put at random on the reads, and counts how each
run ended. Not a test and not timed: run it by hand, and after changes to the reading path.

    bench/soak.py [--runs 10000] [--jobs 4] [--seed 1] [--envhatch build/envhatch]
                  [--time-limit 8] [--report FILE]

Each run picks `export`, `env` or `run`, 1 to 100 paths (most runs few, some many) out of 300
stored secrets whose names overlap (so merging in path order matters), VAULT_MAX_RETRIES 0 to 2,
and one of two nginx fronts: one that keeps its connections, one that ends each after a few
requests with GOAWAY. Up to three of its paths are read through scripted answers with a fault:

    reset       the answer breaks off mid-body; nginx resets the HTTP/2 stream    (retried)
    drop        the stand-in closes without answering; nginx answers 502           (retried)
    5xx         500, 502 or 503 with an errors list                                (retried)
    412         412 with an errors list                                            (retried)
    oversized   a 200 answer of 33 MiB                                             (retried)
    truncated   a 200 answer whose JSON ends early                                 (not retried)
    stall       no answer, or half of one, until past the time limit               (not retried)
    slow        the answer begins 0.3 to 1.5 s late, within the time limit
    goaway      (the front) the connection ends after 5 requests

A retried fault comes once or twice before the good answer. An oversized answer that is not
next in turn may be cut off for the answer budget and asked for again, which reads the good
answer: such a path may succeed where its retries would not have sufficed. Every run must end with status 0
and exactly the expected output (export lines, the .env file, or the child's environment), or
with status 1, nothing on standard output and the error of the first failing path in path
order, the one its fault gives; besides that:
  - no signal ends it, and no sanitizer report (a build with -DENVHATCH_SANITIZE=ON),
  - it ends within 5 time limits (reads that fail wait at most one each),
  - a failed `env` leaves the old .env byte for byte, and no run leaves `.env.tmp-*` or any
    other file,
  - `run`'s child holds descriptors 0, 1 and 2 only, and no process of the run outlives it.

Anything else is written to the report with the run's plan (mode, paths, retries, scripted
answers), which is enough to run it again by hand. Values and the token are made up; the
token is never written out.
"""

import argparse
import collections
import concurrent.futures
import json
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import fixtures  # noqa: E402
import pki  # noqa: E402

TOKEN = "soak-made-up-token"
STORED = 300
NAMES = ["N%02d" % n for n in range(40)]
GOAWAY_AFTER = 5
MiB = 1024 * 1024
RETRIED = ("reset", "drop", "5xx", "412", "oversized")
# How often each fault is picked for a faulted path (oversized answers cost the most).
FAULT_WEIGHTS = {"reset": 14, "drop": 12, "5xx": 16, "412": 10, "oversized": 2,
                 "truncated": 10, "stall": 2, "slow": 14}
CHECKER = ["/bin/sh", "-c", "ls /proc/self/fd; echo --; exec env -0"]
SANITIZER_REPORT = re.compile(rb"ERROR: (Address|Leak)Sanitizer|runtime error:")


# ---------------------------------------------------------------------------------------------
# Plans: what a run asks for and what it must give
# ---------------------------------------------------------------------------------------------

def made_up_value(rng, path, name):
    value = "v-%s-%s" % (path.replace("/", "."), name.lower())
    extra = rng.random()
    if extra < 0.1:
        value += " it's"
    elif extra < 0.2:
        value += ' say "hi"'
    elif extra < 0.25:
        value = ""
    return value


def stored_secrets(seed):
    rng = random.Random(seed)
    secrets = {}
    for n in range(STORED):
        path = "s/%03d" % n
        secrets[path] = {name: made_up_value(rng, path, name)
                         for name in rng.sample(NAMES, rng.randint(1, 4))}
    return secrets


def kv_body(data):
    return json.dumps({"data": {"data": data, "metadata": {"version": 1}}})


def fault_answer(rng, kind, data, time_limit):
    """The scripted answer of one fault, and the status a 5xx fault has."""
    body = kv_body(data)
    if kind == "reset":
        return {"status": 200, "body": body, "cut": rng.randint(1, len(body) - 1)}
    if kind == "drop":
        return {"drop": True}
    if kind in ("5xx", "412"):
        status = rng.choice((500, 502, 503)) if kind == "5xx" else 412
        return {"status": status, "body": json.dumps({"errors": ["soak says %d" % status]})}
    if kind == "oversized":
        head = '{"data":{"data":{"N00":"'
        return {"status": 200, "body_parts": [[head, 1], ["x", 33 * MiB], ['"}}}', 1]]}
    if kind == "truncated":
        return {"status": 200, "body": body[:rng.randint(1, len(body) - 1)]}
    if kind == "stall":
        if rng.random() < 0.5:
            return {"status": 200, "body": body, "delay": time_limit + 4}
        return {"status": 200, "body": body, "cut": len(body) // 2, "stall": time_limit + 4}
    raise ValueError(kind)


def plan_run(seed, index, secrets, time_limit):
    """What run `index` does: a plain record (JSON), the same for the same seed and index."""
    rng = random.Random("%d/%d" % (seed, index))
    count = min(100, int(math.exp(rng.uniform(0, math.log(101)))))
    paths = rng.sample(sorted(secrets), count)
    faulted = 0 if rng.random() < 0.35 else min(count, rng.randint(1, 3))
    reads = []
    for slot in sorted(rng.sample(range(count), faulted)):
        path = "f/%d/%d" % (index, slot)
        data = {name: made_up_value(rng, path, name)
                for name in rng.sample(NAMES, rng.randint(1, 3))}
        kind = rng.choices(list(FAULT_WEIGHTS), list(FAULT_WEIGHTS.values()))[0]
        if kind == "slow":
            answers = [{"status": 200, "body": kv_body(data),
                        "delay": round(rng.uniform(0.3, 1.5), 2)}]
        elif kind in RETRIED:
            times = 1 if kind == "oversized" else rng.randint(1, 2)
            answers = [fault_answer(rng, kind, data, time_limit)] * times
            answers.append({"status": 200, "body": kv_body(data)})
        else:
            answers = [fault_answer(rng, kind, data, time_limit)]
        paths[slot] = path
        reads.append({"path": path, "kind": kind, "answers": answers, "data": data})
    return {"index": index, "mode": rng.choice(("export", "env", "run")), "paths": paths,
            "retries": rng.randint(0, 2), "goaway": rng.random() < 0.15, "faulted": reads}


def shell_quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def expected_outcomes(plan, secrets, addr):
    """The outcomes a run may have: (merged values, None) for one that succeeds, or (None,
    error pattern) for one that fails: the error of the first failing path in path order.

    An oversized answer that is not next in turn may instead be cut off to keep within the
    answer budget and asked for again, which is no attempt; the stand-in then gives the path's
    next scripted answer, the good one, where a server would give the same answer again. So
    each path that fails with an oversized answer may also succeed."""
    outcomes = []
    pending = [frozenset()]  # the sets of oversized paths taken to have been cut off
    while pending:
        cut = pending.pop()
        merged, error, oversized = expected_outcome(plan, secrets, addr, cut)
        outcomes.append((merged, error))
        if oversized is not None:
            pending.append(cut | {oversized})
    return outcomes


def expected_outcome(plan, secrets, addr, cut):
    """(merged values, None, None) for a run that succeeds, or (None, error pattern, path)
    for one that fails, where path is the failing path when its fault is an oversized answer
    (else None); the paths in `cut` read their good answer."""
    faulted = {read["path"]: read for read in plan["faulted"]}
    merged = {}
    for path in plan["paths"]:
        read = faulted.get(path)
        if read is None:
            merged.update(secrets[path])
            continue
        kind = read["kind"]
        attempts = plan["retries"] + 1
        fails = kind in ("truncated", "stall") or (
            kind in RETRIED and len(read["answers"]) - 1 >= attempts)
        if not fails or path in cut:
            merged.update(read["data"])
            continue
        last = read["answers"][min(attempts, len(read["answers"])) - 1]
        prefix = re.escape("failed to read secrets from path %s: error encountered while "
                           "reading secret at kv/data/%s: " % (path, path))
        url = "%s/v1/kv/data/%s" % (addr, path)
        if kind == "reset":
            # nginx resets the stream, or ends it short of its Content-Length.
            tail = re.escape('Get "%s": ' % url) + (
                r"(HTTP/2 stream \d+ was not closed cleanly: INTERNAL_ERROR \(err 2\)"
                r"|Transferred a partial file"
                r"|transfer closed with \d+ bytes remaining to read)")
        elif kind in ("drop", "5xx", "412"):
            status = 502 if kind == "drop" else last["status"]
            tail = re.escape("Error making API request.\n\nURL: GET %s\nCode: %d. " % (url, status))
            if kind == "drop":
                tail += (r"Raw Message:\n\n<html>\\x0d\n<head><title>502 Bad Gateway</title>"
                         r"</head>\\x0d\n<body>\\x0d\n<center><h1>502 Bad Gateway</h1></center>"
                         r"\\x0d\n<hr><center>nginx/[0-9.]+</center>\\x0d\n</body>\\x0d\n"
                         r"</html>\\x0d\n")
            else:
                tail += re.escape("Errors:\n\n* soak says %d" % status)
        elif kind == "oversized":
            tail = re.escape('Get "%s": answer larger than 32 MiB; not read further' % url)
        elif kind == "truncated":
            tail = re.escape("unexpected end of JSON input")
        else:
            tail = re.escape("context deadline exceeded")
        return None, prefix + tail, path if kind == "oversized" else None
    return merged, None, None


def export_text(merged):
    return "".join("export %s=%s\n" % (name, shell_quote(merged[name]))
                   for name in sorted(merged)).encode()


def env_file_text(merged):
    return "".join('%s="%s"\n' % (name, merged[name].replace('"', '\\"').replace("\n", "\\n"))
                   for name in sorted(merged)).encode()


OLD_ENV = b"OLD=kept\n# the file before the run\n"


# ---------------------------------------------------------------------------------------------
# Running and judging
# ---------------------------------------------------------------------------------------------

class Front(fixtures.Nginx):
    """The tests' nginx front, with room for every run's connections: each read it passes on
    takes a connection to the stand-in of its own."""

    def prepare(self):
        super().prepare()
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, encoding="ascii") as f:
            text = f.read()
        with open(conf, "w", encoding="ascii") as f:
            f.write(text.replace("worker_connections 512;", "worker_connections 8192;"))


def lingering(group):
    """Processes still in the process group `group` (the run's own, started for it)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group:
            found.append(int(entry))
    return found


class Soak:
    def __init__(self, args, vault, fronts, ca, secrets):
        self.args = args
        self.vault = vault
        self.fronts = fronts
        self.ca = ca
        self.secrets = secrets
        self.lock = threading.Lock()
        self.outcomes = collections.Counter()
        self.faults = collections.Counter()
        self.problems = []
        self.slowest = (0.0, None)
        self.sanitized = False

    def run_one(self, index):
        plan = plan_run(self.args.seed, index, self.secrets, self.args.time_limit)
        front = self.fronts["goaway" if plan["goaway"] else "steady"]
        for read in plan["faulted"]:
            self.vault.script("/v1/kv/data/" + read["path"], read["answers"], method="GET")
        work = tempfile.mkdtemp(prefix="envhatch-soak-run-")
        try:
            verdict, details, took = self.execute(plan, front, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
            if plan["faulted"]:
                self.vault.forget_scripts("/v1/kv/data/f/%d/" % index)
            if self.args.trace:
                self.trace(plan)
        with self.lock:
            self.outcomes[verdict] += 1
            for read in plan["faulted"]:
                # A retried fault comes as often as it was scripted, or until the retries end.
                self.faults[read["kind"]] += min(len(read["answers"]) - 1, plan["retries"] + 1) \
                    if read["kind"] in RETRIED else 1
            if plan["goaway"] and len(plan["paths"]) > GOAWAY_AFTER:
                self.faults["goaway"] += 1
            if took > self.slowest[0]:
                self.slowest = (took, {"index": index, "mode": plan["mode"],
                                       "paths": len(plan["paths"]), "verdict": verdict,
                                       "faults": [r["kind"] for r in plan["faulted"]]})
            if not verdict.startswith(("ok", "failed as expected")):
                self.problems.append({"verdict": verdict, "details": details, "plan": plan,
                                      "front": "goaway" if plan["goaway"] else "steady"})

    def trace(self, plan):
        prefix = "/v1/kv/data/f/%d/" % plan["index"]
        for entry in self.vault.log():
            if entry["path"].startswith(prefix):
                print("trace: run %d: %s %s (connection %d)"
                      % (plan["index"], entry["method"], entry["path"], entry["connection"]),
                      file=sys.stderr)

    def execute(self, plan, front, work):
        home = os.path.join(work, "home")
        os.mkdir(home)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "VAULT_ADDR": front.addr,
               "VAULT_CACERT": self.ca, "VAULT_TOKEN": TOKEN,
               "VAULT_MAX_RETRIES": str(plan["retries"]),
               "VAULT_CLIENT_TIMEOUT": "%ds" % self.args.time_limit,
               "ASAN_OPTIONS": "exitcode=86", "UBSAN_OPTIONS": "halt_on_error=1:exitcode=86"}
        args = [self.args.envhatch, plan["mode"], "--path", ",".join(plan["paths"])]
        if plan["mode"] == "run":
            args += ["--"] + CHECKER
        if plan["mode"] == "env":
            with open(os.path.join(work, ".env"), "wb") as f:
                f.write(OLD_ENV)
        limit = 5 * self.args.time_limit + 10
        started = time.monotonic()
        process = subprocess.Popen(args, env=env, cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        try:
            stdout, stderr = process.communicate(timeout=limit)
            hung = False
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            hung = True
        took = time.monotonic() - started
        left = lingering(process.pid)
        if left:
            os.killpg(process.pid, signal.SIGKILL)
        verdicts = [self.judge(plan, work, process.returncode, stdout, stderr, hung, left,
                               merged, error)
                    for merged, error in expected_outcomes(plan, self.secrets, front.addr)]
        expected = [v for v in verdicts if v[0].startswith(("ok ", "failed as expected "))]
        return (expected or verdicts)[0] + (took,)

    def judge(self, plan, work, status, stdout, stderr, hung, left, merged, error):
        """(verdict, details): "ok ...", "failed as expected ..." or what went wrong."""
        if SANITIZER_REPORT.search(stderr):
            return "sanitizer report", redact(stderr)
        if hung:
            return "hung past the limit", redact(stderr)
        if status < 0:
            return "ended by signal %d" % -status, redact(stderr)
        if left:
            return "process left behind", ""
        listing = sorted(os.listdir(work))
        wanted = [".env", "home"] if plan["mode"] == "env" else ["home"]
        if listing != wanted:
            return "files left: %s" % ", ".join(f for f in listing if f not in wanted), ""
        env_file = None
        if plan["mode"] == "env":
            with open(os.path.join(work, ".env"), "rb") as f:
                env_file = f.read()
        if merged is not None:
            if status != 0 or stderr:
                return "failed where it must succeed (status %d)" % status, redact(stderr)
            if plan["mode"] == "export" and stdout != export_text(merged):
                return "wrong export lines", redact(stdout)
            if plan["mode"] == "env" and (stdout or env_file != env_file_text(merged)):
                return "wrong .env", redact(env_file)
            if plan["mode"] == "run":
                problem = check_child(stdout, merged)
                if problem:
                    return problem, ""
            return "ok " + plan["mode"], ""
        if status != 1 or stdout:
            return "status %d where it must fail" % status, redact(stderr)
        if plan["mode"] == "env" and env_file != OLD_ENV:
            return "failed run changed .env", ""
        text = stderr.decode("utf-8", "replace")
        if not re.fullmatch(r"(?s)Error: (%s)\n.*\n\n(%s)\n" % (error, error), text):
            return "wrong error", redact(stderr)
        return "failed as expected " + plan["mode"], ""


def check_child(stdout, merged):
    """What is wrong with the checker's output: descriptors, then the environment."""
    fds, _, environment = stdout.partition(b"--\n")
    # ls holds one more descriptor of its own: the directory it lists.
    if fds.split() != [b"0", b"1", b"2", b"3"]:
        return "child held descriptors %s" % fds.decode().split()
    variables = dict(item.split(b"=", 1) for item in environment.split(b"\0") if item)
    got = {name.decode(): value.decode() for name, value in variables.items()
           if name.decode() in NAMES}
    if got != merged:
        return "wrong environment for the child"
    return None


def redact(data):
    if data is None:
        return ""
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    return text.replace(TOKEN, "<token>")[:2000]


# ---------------------------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=10000)
    parser.add_argument("--jobs", type=int, default=8, help="runs at once")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--first", type=int, default=0, help="index of the first run")
    parser.add_argument("--envhatch", default=os.path.join(ROOT, "build", "envhatch"))
    parser.add_argument("--time-limit", type=int, default=8, help="VAULT_CLIENT_TIMEOUT, s")
    parser.add_argument("--report", help="file for the figures and the problems (JSON)")
    parser.add_argument("--trace", action="store_true",
                        help="print the requests the stand-in got for each run's faulted paths "
                             "(for replaying one run: --first INDEX --runs 1)")
    args = parser.parse_args()
    args.envhatch = os.path.abspath(args.envhatch)

    secrets = stored_secrets(args.seed)
    seed = dict(fixtures.DEFAULT_SEED, tokens=[TOKEN], kv={"kv": secrets})
    certs = pki.certificates()
    started = time.monotonic()
    with fixtures.StandIn(seed) as vault, \
            Front(vault.addr, certs.server, certs.server_key) as steady, \
            Front(vault.addr, certs.server, certs.server_key,
                           settings="        keepalive_requests %d;\n" % GOAWAY_AFTER) as goaway:
        soak = Soak(args, vault, {"steady": steady, "goaway": goaway}, certs.ca, secrets)
        done = 0
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = [pool.submit(soak.run_one, index)
                       for index in range(args.first, args.first + args.runs)]
            for future in concurrent.futures.as_completed(futures):
                future.result()
                done += 1
                if done % 500 == 0:
                    vault.reset_log()
                if done % 100 == 0 or done == args.runs:
                    print("soak: %d/%d runs, %d problems, %.0f s"
                          % (done, args.runs, len(soak.problems), time.monotonic() - started),
                          file=sys.stderr, flush=True)
    figures = {
        "envhatch": os.path.relpath(args.envhatch, ROOT),
        "runs": args.runs, "jobs": args.jobs, "seed": args.seed,
        "time_limit_s": args.time_limit, "duration_s": round(time.monotonic() - started),
        "faults": dict(sorted(soak.faults.items())),
        "outcomes": dict(sorted(soak.outcomes.items())),
        "slowest_s": round(soak.slowest[0], 2), "slowest": soak.slowest[1],
        "problems": len(soak.problems),
    }
    print(json.dumps(figures, indent=1))
    if args.report:
        with open(args.report, "w", encoding="utf-8") as out:
            json.dump(dict(figures, problems=soak.problems), out, indent=1)
    for problem in soak.problems[:10]:
        print("problem: run %d (%s): %s\n%s" % (problem["plan"]["index"], problem["plan"]["mode"],
                                                problem["verdict"], problem["details"][:600]),
              file=sys.stderr)
    return 1 if soak.problems else 0


if __name__ == "__main__":
    sys.exit(main())

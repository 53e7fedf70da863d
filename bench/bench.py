#!/usr/bin/env python3
"""The benchmark's workhorse, called by bench/run.sh (which builds, makes certificates and
runs nginx and the delay relay):

    bench.py answers DIR        writes the KV answers nginx serves from DIR
    bench.py measure ...        times the contenders, checks their output, prints the tables
                                and draws a chart of each mode beside them (charts.py)

Contenders read the secrets bench/s1 .. bench/sN of the KV version 2 mount "kv":
    envhatch     envhatch export -p bench/s1,...,bench/sN (one per --envhatch NAME=FLOOR=PATH)
    curl         one curl process with N URLs (one connection, one request after another)
    curl-loop    a shell loop running curl once per URL
    hvac         python3-hvac, one client reading the paths in turn
    floor        bench/floor.c: one libcurl handle reading the URLs in turn, nothing else (one
                 per --floor NAME=PATH, each linked as one of the envhatches is)
Each envhatch is paired with the floor linked its way (FLOOR); curl, curl-loop and hvac, which
run on Debian's libraries, with the floor named "floor" when there is one. Ratios are taken to
the contender's floor within each round and the median over rounds is shown.
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import shlex
import statistics
import subprocess
import sys
import time

import charts

MOUNT = "kv"
PATH_COUNT = 1000  # bench/s1 .. bench/s1000, 10 keys each
BIG_KEYS = 100_000  # bench/big; bench/big-half has half as many
SHORT_KEYS = 1_000_000  # bench/short, short keys and values; bench/short-half has half as many
VALUE_LENGTH = 200  # makes an answer of 10 keys about 2.7 KB
POOL_SIZE = 1009
ALPHABET = ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
            " -_.:/+=$\"\\\t{}éü€")
BENCH_DIR = os.path.dirname(os.path.abspath(__file__))


# ---------------------------------------------------------------------------------------------
# Answers
# ---------------------------------------------------------------------------------------------

def value_pool():
    rng = random.Random(20261215)
    return ["".join(rng.choices(ALPHABET, k=VALUE_LENGTH)) for _ in range(POOL_SIZE)]


def secret_data(index, pool):
    """Ten keys: nine named after the secret (mixed case, to check upper-casing) and
    "last_path", which every secret has, so the merged output shows that the last path won.
    Values hold a quote, a line feed, a tab, a backslash and non-ASCII letters."""
    data = {}
    for j in range(9):
        value = "%d.%d %s" % (index, j, pool[(index * 10 + j) % POOL_SIZE])
        if j == 0:
            value = "it's " + value
        elif j == 1:
            value = "line one\nline two " + value
        data["s%d_Key%d" % (index, j)] = value
    data["last_path"] = "bench/s%d %s" % (index, pool[(index * 10 + 9) % POOL_SIZE])
    return data


def big_data(keys, pool):
    return {"k%06d" % j: "%d %s" % (j, pool[j % POOL_SIZE]) for j in range(keys)}


def short_data(keys):
    return {"k%07d" % j: "v%d" % j for j in range(keys)}


def answer_body(index, data):
    """A KV version 2 read answer as a Vault server writes it (members in its order)."""
    envelope = {
        "request_id": "00000000-0000-4000-8000-%012d" % index,
        "lease_id": "",
        "renewable": False,
        "lease_duration": 0,
        "data": {
            "data": data,
            "metadata": {
                "created_time": "2026-12-15T08:00:00.%09dZ" % index,
                "custom_metadata": None,
                "deletion_time": "",
                "destroyed": False,
                "version": 1,
            },
        },
        "wrap_info": None,
        "warnings": None,
        "auth": None,
        "mount_type": "kv",
    }
    return json.dumps(envelope, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def answer_file(root, path):
    return os.path.join(root, "v1", MOUNT, "data", path)


def write_answers(root):
    pool = value_pool()
    os.makedirs(os.path.dirname(answer_file(root, "bench/x")), exist_ok=True)
    answers = [("bench/s%d" % i, answer_body(i, secret_data(i, pool)))
               for i in range(1, PATH_COUNT + 1)]
    answers.append(("bench/big", answer_body(0, big_data(BIG_KEYS, pool))))
    answers.append(("bench/big-half", answer_body(0, big_data(BIG_KEYS // 2, pool))))
    answers.append(("bench/short", answer_body(0, short_data(SHORT_KEYS))))
    answers.append(("bench/short-half", answer_body(0, short_data(SHORT_KEYS // 2))))
    for path, body in answers:
        with open(answer_file(root, path), "wb") as out:
            out.write(body)
    sizes = [len(body) for _, body in answers[:PATH_COUNT]]
    print("bench: wrote %d answers of %d-%d bytes (bench/s1..s%d) and bench/big (%d keys, "
          "%d bytes) to %s" % (PATH_COUNT, min(sizes), max(sizes), PATH_COUNT, BIG_KEYS,
                               len(answers[PATH_COUNT][1]), root), file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Output checks
# ---------------------------------------------------------------------------------------------

class WrongOutput(Exception):
    pass


class Answers:
    """The answers as served, read back from the files nginx serves."""

    def __init__(self, root):
        self.root = root
        self._bodies = {}

    def body(self, path):
        if path not in self._bodies:
            with open(answer_file(self.root, path), "rb") as answer:
                self._bodies[path] = answer.read()
        return self._bodies[path]

    def data(self, path):
        return json.loads(self.body(path))["data"]["data"]

    def merged(self, paths):
        names = {}
        for path in paths:
            for key, value in self.data(path).items():
                names[key.upper()] = value
        return names


EXPORT_LINE = re.compile(r"export ([A-Za-z_][A-Za-z0-9_]*)='((?:[^']|'\\'')*)'\n")


def parse_export(text):
    names, position = [], 0
    while position < len(text):
        match = EXPORT_LINE.match(text, position)
        if not match:
            raise WrongOutput("not an export line at byte %d: %r" % (position,
                                                                    text[position:position + 80]))
        names.append((match.group(1), match.group(2).replace("'\\''", "'")))
        position = match.end()
    return names


def check_output(kind, output, paths, answers):
    """Raises WrongOutput unless output is what a contender of this kind must print."""
    if kind == "envhatch":
        pairs = parse_export(output.decode())
        got = dict(pairs)
        if [name for name, _ in pairs] != sorted(got):
            raise WrongOutput("export lines are not sorted by name, or repeat one")
        expected = answers.merged(paths)
        if got != expected:
            missing = sorted(set(expected) - set(got))[:3]
            extra = sorted(set(got) - set(expected))[:3]
            wrong = sorted(k for k in set(got) & set(expected) if got[k] != expected[k])[:3]
            raise WrongOutput("%d names instead of %d; missing %s, extra %s, wrong values %s"
                              % (len(got), len(expected), missing, extra, wrong))
    elif kind in ("curl", "curl-loop", "floor"):
        expected = b"".join(answers.body(path) + b"\n" for path in paths)
        if output != expected:
            raise WrongOutput("%d bytes instead of the %d bytes of the %d answers"
                              % (len(output), len(expected), len(paths)))
    elif kind == "hvac":
        got = [json.loads(line) for line in output.decode().splitlines()]
        if got != [answers.data(path) for path in paths]:
            raise WrongOutput("%d secrets read, not the %d answers" % (len(got), len(paths)))
    else:
        raise ValueError(kind)


# ---------------------------------------------------------------------------------------------
# Contenders
# ---------------------------------------------------------------------------------------------

class Contender:
    def __init__(self, name, kind, floor, argv):
        self.name = name
        self.kind = kind
        self.floor = floor  # the name of the floor it is measured against
        self.argv = argv  # function (base URL, paths) -> argument list


def make_contenders(envhatches, floors, curl_options):
    """envhatches: (name, floor name, binary); floors: (name, binary)."""
    def urls(base, paths):
        return ["%s/v1/%s/data/%s" % (base, MOUNT, path) for path in paths]

    # The other clients run on Debian's libraries: their floor is the one linked that way.
    others_floor = "floor" if "floor" in dict(floors) else floors[0][0]
    contenders = [
        Contender(name, "envhatch", floor, lambda base, paths, binary=binary:
                  [binary, "export", "-p", ",".join(paths)])
        for name, floor, binary in envhatches
    ]
    contenders += [
        Contender("curl", "curl", others_floor, lambda base, paths:
                  ["curl", *curl_options, "-w", r"\n", *urls(base, paths)]),
        Contender("curl-loop", "curl-loop", others_floor, lambda base, paths:
                  ["/bin/sh", os.path.join(BENCH_DIR, "curl_loop.sh"), *urls(base, paths)]),
        Contender("hvac", "hvac", others_floor, lambda base, paths:
                  ["/usr/bin/python3", os.path.join(BENCH_DIR, "hvac_read.py"), base, MOUNT,
                   *paths]),
    ]
    contenders += [
        Contender(name, "floor", name, lambda base, paths, binary=binary:
                  [binary, *urls(base, paths)])
        for name, binary in floors
    ]
    return contenders


# ---------------------------------------------------------------------------------------------
# Measuring
# ---------------------------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.answers = Answers(args.answers)
        self.work = args.work
        self.loopback = "https://127.0.0.1:%d" % args.port
        self.delayed = "https://127.0.0.1:%d" % args.relay_port
        paired = [tuple(item.split("=", 2)) for item in args.envhatch]
        self.envhatches = [(name, binary) for name, _, binary in paired]
        self.floors = [tuple(item.split("=", 1)) for item in args.floor]
        unknown = {floor for _, floor, _ in paired} - {name for name, _ in self.floors}
        if unknown:
            raise SystemExit("bench: no --floor for %s" % ", ".join(sorted(unknown)))
        curl_options = ["-sS", "--fail", "--cacert", args.ca, "-H", "X-Vault-Token: " + args.token,
                        "-H", "X-Vault-Request: true"]
        self.contenders = make_contenders(paired, self.floors, curl_options)
        self.floor_of = {c.name: c.floor for c in self.contenders}
        self.hyperfine_log = os.path.join(self.work, "hyperfine.log")

    def environment(self, base):
        """Built from nothing, so that no proxy or Vault variable of the caller counts."""
        return {
            "PATH": "/usr/bin:/bin",
            "HOME": self.work,
            "LANG": "C.UTF-8",
            "VAULT_ADDR": base,
            "VAULT_CACERT": self.args.ca,
            "VAULT_TOKEN": self.args.token,
        }

    def progress(self, text):
        print("bench: " + text, file=sys.stderr, flush=True)

    # -- one checked run of a contender: output, peak memory, access log --------------------

    def settled_log_size(self):
        """The access log's size once no line has come for 50 ms (2 s at most): nginx writes
        a line just after the answer, so the last run's lines may still be on their way."""
        deadline = time.monotonic() + 2
        size = os.path.getsize(self.args.access_log)
        while time.monotonic() < deadline:
            time.sleep(0.05)
            now = os.path.getsize(self.args.access_log)
            if now == size:
                break
            size = now
        return size

    def log_lines_since(self, offset, expected):
        """The access log's lines after offset, once there are at least `expected` of them
        (or 3 s have passed) and no more come."""
        deadline = time.monotonic() + 3
        while True:
            size = self.settled_log_size()
            with open(self.args.access_log, "rb") as log:
                log.seek(offset)
                data = log.read(size - offset)
            lines = data.decode().splitlines()
            if len(lines) >= expected or time.monotonic() > deadline:
                return lines

    def checked_run(self, contender, base, paths):
        offset = self.settled_log_size()
        output_file = os.path.join(self.work, "output")
        time_file = os.path.join(self.work, "time")
        argv = ["/usr/bin/time", "-f", "%M", "-o", time_file] + contender.argv(base, paths)
        with open(output_file, "wb") as out:
            result = subprocess.run(argv, stdout=out, stderr=subprocess.PIPE, cwd=self.work,
                                    env=self.environment(base), timeout=300)
        if result.returncode != 0:
            raise WrongOutput("exit status %d: %s" % (result.returncode,
                                                      result.stderr.decode()[-2000:]))
        with open(output_file, "rb") as out:
            check_output(contender.kind, out.read(), paths, self.answers)
        with open(time_file, encoding="ascii") as measured:
            peak = int(measured.read().split()[-1])
        requests = [line.split(" ") for line in self.log_lines_since(offset, len(paths))]
        return {
            "peak": peak,
            "requests": len(requests),
            "connections": len({fields[0] for fields in requests}),
            "protocols": sorted({fields[3] for fields in requests}),
            "statuses": sorted({fields[2] for fields in requests}),
        }

    def check_all(self, base, counts, contenders):
        """One checked run of every contender for every N; fails loudly on a wrong output."""
        checked = {}
        for n in counts:
            paths = ["bench/s%d" % i for i in range(1, n + 1)]
            for contender in contenders:
                try:
                    checked[(n, contender.name)] = self.checked_run(contender, base, paths)
                except WrongOutput as wrong:
                    raise SystemExit("bench: %s gave a wrong answer for N = %d: %s"
                                     % (contender.name, n, wrong))
                if checked[(n, contender.name)]["statuses"] != ["200"]:
                    raise SystemExit("bench: %s got statuses %s for N = %d" % (
                        contender.name, checked[(n, contender.name)]["statuses"], n))
        return checked

    # -- timing ----------------------------------------------------------------------------

    def hyperfine(self, commands, base, runs, warmup):
        """commands: (name, argv) in the order to run; gives name -> seconds of each run."""
        export = os.path.join(self.work, "hyperfine.json")
        argv = ["hyperfine", "-N", "--style", "basic", "--runs", str(runs), "--warmup",
                str(warmup), "--output", "pipe", "--export-json", export]
        for name, command in commands:
            argv += ["-n", name, shlex.join(command)]
        with open(self.hyperfine_log, "ab") as log:
            result = subprocess.run(argv, stdout=log, stderr=subprocess.STDOUT, cwd=self.work,
                                    env=self.environment(base), timeout=600)
        if result.returncode != 0:
            with open(self.hyperfine_log, encoding="utf-8", errors="replace") as log:
                tail = log.read()[-3000:]
            raise SystemExit("bench: hyperfine failed:\n" + tail)
        with open(export, encoding="utf-8") as data:
            results = json.load(data)["results"]
        return {item["command"]: item["times"] for item in results}

    def rounds(self, label, base, groups, rounds, runs, warmup, once=()):
        """groups: key -> list of (name, argv). Each round runs every group once, its
        commands in an order rotated by the round; the commands named in `once` (pairs of
        key and name) run once a round without warm-up, in a hyperfine run of their own that
        goes first in one round and last in the next. Gives key -> name -> [median seconds
        of each round] and key -> name -> seconds of the slowest run."""
        times = {key: {name: [] for name, _ in commands} for key, commands in groups.items()}
        slowest = {key: {name: 0.0 for name, _ in commands} for key, commands in groups.items()}
        for number in range(rounds):
            for key, commands in groups.items():
                what = "N = %d" % key if isinstance(key, int) else key
                self.progress("%s round %d/%d, %s" % (label, number + 1, rounds, what))
                regular = [command for command in commands if (key, command[0]) not in once]
                shift = number % len(regular)
                batches = [(regular[shift:] + regular[:shift], runs, warmup)]
                slow = [command for command in commands if (key, command[0]) in once]
                if slow:
                    batches.insert(len(batches) * (number % 2), (slow, 1, 0))
                for batch, batch_runs, batch_warmup in batches:
                    measured = self.hyperfine(batch, base, batch_runs, batch_warmup)
                    for name, seconds in measured.items():
                        times[key][name].append(statistics.median(seconds))
                        slowest[key][name] = max(slowest[key][name], *seconds)
        return times, slowest

    def mode(self, label, base, counts, rounds, runs, warmup, once=()):
        """Times and checks every contender for each N over the given base URL; `once`
        holds the (N, name) pairs timed with one run a round."""
        checked = self.check_all(base, counts, self.contenders)
        groups = {}
        for n in counts:
            paths = ["bench/s%d" % i for i in range(1, n + 1)]
            groups[n] = [(c.name, c.argv(base, paths)) for c in self.contenders]
        times, slowest = self.rounds(label, base, groups, rounds, runs, warmup, once)
        return {"counts": counts, "checked": checked, "times": times, "slowest": slowest,
                "once": sorted(once)}

    def startup(self, rounds, runs, warmup):
        commands = [(name + " --version", [binary, "--version"])
                    for name, binary in self.envhatches]
        commands += [(name + " (no request)", [binary]) for name, binary in self.floors]
        commands += [("/bin/true", ["/bin/true"])]
        peaks = {}
        for name, command in commands:
            time_file = os.path.join(self.work, "time")
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", time_file] + command, check=True,
                           stdout=subprocess.DEVNULL, cwd=self.work,
                           env=self.environment(self.loopback), timeout=60)
            with open(time_file, encoding="ascii") as measured:
                peaks[name] = int(measured.read().split()[-1])
        times, slowest = self.rounds("start-up", self.loopback, {"start-up": commands}, rounds,
                                     runs, warmup)
        floors = {name + " --version": self.floor_of[name] + " (no request)"
                  for name, _ in self.envhatches}
        floors.update({name + " (no request)": name + " (no request)" for name, _ in self.floors})
        floors["/bin/true"] = self.floor_of["curl"] + " (no request)"
        return {"times": times["start-up"], "slowest": slowest["start-up"], "peaks": peaks,
                "floors": floors}

    def scale(self, runs):
        """Large answers read by a single run each: time and peak memory against bytes."""
        points = [
            ("1 secret, %d keys" % (BIG_KEYS // 2), ["bench/big-half"]),
            ("1 secret, %d keys" % BIG_KEYS, ["bench/big"]),
            ("%d paths of 10 keys" % (PATH_COUNT // 2),
             ["bench/s%d" % i for i in range(1, PATH_COUNT // 2 + 1)]),
            ("%d paths of 10 keys" % PATH_COUNT,
             ["bench/s%d" % i for i in range(1, PATH_COUNT + 1)]),
            ("1 secret, %d short keys" % (SHORT_KEYS // 2), ["bench/short-half"]),
            ("1 secret, %d short keys" % SHORT_KEYS, ["bench/short"]),
        ]
        contenders = [c for c in self.contenders if c.kind in ("envhatch", "floor")]
        # What each program takes for one small answer: the part of the peak that is not
        # growth.
        baseline = {c.name: self.checked_run(c, self.loopback, ["bench/s1"])["peak"]
                    for c in contenders}
        rows = []
        for label, paths in points:
            self.progress("scale, %s" % label)
            size = sum(len(self.answers.body(path)) for path in paths)
            checked = {}
            for contender in contenders:
                try:
                    checked[contender.name] = self.checked_run(contender, self.loopback, paths)
                except WrongOutput as wrong:
                    raise SystemExit("bench: %s gave a wrong answer for %s: %s"
                                     % (contender.name, label, wrong))
            measured = self.hyperfine([(c.name, c.argv(self.loopback, paths))
                                       for c in contenders], self.loopback, runs, 0)
            medians = {name: statistics.median(seconds) for name, seconds in measured.items()}
            rows.append({"label": label, "bytes": size, "checked": checked, "times": medians})
        return {"baseline": baseline, "rows": rows}


# ---------------------------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------------------------

def median_ratio(times, name, reference):
    return statistics.median(a / b for a, b in zip(times[name], times[reference]))


def ms(seconds):
    value = seconds * 1000
    return "%.1f" % value if value >= 100 else "%.2f" % value


def ratio(value):
    return "%.2f×" % value


def verdict(ok):
    return "met" if ok else "**missed**"


FLOOR_LINKING = {
    "floor": "Debian's shared libcurl",
    "floor-static": "fully static, with the release build's libcurl, OpenSSL, nghttp2 and C "
                    "library",
}


def floor_note(contenders):
    floors = [c.name for c in contenders if c.kind == "floor"]
    return ("× floor: against the floor named in the row, the one linked as the contender is "
            "(%s)." % "; ".join("%s: %s" % (name, FLOOR_LINKING.get(name, "as given"))
                                for name in floors))


def mode_table(result, contenders, envhatch_names):
    lines = ["| N | contender | floor | median time (ms) | slowest run (ms) | × floor | × curl |"
             " peak RSS (KiB) | × floor | requests | connections | protocol |",
             "| ---: | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"]
    for n in result["counts"]:
        times = result["times"][n]
        for c in contenders:
            checked = result["checked"][(n, c.name)]
            floor_peak = result["checked"][(n, c.floor)]["peak"]
            mark = " ¹" if (n, c.name) in result["once"] else ""
            lines.append("| %d | %s%s | %s | %s | %s | %s | %s | %d | %s | %d | %d | %s |" % (
                n, c.name, mark, c.floor, ms(statistics.median(times[c.name])),
                ms(result["slowest"][n][c.name]), ratio(median_ratio(times, c.name, c.floor)),
                ratio(median_ratio(times, c.name, "curl")) if c.name in envhatch_names else "",
                checked["peak"], ratio(checked["peak"] / floor_peak), checked["requests"],
                checked["connections"], ", ".join(checked["protocols"])))
    lines += ["", floor_note(contenders)]
    if result["once"]:
        lines += ["¹ one run a round (the others: the median of each round's runs)."]
    return lines


def marginal(times, name, low, high):
    """Median over rounds of (t(high) - t(low)) / (high - low), in seconds."""
    return [(a - b) / (high - low) for a, b in zip(times[high][name], times[low][name])]


def marginal_ratio(times, name, floor):
    own = marginal(times, name, 10, 100)
    return statistics.median(a / b for a, b in zip(own, marginal(times, floor, 10, 100)))


def marginal_table(results, contenders):
    lines = ["| contender | floor | %s |" % " | ".join(
        "%s: µs per secret | × floor" % label for label in results),
        "| --- | --- |%s" % (" ---: | ---: |" * len(results))]
    for c in contenders:
        cells = []
        for result in results.values():
            times = result["times"]
            cells += ["%.1f" % (statistics.median(marginal(times, c.name, 10, 100)) * 1e6),
                      ratio(marginal_ratio(times, c.name, c.floor))]
        lines.append("| %s | %s | %s |" % (c.name, c.floor, " | ".join(cells)))
    return lines


def startup_table(startup):
    times = startup["times"]
    lines = ["| command | floor | median time (ms) | slowest run (ms) | × floor | peak RSS (KiB) |",
             "| --- | --- | ---: | ---: | ---: | ---: |"]
    for name in times:
        floor = startup["floors"][name]
        lines.append("| %s | %s | %s | %s | %s | %d |" % (
            name, floor, ms(statistics.median(times[name])), ms(startup["slowest"][name]),
            ratio(median_ratio(times, name, floor)), startup["peaks"][name]))
    return lines


def doublings(scale):
    """The pairs of scale rows (half, full) whose answers differ only in size."""
    rows = scale["rows"]
    return [(rows[i], rows[i + 1]) for i in range(0, len(rows), 2)]


def scale_tables(scale, contenders):
    """The large answers: time and memory per contender, then what doubling the bytes does."""
    baseline, rows = scale["baseline"], scale["rows"]
    lines = ["| answers | bytes | contender | floor | median time (ms) | × floor | µs per KB |"
             " peak RSS (KiB) | peak ÷ bytes | growth ÷ bytes |",
             "| --- | ---: | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for row in rows:
        for c in contenders:
            seconds = row["times"][c.name]
            peak = row["checked"][c.name]["peak"]
            growth = peak - baseline[c.name]
            lines.append("| %s | %d | %s | %s | %s | %s | %.1f | %d | %.2f | %.2f |" % (
                row["label"], row["bytes"], c.name, c.floor, ms(seconds),
                ratio(seconds / row["times"][c.floor]), seconds * 1e6 / (row["bytes"] / 1000),
                peak, peak * 1024 / row["bytes"], growth * 1024 / row["bytes"]))
    lines += ["", "Growth is the peak less the same program's peak for one small answer (%s)."
              % ", ".join("%s %d KiB" % (c.name, baseline[c.name]) for c in contenders),
              "Doubling the answer bytes, from the half-size point to the full one:", "",
              "| answers | contender | bytes × | time × | growth × |",
              "| --- | --- | ---: | ---: | ---: |"]
    for half, full in doublings(scale):
        for c in contenders:
            grow = [r["checked"][c.name]["peak"] - baseline[c.name] for r in (half, full)]
            lines.append("| %s | %s | %.2f | %.2f | %s |" % (
                full["label"], c.name, full["bytes"] / half["bytes"],
                full["times"][c.name] / half["times"][c.name],
                # Growth under 1 MiB is lost among the pages a run happens to touch.
                "%.2f" % (grow[1] / grow[0]) if grow[0] >= 1024 else "n/a"))
    return lines


def target(what, value, limit):
    return (what + " ≤ %.2f×" % limit, ratio(value), value <= limit)


def loopback_targets(loopback, name, floor):
    times = loopback["times"]
    pair = "%s ÷ %s, loopback" % (name, floor)
    targets = [target("%s, N = %d: time" % (pair, n), median_ratio(times[n], name, floor), 1.0)
               for n in loopback["counts"]]
    if 10 in times and 100 in times:
        targets.append(target("%s: each further secret's time" % pair,
                              marginal_ratio(times, name, floor), 1.0))
    for n in loopback["counts"]:
        value = (loopback["checked"][(n, name)]["peak"]
                 / loopback["checked"][(n, floor)]["peak"])
        targets.append(target("%s, N = %d: peak memory" % (pair, n), value, 1.2))
    targets += [target("%s ÷ curl, loopback, N = %d: time" % (name, n),
                       median_ratio(times[n], name, "curl"), 1.0) for n in loopback["counts"]]
    return targets


def delayed_targets(delayed, name, floor):
    times = delayed["times"]
    targets = [target("%s ÷ %s, 10 ms delay, N = %d: time" % (name, floor, n),
                      median_ratio(times[n], name, floor), limit)
               for n, limit in ((10, 0.26), (100, 0.032)) if n in times]
    targets += [target("%s ÷ curl, 10 ms delay, N = %d: time" % (name, n),
                       median_ratio(times[n], name, "curl"), 1.0) for n in delayed["counts"]]
    return targets


def scale_targets(scale, name):
    """Peak memory over the process's own base at most twice the answer bytes; time linear in
    the bytes: doubling them at most doubles it (the start-up is shared, so less is linear)."""
    targets = [target("%s, %s: peak memory growth ÷ answer bytes" % (name, row["label"]),
                      (row["checked"][name]["peak"] - scale["baseline"][name]) * 1024
                      / row["bytes"], 2.0) for row in scale["rows"]]
    for half, full in doublings(scale):
        targets.append(target("%s, %s against half as many: time × ÷ bytes ×"
                              % (name, full["label"]),
                              (full["times"][name] / half["times"][name])
                              / (full["bytes"] / half["bytes"]), 1.0))
    return targets


def targets_of(bench, loopback, delayed, scale):
    """(what, measured, met) for each target of each envhatch, in the order of the report."""
    targets = []
    for name, _ in bench.envhatches:
        floor = bench.floor_of[name]
        if loopback:
            targets += loopback_targets(loopback, name, floor)
        if delayed:
            targets += delayed_targets(delayed, name, floor)
        if scale:
            targets += scale_targets(scale, name)
    return targets


def report(bench, settings, loopback, delayed, startup, scale):
    """The Markdown sections of the measured modes, then the targets; and the targets."""
    names = [name for name, _ in bench.envhatches]
    lines = []
    if loopback:
        lines += ["### Loopback: nginx on 127.0.0.1, TLS 1.3, HTTP/2", ""]
        lines += mode_table(loopback, bench.contenders, names)
        lines += [""]
    if startup:
        lines += ["### Start-up", ""] + startup_table(startup) + [""]
    marginal_modes = {label: result for label, result in
                      (("loopback", loopback), ("10 ms delay", delayed))
                      if result and 10 in result["counts"] and 100 in result["counts"]}
    if marginal_modes:
        lines += ["### Each further secret: (t(100) − t(10)) / 90", ""]
        lines += marginal_table(marginal_modes, bench.contenders)
        lines += [""]
    if delayed:
        lines += ["### 10 ms delay each way (delay relay in front of nginx)", ""]
        lines += mode_table(delayed, bench.contenders, names)
        lines += [""]
    if scale:
        scaled = [c for c in bench.contenders if c.kind in ("envhatch", "floor")]
        lines += ["### Scale: one run reads large answers", ""] + scale_tables(scale, scaled)
        lines += [""]

    targets = targets_of(bench, loopback, delayed, scale)
    lines += ["### Targets", "", "| target | measured | |", "| --- | ---: | --- |"]
    lines += ["| %s | %s | %s |" % (what, value, verdict(ok)) for what, value, ok in targets]
    lines += ["", "Every contender's output was checked against the answers in this run."]
    return lines, targets


def tool_version(argv, pattern=r".*"):
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except OSError:
        return "?"
    text = (result.stdout + result.stderr).strip().splitlines()
    for line in text:
        if re.search(pattern, line):
            return line.strip()
    return "?"


def machine_lines(bench, settings):
    cpu = "?"
    with open("/proc/cpuinfo", encoding="utf-8") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    uname = platform.uname()
    # The binary by its name only: its path is the machine's, not the result's.
    versions = ["%s: %s (%s, against %s)" % (name, tool_version([binary, "--version"]),
                                             os.path.basename(binary), bench.floor_of[name])
                for name, binary in bench.envhatches]
    versions += ["%s: %s" % (name, tool_version([binary, "--version"]))
                 for name, binary in bench.floors]
    versions += [
        tool_version(["curl", "--version"], r"^curl "),
        tool_version(["nginx", "-v"]),
        tool_version(["hyperfine", "--version"]),
        "python3-hvac " + tool_version(["dpkg-query", "-W", "-f=${Version}", "python3-hvac"]),
    ]
    return [
        "Date: %s" % datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "Machine: %s %s %s, %s, %d cores" % (uname.system, uname.release, uname.machine, cpu,
                                             os.cpu_count()),
        "Versions: " + "; ".join(versions),
        "Settings: %s" % settings,
    ]


# ---------------------------------------------------------------------------------------------
# Main
# ---------------------------------------------------------------------------------------------

def measure(args):
    bench = Bench(args)
    counts = [1, 10, 100]
    modes = set(args.modes.split(","))
    settings = ("%d rounds of %d runs (+%d warm-up) on loopback, %d rounds of %d runs with the "
                "delay%s" % (args.rounds, args.runs, args.warmup, args.delay_rounds,
                             args.delay_runs, "; quick" if args.quick else ""))
    loopback = delayed = startup = scale = None
    started = time.monotonic()
    # The shell loop and hvac take from a second to many seconds a run at N = 100, far from
    # the floor: they are timed once a round, beside the others.
    once = {(n, name) for n in counts for name in ("curl-loop", "hvac")}
    if "loopback" in modes:
        loopback = bench.mode("loopback", bench.loopback, counts, args.rounds, args.runs,
                              args.warmup, once)
        startup = bench.startup(args.rounds, args.runs, args.warmup)
        bench.progress("loopback and start-up done after %.0f s" % (time.monotonic() - started))
    if "delay" in modes:
        delayed = bench.mode("10 ms delay", bench.delayed, counts, args.delay_rounds,
                             args.delay_runs, 0, once)
        bench.progress("10 ms delay done after %.0f s" % (time.monotonic() - started))
    if "scale" in modes:
        scale = bench.scale(args.scale_runs)
    lines, targets = report(bench, settings, loopback, delayed, startup, scale)
    header = machine_lines(bench, settings)
    directory = os.path.dirname(args.results)
    os.makedirs(directory, exist_ok=True)
    drawn = [os.path.basename(path) for path in
             charts.write(directory, header, bench.contenders, loopback, delayed, startup)]
    pictures = ["![%s](%s)" % (os.path.splitext(name)[0], name) for name in drawn]
    text = "\n".join(["## envhatch benchmark", ""] + [line + "  " for line in header] + [""]
                     + (pictures + [""] if pictures else []) + lines) + "\n"
    print(text)
    with open(args.results, "w", encoding="utf-8") as out:
        out.write(text)
    bench.progress("took %.0f s; results in %s%s" % (
        time.monotonic() - started, args.results,
        " and " + ", ".join(drawn) if drawn else ""))
    missed = [what for what, _, ok in targets if not ok]
    if missed:
        bench.progress("%d of %d targets missed" % (len(missed), len(targets)))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    answers = commands.add_parser("answers", help="write the answers nginx serves")
    answers.add_argument("dir")
    run = commands.add_parser("measure", help="time, check and report")
    run.add_argument("--answers", required=True, help="directory the answers are in")
    run.add_argument("--work", required=True, help="scratch directory")
    run.add_argument("--port", type=int, required=True, help="nginx's port")
    run.add_argument("--relay-port", type=int, required=True, help="the delay relay's port")
    run.add_argument("--ca", required=True, help="CA certificate of nginx's certificate")
    run.add_argument("--token", required=True, help="the token nginx expects")
    run.add_argument("--access-log", required=True)
    run.add_argument("--floor", action="append", required=True, metavar="NAME=PATH",
                     help="a floor program")
    run.add_argument("--envhatch", action="append", required=True, metavar="NAME=FLOOR=PATH",
                     help="an envhatch program and the name of the floor linked its way")
    run.add_argument("--rounds", type=int, default=5)
    run.add_argument("--runs", type=int, default=5)
    run.add_argument("--warmup", type=int, default=1)
    run.add_argument("--delay-rounds", type=int, default=3)
    run.add_argument("--delay-runs", type=int, default=2)
    run.add_argument("--scale-runs", type=int, default=3)
    run.add_argument("--modes", default="loopback,delay,scale")
    run.add_argument("--quick", action="store_true")
    run.add_argument("--results", required=True,
                     help="Markdown file for the tables; the charts go beside it")
    args = parser.parse_args()
    if args.command == "answers":
        write_answers(args.dir)
        return 0
    return measure(args)


if __name__ == "__main__":
    sys.exit(main())

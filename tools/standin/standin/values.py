"""Values the way Vault, a Go program, writes and reads them: JSON as Go's encoder writes it,
RFC 3339 times, Go durations, cleaned URL paths, and random tokens and accessors."""

import datetime
import decimal
import json
import re
import secrets
import string
import time

BASE62 = string.ascii_letters + string.digits


# ---------------------------------------------------------------------------------------------
# JSON the way Go's encoding/json writes it
# ---------------------------------------------------------------------------------------------

class Struct(dict):
    """A JSON object written in insertion order (a Go struct). Plain dicts are Go maps and are
    written with their keys in ascending byte order."""


def go_float(value):
    """Formats a float64 like Go's encoding/json: shortest digits, plain notation from 1e-6 up
    to below 1e21, exponent notation outside (1e+21, 1e-7)."""
    if value != value or value in (float("inf"), float("-inf")):
        raise ValueError("unsupported float value")
    if value == 0:
        return "-0" if str(value).startswith("-") else "0"
    number = decimal.Decimal(repr(value)).normalize()
    magnitude = abs(value)
    if 1e-6 <= magnitude < 1e21:
        return format(number, "f")
    sign, digits, exponent = number.as_tuple()
    text = "".join(str(d) for d in digits)
    mantissa = text[0] + ("." + text[1:] if len(text) > 1 else "")
    power = exponent + len(text) - 1
    return ("-" if sign else "") + mantissa + "e" + ("+" if power >= 0 else "-") + str(abs(power))


def _go_string(text):
    out = json.dumps(text, ensure_ascii=False)
    return (out.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            .replace("\u2028", "\\u2028").replace("\u2029", "\\u2029"))


def go_json(value):
    """Compact JSON text of value, as Go's encoder writes it (HTML characters escaped)."""
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return go_float(value)
    if isinstance(value, str):
        return _go_string(value)
    if isinstance(value, Struct):
        items = list(value.items())
    elif isinstance(value, dict):
        items = sorted(value.items(), key=lambda kv: kv[0].encode("utf-8", "surrogatepass"))
    elif isinstance(value, (list, tuple)):
        return "[" + ",".join(go_json(v) for v in value) + "]"
    else:
        raise TypeError("cannot encode %r" % type(value))
    return "{" + ",".join(_go_string(k) + ":" + go_json(v) for k, v in items) + "}"


def load_vault_json(text):
    """Parses JSON the way Vault's KV engine reads stored data back: every number becomes a
    float64."""
    return json.loads(text, parse_int=float, parse_float=float)


def to_float64(value):
    """Turns every number of an already parsed value into a float (Go's interface{} decoding)."""
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, dict):
        return {k: to_float64(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_float64(v) for v in value]
    return value


# ---------------------------------------------------------------------------------------------
# Small helpers
# ---------------------------------------------------------------------------------------------

def rfc3339_nano(ns=None, local=False):
    """RFC 3339 time with up to nine fraction digits, trailing zeros dropped (Go's RFC3339Nano)."""
    if ns is None:
        ns = time.time_ns()
    seconds, fraction = divmod(ns, 1_000_000_000)
    if local:
        moment = datetime.datetime.fromtimestamp(seconds).astimezone()
    else:
        moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    if fraction:
        text += "." + ("%09d" % fraction).rstrip("0")
    offset = moment.utcoffset()
    if not offset:
        return text + "Z"
    minutes = int(offset.total_seconds()) // 60
    sign = "+" if minutes >= 0 else "-"
    minutes = abs(minutes)
    return text + "%s%02d:%02d" % (sign, minutes // 60, minutes % 60)


_DURATION_UNITS = {"ns": 1e-9, "us": 1e-6, "\u00b5s": 1e-6, "\u03bcs": 1e-6, "ms": 1e-3,
                   "s": 1.0, "m": 60.0, "h": 3600.0}
_DURATION_PART = re.compile(r"([0-9]*(?:\.[0-9]*)?)(ns|us|\u00b5s|\u03bcs|ms|s|m|h)")


def parse_go_duration(text):
    """Seconds of a Go duration text (1m30s, 1.5h, -2s); raises ValueError with Go's message."""
    error = ValueError('time: invalid duration "%s"' % text)
    rest = text
    sign = 1.0
    if rest[:1] in "+-" and rest:
        sign = -1.0 if rest[0] == "-" else 1.0
        rest = rest[1:]
    if rest == "0":
        return 0.0
    if not rest:
        raise error
    total = 0.0
    while rest:
        match = _DURATION_PART.match(rest)
        if not match or match.group(1) in ("", "."):
            raise error
        total += float(match.group(1)) * _DURATION_UNITS[match.group(2)]
        rest = rest[match.end():]
    return sign * total


def parse_wrap_ttl(text):
    """Seconds of an X-Vault-Wrap-TTL value (integer seconds or a Go duration)."""
    text = text.strip()
    if text == "":
        return 0
    if text.endswith(("s", "m", "h")):
        seconds = parse_go_duration(text)
    elif text.endswith("d") and re.fullmatch(r"[+-]?[0-9]+d", text):
        seconds = int(text[:-1]) * 86400
    else:
        if not re.fullmatch(r"[+-]?[0-9]+", text):
            raise ValueError('strconv.ParseInt: parsing "%s": invalid syntax' % text)
        seconds = int(text)
    if seconds < 0:
        raise ValueError("requested wrap ttl cannot be negative")
    return int(seconds)


def clean_path(path):
    """Cleans a URL path like Go's path.Clean (runs of "/", "." and ".." segments)."""
    if not path:
        return "/"
    parts = []
    for segment in path.split("/"):
        if segment in ("", "."):
            continue
        if segment == "..":
            if parts:
                parts.pop()
            continue
        parts.append(segment)
    return "/" + "/".join(parts)


def random_token(prefix="hvs."):
    return prefix + "".join(secrets.choice(BASE62) for _ in range(24))


def random_accessor():
    return "".join(secrets.choice(BASE62) for _ in range(24))

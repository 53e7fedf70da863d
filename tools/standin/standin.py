#!/usr/bin/env python3
"""standin: a small stand-in for a HashiCorp Vault server, for tests and demos.

It answers the calls envhatch makes (KV version 2 reads, AppRole and JWT logins, a token's
revocation of itself) the way a real Vault does: same status codes, same JSON envelopes in the
same member order, same error texts, same headers. It keeps everything in memory and is
configured by a seed file.

    python3 standin.py --seed FILE [--listen 127.0.0.1:0 | --unix PATH]
                       [--tls-cert CERT --tls-key KEY [--tls-client-ca CA]]
                       [--ready-file FILE] [--verbose]

Once listening it prints its address (http://127.0.0.1:PORT, https://... or unix:///path) on
stdout and writes it into the ready file. It stops on SIGTERM or SIGINT.

The behaviour lives in standin/vault.py: Vault(seed).handle(Request(method, path, headers,
body)) gives an Answer (status, headers, body), with no socket involved; standin/server.py
only carries HTTP, and standin/values.py writes values the way Vault does.

Control endpoints on the same listener (never under /v1/, never logged):
    POST /_standin/script       {"method": "GET"|"PUT"|"*", "path": "/v1/...", "answers": [...]}
                                each answer: {"status": 503, "headers": {...} (a header
                                with value "" is not sent), "body": "text",
                                "delay": seconds (optional), "drop": true (close the connection
                                without answering), "body_parts": [["text", count], ...] (the
                                body is each text repeated count times, in order, in place of
                                "body": for answers too big to send here), "body_base64":
                                "..." (the body as raw bytes, e.g. compressed), "cut": bytes
                                (send the headers and only this much of the body, then close;
                                with "stall": seconds, wait that long before closing)}
    POST /_standin/forget-scripts   {"prefix": "/v1/..."}: scripted answers not yet given
                                for paths that start with prefix are dropped
    GET  /_standin/log          every request so far (method, raw path, lower-cased headers,
                                body text, connection id: connections are numbered from 1
                                in the order of their first non-control request)
    POST /_standin/reset-log    empties the log, and starts counting the most requests under
                                way at once anew
    GET  /_standin/under-way    {"now": n, "most": m}: requests under /v1/ being answered now
                                (a delayed answer counts until it is sent), and the most at
                                once since the start or the last reset-log
    POST /_standin/secret       {"mount", "path", "data"} adds a version; "delete": true
                                soft-deletes the latest version; "destroy": true destroys it
    POST /_standin/token        {"token": "..."} makes a token valid; "revoke": true removes it
    POST /_standin/mode         {"sealed": true|false} answers 503 "Vault is sealed" to every
                                /v1/ request; {"standby": "https://active:8200"} answers 307
                                to that address + the same path; "" ends standby

Seed file (JSON):
    {"tokens": ["dev-token"],
     "kv": {"kv": {"app/a": {"KEY": "value"}}},        KV version 2 mounts: path -> data
     "kv1": {"old": {"data/app": {"KEY": "value"}}},   KV version 1 mounts: key -> data
     "approle": [{"role_id": "r1", "secret_id": "s1", "token": "approle-token-1",
                  "role_name": "app", "policies": ["app"], "ttl": 3600}],
     "jwt": [{"role": "team_app", "jwt": "h.p.s", "token": "jwt-token-1"}],
     "jwt_default_role": "team_app",
     "sealed": false, "standby": ""}

Token values are never written to stdout or stderr.
"""

import os
import sys

# The modules beside this file, also when Python leaves the script's directory off the path
# (python3 -P, PYTHONSAFEPATH).
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())

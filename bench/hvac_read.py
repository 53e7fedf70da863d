#!/usr/bin/python3
"""The benchmark's hvac contender: reads KV version 2 secrets with one hvac client, one after
another, and prints each secret's data as a line of JSON.

    VAULT_CACERT=ca.pem VAULT_TOKEN=... hvac_read.py https://127.0.0.1:PORT MOUNT PATH...
"""

import json
import os
import sys

import hvac


def main():
    url, mount, *paths = sys.argv[1:]
    client = hvac.Client(url=url, token=os.environ["VAULT_TOKEN"],
                         verify=os.environ["VAULT_CACERT"])
    for path in paths:
        answer = client.secrets.kv.v2.read_secret_version(path=path, mount_point=mount)
        print(json.dumps(answer["data"]["data"], ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks of the fully static release programs, beyond the test suite:

  - under strace, the amd64 program opens no shared object and no OpenSSL configuration file
    while it reads a secret over HTTPS (with VAULT_CACERT, and OPENSSL_CONF set);
  - in an empty root (chroot) holding only the program, /etc/hosts, /etc/resolv.conf and a CA
    bundle at /etc/ssl/certs/ca-certificates.crt, a secret is read over HTTPS from the
    stand-in by a name from /etc/hosts, with the bundle and with VAULT_CACERT (the arm64
    program through a copy of qemu-aarch64-static);
  - in each Debian root given (debootstrap, with libnss-myhostname in /etc/nsswitch.conf) the
    same read, and a name that neither /etc/hosts nor DNS knows ends with status 1 and an
    error, not a crash;
  - each OCI image given, unpacked with umoci: its configuration (entry point /envhatch, a
    user other than root), its root (the program alone: no CA bundle), and the unpacked root
    run with chroot as that user, reading a secret over HTTPS with VAULT_CACERT.

    packaging/check_static.py --amd64 BIN [--arm64 BIN] [--root DIR]...
        [--oci ARCH=ARCHIVE]...

The chroot checks need root; without it they are skipped, said so on standard error.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import fixtures  # noqa: E402
import pki  # noqa: E402

NAME = "vault.test"  # the server certificate's name (pki.Certificates.named)
SECRET = {"DB_PASSWORD": "static-check-value"}
TIMEOUT = 60
failures = []


def log(text):
    print("check-static: " + text, file=sys.stderr, flush=True)


def check(condition, what, detail=""):
    if condition:
        log("ok: " + what)
    else:
        failures.append(what)
        log("FAILED: %s%s" % (what, ("\n" + detail) if detail else ""))


def text(data):
    return data.decode("utf-8", "replace").strip()


def client_env(vault, **extra):
    env = {"PATH": "/usr/bin:/bin", "HOME": "/", "VAULT_MAX_RETRIES": "0",
           "VAULT_ADDR": "https://%s:%s" % (NAME, vault.addr.rsplit(":", 1)[1]),
           "VAULT_TOKEN": fixtures.TOKEN}
    env.update(extra)
    return env


def expect_secret(result, what):
    check(result.returncode == 0 and b"static-check-value" in result.stdout, what,
          "status %d: %s" % (result.returncode, text(result.stderr)))


def run(command, env):
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT, check=False)


def check_strace(binary, vault, ca_file, tmp):
    """No shared object, no ld.so.cache and no openssl.cnf opened during an HTTPS read."""
    if not shutil.which("strace"):
        check(False, "strace is installed")
        return
    trace = os.path.join(tmp, "trace")
    conf = os.path.join(tmp, "named-by-openssl-conf.cnf")
    with open(conf, "w", encoding="ascii") as out:
        out.write("openssl_conf = broken\n")
    # By address: the host's own name lookup is not under test here.
    env = client_env(vault, VAULT_CACERT=ca_file, OPENSSL_CONF=conf, VAULT_TLS_SERVER_NAME=NAME,
                     VAULT_ADDR=vault.addr)
    result = run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace,
                  binary, "export", "-p", "app"], env)
    expect_secret(result, "the amd64 program reads a secret under strace")
    with open(trace, encoding="utf-8", errors="replace") as f:
        opened = re.findall(r'open(?:at2?)?\((?:[A-Z_]+, )?"([^"]*)"', f.read())
    loaded = [path for path in opened
              if re.search(r"\.so(\.|$)|ld\.so\.cache|openssl\.cnf", path) or path == conf]
    check(not loaded, "it opens no shared object and no OpenSSL configuration file",
          "opened: %s" % ", ".join(loaded))


def populate(root, ca_file):
    os.makedirs(os.path.join(root, "etc", "ssl", "certs"), exist_ok=True)
    with open(os.path.join(root, "etc", "hosts"), "w", encoding="ascii") as out:
        out.write("127.0.0.1\tlocalhost\n127.0.0.1\t%s\n" % NAME)
    # No DNS server listens there: a name missing from /etc/hosts fails at once.
    with open(os.path.join(root, "etc", "resolv.conf"), "w", encoding="ascii") as out:
        out.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    shutil.copy(ca_file, os.path.join(root, "etc", "ssl", "certs", "ca-certificates.crt"))
    shutil.copy(ca_file, os.path.join(root, "ca.pem"))


def in_root(root, binary, qemu=None):
    """The command that runs the program in root, and the copy's path there."""
    shutil.copy(binary, os.path.join(root, "envhatch"))
    command = [shutil.which("chroot") or "/usr/sbin/chroot", root]
    if qemu:
        shutil.copy(qemu, os.path.join(root, "qemu-aarch64-static"))
        command.append("/qemu-aarch64-static")
    return command + ["/envhatch"]


def check_reads(command, vault, where):
    expect_secret(run([*command, "export", "-p", "app"], client_env(vault)),
                  "%s: read over HTTPS by a name from /etc/hosts with the CA bundle" % where)
    expect_secret(run([*command, "export", "-p", "app"],
                      client_env(vault, VAULT_CACERT="/ca.pem")),
                  "%s: the same read with VAULT_CACERT" % where)


def check_unknown_name(command, vault, where):
    result = run([*command, "export", "-p", "app"],
                 client_env(vault, VAULT_ADDR="https://unknown-name.invalid:8200"))
    check(result.returncode == 1 and result.stderr.strip() and
          fixtures.TOKEN.encode() not in result.stderr,
          "%s: an unknown name ends with status 1 and an error" % where,
          "status %d: %s" % (result.returncode, text(result.stderr)))


def check_image(arch, archive, vault, ca_file, tmp):
    """Unpacks the OCI archive with umoci and runs its root as the image's user."""
    layout = os.path.join(tmp, "oci-" + arch)
    bundle = os.path.join(tmp, "bundle-" + arch)
    os.makedirs(layout)
    subprocess.run(["tar", "-xf", archive, "-C", layout], check=True)
    with open(os.path.join(layout, "index.json"), encoding="utf-8") as index:
        tags = [manifest["annotations"]["org.opencontainers.image.ref.name"]
                for manifest in json.load(index)["manifests"]]
    unpacked = subprocess.run(["umoci", "unpack", "--image", "%s:%s" % (layout, tags[0]), bundle],
                              capture_output=True, check=False)
    check(unpacked.returncode == 0, "OCI image, %s: unpacked by umoci" % arch,
          text(unpacked.stderr))
    if unpacked.returncode != 0:
        return
    with open(os.path.join(bundle, "config.json"), encoding="utf-8") as config:
        process = json.load(config)["process"]
    user = process["user"]
    check(process["args"] == ["/envhatch"] and user["uid"] != 0 and user["gid"] != 0,
          "OCI image, %s: entry point /envhatch, run as a user other than root" % arch,
          json.dumps(process))
    rootfs = os.path.join(bundle, "rootfs")
    files = sorted(os.path.relpath(os.path.join(where, name), rootfs)
                   for where, dirs, names in os.walk(rootfs) for name in names + dirs)
    check(files == ["envhatch"], "OCI image, %s: the program alone, no CA bundle" % arch,
          " ".join(files))
    # The stand-in is reached by its address; the certificate is handed in as a file.
    populate(rootfs, ca_file)
    command = [shutil.which("chroot") or "/usr/sbin/chroot",
               "--userspec=%d:%d" % (user["uid"], user["gid"]), rootfs]
    if arch == "arm64":
        shutil.copy(shutil.which("qemu-aarch64-static"), rootfs)
        command.append("/qemu-aarch64-static")
    expect_secret(run([*command, "/envhatch", "export", "-p", "app"],
                      client_env(vault, VAULT_CACERT="/ca.pem")),
                  "OCI image, %s: run as its user, a secret read over HTTPS" % arch)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--amd64", required=True)
    parser.add_argument("--arm64")
    parser.add_argument("--root", action="append", default=[])
    parser.add_argument("--oci", action="append", default=[])
    args = parser.parse_args()

    certs = pki.certificates()
    tmp = tempfile.mkdtemp(prefix="envhatch-static-")
    try:
        with fixtures.StandIn(tls=True, tmp=os.path.join(tmp, "vault"),
                              server_cert=(certs.named, certs.named_key)) as vault:
            vault.put_secret("app", SECRET)
            check_strace(args.amd64, vault, certs.ca, tmp)
            if os.geteuid() != 0:
                log("skipped: the chroot checks need root")
            else:
                programs = [("amd64", args.amd64, None)]
                if args.arm64:
                    programs.append(("arm64", args.arm64, shutil.which("qemu-aarch64-static")))
                for arch, binary, qemu in programs:
                    root = os.path.join(tmp, "root-" + arch)
                    os.makedirs(root)
                    populate(root, certs.ca)
                    command = in_root(root, binary, qemu)
                    check_reads(command, vault, "empty root, " + arch)
                    check_unknown_name(command, vault, "empty root, " + arch)
                for root in args.root:
                    where = os.path.basename(root)
                    with open(os.path.join(root, "etc", "nsswitch.conf"), encoding="ascii") as f:
                        hosts = [line for line in f if line.startswith("hosts:")]
                    check(any("myhostname" in line for line in hosts),
                          "%s: /etc/nsswitch.conf names a name-service module" % where,
                          "".join(hosts))
                    populate(root, certs.ca)
                    command = in_root(root, args.amd64)
                    check_reads(command, vault, where)
                    check_unknown_name(command, vault, where)
                for image in args.oci:
                    arch, archive = image.split("=", 1)
                    check_image(arch, archive, vault, certs.ca, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        log("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

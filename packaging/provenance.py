#!/usr/bin/env python3
"""What a release program is made of, written down for its users (scripts/release.sh):

  licenses   the licence texts of everything linked into the programs of a target: the
             libraries built from the pinned Debian sources (their upstream licence file and
             Debian's copyright file), and the C library, the C++ runtime (and MinGW-w64's
             runtime) from the build machine's Debian packages (their copyright files)
  sbom       one SPDX 2.3 JSON document for one program: each component with its exact
             version, licence, checksum and package URL, "contains"-related to the program
  packages   the Debian packages of the build machine whose files reached the programs of a
             build directory (the compilers, binutils, the headers every object was compiled
             with, the static C library and C++ runtime), one "name (= version)" a line
  zip        a zip archive with the same bytes whatever the clock, umask or file order

    packaging/provenance.py licenses --target linux|windows --sources DIR OUT
    packaging/provenance.py sbom --target linux-amd64|linux-arm64|windows-amd64 --sources DIR
        --version V PROGRAM OUT
    packaging/provenance.py packages --target T BUILD_DIR...
    packaging/provenance.py zip OUT NAME=FILE...

--sources is the dependency cache's directory of checked source trees (scripts/deps).
SOURCE_DATE_EPOCH dates the documents and the zip's entries.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
VERSIONS = os.path.join(HERE, "..", "scripts", "deps", "versions")

# The libraries built from the pinned sources: name, source package, SPDX licence, the
# upstream licence file in the source tree, and what the library is.
PINNED = [
    ("OpenSSL", "openssl", "Apache-2.0", "LICENSE.txt", "TLS and cryptography"),
    ("libcurl", "curl", "curl", "COPYING", "HTTP transfers"),
    ("nghttp2", "nghttp2", "MIT", "COPYING", "HTTP/2"),
    ("utf8proc", "utf8proc", "MIT AND Unicode-DFS-2016", "LICENSE.md", "Unicode text rules"),
]

# The compilers of each target: they pick the static C library and C++ runtime linked in.
COMPILERS = {
    "linux-amd64": ("x86_64-linux-gnu-gcc-12", "x86_64-linux-gnu-g++-12"),
    "linux-arm64": ("aarch64-linux-gnu-gcc", "aarch64-linux-gnu-g++"),
    "windows-amd64": ("x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-g++-posix"),
}
# Files the link takes from the build machine, asked of the C++ compiler: the Debian packages
# that own them are the C library, the C++ runtime and, for Windows, MinGW-w64's runtime.
RUNTIME_FILES = {
    "linux": [("C library", "libc.a", "LGPL-2.1-or-later"),
              ("C++ runtime", "libstdc++.a", "GPL-3.0-or-later WITH GCC-exception-3.1"),
              ("GCC support library", "libgcc_eh.a", "GPL-3.0-or-later WITH GCC-exception-3.1")],
    "windows": [("C library, MinGW-w64's runtime", "libmsvcrt.a", "ZPL-2.1 AND MIT"),
                ("MinGW-w64's POSIX threads", "libwinpthread.a", "MIT"),
                ("C++ runtime", "libstdc++.a", "GPL-3.0-or-later WITH GCC-exception-3.1"),
                ("GCC support library", "libgcc_eh.a", "GPL-3.0-or-later WITH GCC-exception-3.1")],
}
# Header-only: compiled into every program from the build machine's package.
HEADER_ONLY = [("RapidJSON", "rapidjson-dev", "MIT", "JSON reading")]


def fail(text):
    print("provenance: " + text, file=sys.stderr)
    sys.exit(1)


def epoch():
    return int(os.environ.get("SOURCE_DATE_EPOCH", "0"))


def pins():
    """The versions file: {package: (version, sha256 of the .dsc)}."""
    result = {}
    with open(VERSIONS, encoding="utf-8") as lines:
        for line in lines:
            fields = line.split()
            if fields and not fields[0].startswith("#"):
                result[fields[0]] = (fields[1], fields[2])
    return result


def output(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.strip()


def owner(path):
    """The Debian package that holds a file of the build machine, or None."""
    real = os.path.realpath(path)
    for candidate in (real, re.sub(r"^/usr(?=/(lib|bin|sbin)/)", "", real)):
        found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0].split(",")[0].strip()
    return None


def package_info(package):
    """(version, source package, source version, SHA-256 of the installed .deb or None)."""
    fields = output(["dpkg-query", "-W", "-f",
                     "${Version}\t${source:Package}\t${source:Version}\t${Architecture}",
                     package]).split("\t")
    version, source, source_version, arch = fields
    deb_sha256 = None
    shown = subprocess.run(["apt-cache", "show", "%s=%s" % (package, version)],
                           capture_output=True, text=True)
    match = re.search(r"^SHA256: ([0-9a-f]{64})$", shown.stdout, re.M)
    if match:
        deb_sha256 = match.group(1)
    return version, source, source_version, arch, deb_sha256


def runtime_packages(target):
    """[(what, package, licence)] for the build machine's runtime linked into the program, one
    entry a package."""
    compiler = COMPILERS[target][1]
    found = {}
    for what, name, licence in RUNTIME_FILES[target.split("-")[0]]:
        path = output([compiler, "-print-file-name=" + name])
        package = owner(path)
        if not package:
            fail("no Debian package holds %s (%s)" % (path, name))
        if package in found:
            whats, licences = found[package]
            whats.append(what)
            if licence not in licences:
                licences.append(licence)
        else:
            found[package] = ([what], [licence])
    return [(" and ".join(whats), package,
             " AND ".join(licences) if len(licences) == 1 else
             " AND ".join("(%s)" % licence if " " in licence else licence
                          for licence in licences))
            for package, (whats, licences) in found.items()]


def copyright_file(package):
    path = os.path.realpath("/usr/share/doc/%s/copyright" % package)
    if not os.path.isfile(path):
        fail("%s has no copyright file in /usr/share/doc" % package)
    return path


def read(path):
    with open(path, encoding="utf-8", errors="replace") as text:
        return text.read()


def licenses(args):
    targets = ["linux-amd64", "linux-arm64"] if args.target == "linux" else ["windows-amd64"]
    pinned = pins()
    parts = []
    for name, package, licence, upstream, _ in PINNED:
        version = pinned[package][0]
        tree = os.path.join(args.sources, "%s-%s" % (package, version))
        for title, path in (("licence", os.path.join(tree, upstream)),
                            ("Debian copyright file", os.path.join(tree, "debian", "copyright"))):
            if not os.path.isfile(path):
                fail("%s is missing: the source of %s %s is not in %s" % (
                    path, package, version, args.sources))
            parts.append(("%s %s (%s): the %s of Debian's source package %s %s" % (
                name, version.split("-")[0], licence, title, package, version), read(path)))
    seen = set()
    for target in targets:
        for what, package, licence in runtime_packages(target):
            if package in seen:
                continue
            seen.add(package)
            version = package_info(package)[0]
            parts.append(("%s (%s): the copyright file of Debian's package %s %s" % (
                what, licence, package, version), read(copyright_file(package))))
    for name, package, licence, _ in HEADER_ONLY:
        version = package_info(package)[0]
        parts.append(("%s (%s), headers compiled in: the copyright file of Debian's package "
                      "%s %s" % (name, licence, package, version),
                      read(copyright_file(package))))
    rule = "=" * 78
    with open(args.out, "w", encoding="utf-8") as out:
        out.write("The licences of what is linked into envhatch's programs for %s, in the order\n"
                  "listed here:\n\n" % args.target)
        for title, _ in parts:
            out.write("  - %s\n" % title)
        for title, text in parts:
            out.write("\n%s\n%s\n%s\n\n%s" % (rule, title, rule, text.rstrip("\n") + "\n"))


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", text)


def sbom(args):
    with open(args.program, "rb") as program:
        program_sha256 = hashlib.sha256(program.read()).hexdigest()
    artifact = os.path.basename(args.program)
    created = datetime.datetime.fromtimestamp(epoch(), datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    pinned = pins()
    packages = [{
        "SPDXID": "SPDXRef-envhatch",
        "name": "envhatch",
        "versionInfo": args.version,
        "packageFileName": artifact,
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": program_sha256}],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "NOASSERTION",
        "copyrightText": "NOASSERTION",
        "primaryPackagePurpose": "APPLICATION",
        "comment": "envhatch %s for %s, one static program" % (args.version, args.target),
    }]
    components = []
    for name, package, licence, _, what in PINNED:
        version, dsc_sha256 = pinned[package]
        components.append({
            "SPDXID": spdx_id(package), "name": name, "versionInfo": version,
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "sourceInfo": "built from Debian's source package %s %s (the SHA-256 is that of "
                          "its .dsc, pinned in scripts/deps/versions)" % (package, version),
            "checksums": [{"algorithm": "SHA256", "checksumValue": dsc_sha256}],
            "licenseConcluded": licence, "licenseDeclared": licence,
            "copyrightText": "NOASSERTION", "primaryPackagePurpose": "LIBRARY",
            "description": what, "supplier": "Organization: Debian",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": "pkg:deb/debian/%s@%s?arch=source" % (
                                  package, version)}],
        })
    system = [(what, package, licence) for what, package, licence in runtime_packages(args.target)]
    system += [(name, package, licence) for name, package, licence, _ in HEADER_ONLY]
    for what, package, licence in system:
        version, source, source_version, arch, deb_sha256 = package_info(package)
        component = {
            "SPDXID": spdx_id(package), "name": package, "versionInfo": version,
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
            "sourceInfo": "the build machine's Debian package %s %s, built from the source "
                          "package %s %s%s" % (package, version, source, source_version,
                                               " (the SHA-256 is that of the .deb)"
                                               if deb_sha256 else ""),
            "licenseConcluded": licence, "licenseDeclared": licence,
            "copyrightText": "NOASSERTION", "primaryPackagePurpose": "LIBRARY",
            "description": what, "supplier": "Organization: Debian",
            "externalRefs": [
                {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                 "referenceLocator": "pkg:deb/debian/%s@%s?arch=%s" % (package, version, arch)},
                {"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                 "referenceLocator": "pkg:deb/debian/%s@%s?arch=source" % (
                     source, source_version)}],
        }
        if deb_sha256:
            component["checksums"] = [{"algorithm": "SHA256", "checksumValue": deb_sha256}]
        components.append(component)
    packages += components
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": "SPDXRef-envhatch"}]
    relationships += [{"spdxElementId": "SPDXRef-envhatch", "relationshipType": "CONTAINS",
                       "relatedSpdxElement": component["SPDXID"]} for component in components]
    # The namespace is unique to this program's bytes, and the same for the same bytes.
    namespace = "https://envhatch.invalid/spdx/%s-%s" % (artifact, program_sha256[:16])
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": artifact,
        "documentNamespace": namespace,
        "creationInfo": {"created": created,
                         "creators": ["Tool: envhatch-release-%s" % args.version]},
        "documentDescribes": ["SPDXRef-envhatch"],
        "packages": packages,
        "relationships": relationships,
    }
    with open(args.out, "w", encoding="utf-8") as out:
        json.dump(document, out, indent=2)
        out.write("\n")


def build_packages(args):
    """Every Debian package whose files went into the objects or the link of the builds."""
    files = set()
    for directory in args.build_dirs:
        # The headers of the program's own objects only (not those of the tests).
        program = False
        for line in output(["ninja", "-C", directory, "-t", "deps"]).splitlines():
            if line and not line.startswith(" "):
                program = re.search(r"(^|/)CMakeFiles/envhatch(_lib)?\.dir/", line) is not None
            elif program and line.startswith("    /usr/"):
                files.add(line.strip())
    names = set()
    for tool in COMPILERS[args.target]:
        path = output(["sh", "-c", "command -v " + tool])
        files.add(path)
        # The Linux programs are linked by gold (cmake/StaticLinking.cmake).
        linker = ("ld.gold",) if args.target.startswith("linux") else ()
        for program in ("cc1plus", "cc1", "as", "ld") + linker:
            found = output([path, "-print-prog-name=" + program])
            found = found if os.path.isabs(found) else shutil.which(found)
            if found and os.path.exists(found):
                files.add(found)
    for _, name, _ in RUNTIME_FILES[args.target.split("-")[0]]:
        files.add(output([COMPILERS[args.target][1], "-print-file-name=" + name]))
    real = sorted({os.path.realpath(path) for path in files})
    # One query for many files; files of no package (the pinned libraries' prefix) are left
    # out, as the pinned sources name those.
    found = subprocess.run(["dpkg-query", "-S"] + real, capture_output=True, text=True)
    owned = set()
    for line in found.stdout.splitlines():
        packages, path = line.split(": ", 1)
        owned.add(path)
        names.update(package.strip().split(":")[0] for package in packages.split(", "))
    for path in real:
        if path not in owned and path.startswith("/usr/"):
            package = owner(path)
            if package:
                names.add(package)
    for name in sorted(names):
        print("%s (= %s)" % (name, output(["dpkg-query", "-W", "-f", "${Version}", name])))


def make_zip(args):
    stamp = time.gmtime(max(epoch(), 315532800))[:6]
    with zipfile.ZipFile(args.out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for entry in sorted(args.entries):
            name, path = entry.split("=", 1)
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            info.create_system = 3
            with open(path, "rb") as data:
                archive.writestr(info, data.read(), compresslevel=9)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    command = commands.add_parser("licenses")
    command.add_argument("--target", choices=["linux", "windows"], required=True)
    command.add_argument("--sources", required=True)
    command.add_argument("out")
    command.set_defaults(run=licenses)
    command = commands.add_parser("sbom")
    command.add_argument("--target", choices=sorted(COMPILERS), required=True)
    command.add_argument("--sources", required=True)
    command.add_argument("--version", required=True)
    command.add_argument("program")
    command.add_argument("out")
    command.set_defaults(run=sbom)
    command = commands.add_parser("packages")
    command.add_argument("--target", choices=sorted(COMPILERS), required=True)
    command.add_argument("build_dirs", nargs="+")
    command.set_defaults(run=build_packages)
    command = commands.add_parser("zip")
    command.add_argument("out")
    command.add_argument("entries", nargs="+")
    command.set_defaults(run=make_zip)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()

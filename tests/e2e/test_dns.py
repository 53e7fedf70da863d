"""Runs dns_cases (SRV lookup, proxy variables for names) in a private network and mount
namespace of its own, where they may serve DNS on port 53 and replace /etc/hosts and
/etc/resolv.conf."""

import os
import re
import subprocess
import sys
import unittest

import dns_cases

HERE = os.path.dirname(os.path.abspath(__file__))
UNSHARE = ["unshare", "--net", "--mount"]


class PrivateNamespace(unittest.TestCase):

    def test_dns_cases(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to make a network and mount namespace (unshare)")
        try:
            probe = subprocess.run(UNSHARE + ["true"], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=30)
        except OSError as error:
            self.skipTest("cannot run unshare: %s" % error)
        if probe.returncode != 0:
            self.skipTest("unshare --net --mount failed: %s" % probe.stderr.decode().strip())
        env = dict(os.environ)
        env[dns_cases.OUTER_NAMESPACES] = dns_cases.namespaces()
        result = subprocess.run(UNSHARE + [sys.executable, "-m", "unittest", "-v", "dns_cases"],
                                cwd=HERE, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=270)
        output = result.stdout.decode("utf-8", "replace")
        sys.stderr.write("\n--- dns_cases in a private namespace ---\n" + output)
        self.assertEqual(result.returncode, 0, "dns_cases failed (output above)")
        ran = re.search(r"^Ran (\d+) test", output, re.MULTILINE)
        self.assertTrue(ran and int(ran.group(1)) > 0, "dns_cases ran no test")


if __name__ == "__main__":
    unittest.main()

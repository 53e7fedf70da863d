"""The Debian package of the build directory that holds the program under test: its entries'
modes and owner, packed the way the release check packs it (packaging/check-package.sh)."""

import os
import shutil
import subprocess
import unittest

import harness

CHECK_PACKAGE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "..", "..", "packaging", "check-package.sh"))


class PackageModesTest(unittest.TestCase):

    def test_modes_do_not_follow_the_umask_of_whoever_packs(self):
        # Under umask 0000 every directory the build does not give a mode would be
        # drwxrwxrwx, and dpkg would create the missing ones so: completion directories that
        # root's shells load, writable by everyone.
        build = os.path.dirname(os.path.abspath(harness.envhatch_bin()))
        if not os.path.exists(os.path.join(build, "CPackConfig.cmake")):
            self.skipTest("%s packs nothing (a sanitizer, fuzz, Windows or emulator-less "
                          "build)" % build)
        for tool in ("cpack", "dpkg-deb"):
            if shutil.which(tool) is None:
                self.skipTest("needs %s" % tool)
        result = subprocess.run([CHECK_PACKAGE, "--open-umask", build],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn(b"every entry's mode and owner", result.stderr)


if __name__ == "__main__":
    unittest.main()

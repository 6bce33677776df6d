#!/usr/bin/env python3
"""`cairnlight update` through the terminal against cairnlight-devserver serving published
builds: the first update installs the whole build, and after a new build that changes 1% of
the files is published, the second fetches about that share of the archive, leaves the files
only the old build had, and ends with an install that verifies."""

import os
import re
import sys
import unittest
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import e2e_support

ARGS = None
USER, PASSWORD = "player", "moor and cairn"
FILES, FILE_SIZE = 200, 100_000


def make_build(path, version, changed=()):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("Quillrun", "#!/bin/sh\necho %s >> played.log\n" % version)
        for i in range(FILES):
            seed = (i, version) if i in changed else (i,)
            archive.writestr("data/chunk-%03d.bin" % i, random_bytes(seed))
        if version == "1.0.0":
            archive.writestr("old-only.txt", b"left behind")


def random_bytes(seed):
    import random
    return random.Random(repr(seed)).randbytes(FILE_SIZE)


def downloaded_bytes(stderr):
    found = re.search(r"\(([\d.]+) (B|KiB|MiB|GiB) downloaded", stderr)
    assert found, stderr
    scale = {"B": 1, "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3}[found.group(2)]
    return float(found.group(1)) * scale


class RangeUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-ranges-")
        work = cls.work = cls.home.root
        cls.builds = os.path.join(work, "builds")
        cls.accounts = os.path.join(work, "accounts.json")
        cls.env, cls.game = cls.home.env, cls.home.game
        e2e_support.add_user(ARGS.devserver, cls.accounts, USER, PASSWORD)
        cls.publish("1.0.0")
        cls.server = e2e_support.start_devserver(
            ARGS.devserver, ["serve", "--accounts", cls.accounts, "--builds", cls.builds] +
            e2e_support.listen_options(ARGS.base_url))

    @classmethod
    def tearDownClass(cls):
        e2e_support.stop(cls.server)
        cls.home.cleanup()

    @classmethod
    def publish(cls, version, changed=()):
        archive = os.path.join(cls.work, "quillrun-%s.zip" % version)
        make_build(archive, version, changed)
        e2e_support.publish(ARGS.devserver, cls.builds, version, archive)
        return archive

    def cli(self, *argv, stdin=""):
        return e2e_support.run_cli(ARGS.cli, argv, self.env, stdin=stdin, timeout=120)

    def assert_installed(self, archive):
        with zipfile.ZipFile(archive) as z:
            for name in z.namelist():
                with open(os.path.join(self.game, name), "rb") as f:
                    self.assertEqual(f.read(), z.read(name), name)

    def test_second_update_fetches_what_changed(self):
        self.assertEqual(self.cli("login", USER, stdin=PASSWORD + "\n")[0], 0)
        code, _, err = self.cli("update")
        self.assertEqual(code, 0, err)
        first = os.path.join(self.work, "quillrun-1.0.0.zip")
        self.assert_installed(first)
        self.assertGreaterEqual(downloaded_bytes(err), 0.99 * os.path.getsize(first))

        archive = self.publish("1.1.0", changed=(7, 123))  # 2 of 200 data files
        code, _, err = self.cli("update")
        self.assertEqual(code, 0, err)
        self.assertIn("Installed 1.1.0", err)
        self.assert_installed(archive)
        with open(os.path.join(self.game, "old-only.txt"), "rb") as f:
            self.assertEqual(f.read(), b"left behind")
        share = downloaded_bytes(err) / os.path.getsize(archive)
        self.assertGreater(share, 0.009)
        self.assertLess(share, 0.015)
        code, out, err = self.cli("verify", "--full")
        self.assertEqual(code, 0, out + err)


if __name__ == "__main__":
    ARGS, argv = e2e_support.parse_args()
    unittest.main(argv=argv, verbosity=2)

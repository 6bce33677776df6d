#!/usr/bin/env python3
"""The chunk store that `publish` writes, served by nginx as plain files: builds published into
one builds directory, the devserver answering downloads with a redirect to nginx, and
`cairnlight update` through the terminal. After the first install, an update that changes
100 KiB inside a 4 MiB file and one that inserts 100 KiB near its start fetch the index and only
the chunks the install lacks, and end with files equal to the published ones."""

import hashlib
import json
import os
import random
import re
import subprocess
import sys
import unittest
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import e2e_support

ARGS = None
USER, PASSWORD = "player", "moor and cairn"
PACK = "data/pak0.pk3"
PACK_SIZE, EDIT = 4 << 20, 100 << 10
SMALL = {"readme.txt": b"Brindlemoor\n" * 300, "config/settings.ini": b"[video]\nvsync=1\n",
         "data/icons.bin": random.Random("icons").randbytes(20_000)}
STORE_PATH = re.compile(r"^/builds/chunks/([0-9a-f]{4})/(\1[0-9a-f]{60})\.zst$")


def mixed_bytes(rng, size):
    """Stretches of random bytes between stretches of text, as a game's pack file has."""
    words = [b"cairn", b"moor", b"stone", b"heather", b"peat", b"quill", b"run", b"mist"]
    out = bytearray()
    while len(out) < size:
        n = rng.randrange(4_000, 40_000)
        if rng.random() < 0.5:
            out += rng.randbytes(n)
        else:
            out += b" ".join(rng.choice(words) for _ in range(n // 5))
    return bytes(out[:size])


def unzstd(*paths):
    return subprocess.run([ARGS.zstd, "-q", "-d", "-c", *paths], check=True,
                          capture_output=True).stdout


class ChunkStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-chunk-store-")
        work = cls.work = cls.home.root
        cls.builds = os.path.join(work, "builds")
        cls.accounts = os.path.join(work, "accounts.json")
        cls.env, cls.game = cls.home.env, cls.home.game
        cls.processes = []
        e2e_support.add_user(ARGS.devserver, cls.accounts, USER, PASSWORD)

        cls.nginx_port = e2e_support.free_port()
        cls.processes.append(e2e_support.start_nginx(
            ARGS.nginx, work, cls.nginx_port, e2e_support.static_host_http(work, cls.nginx_port)))

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            e2e_support.stop(process)
        cls.home.cleanup()

    def publish(self, version, pack):
        files = dict(SMALL, **{PACK: pack, "Quillrun": b"#!/bin/sh\necho %s\n" % version.encode()})
        archive = os.path.join(self.work, "quillrun-%s.zip" % version)
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in files.items():
                z.writestr(name, data)
        e2e_support.publish(ARGS.devserver, self.builds, version, archive)
        return files

    def serve(self):
        self.processes.append(e2e_support.start_devserver(
            ARGS.devserver, ["serve", "--accounts", self.accounts, "--builds", self.builds] +
            e2e_support.listen_options(ARGS.base_url) +
            ["--download-base", "http://127.0.0.1:%d/builds" % self.nginx_port]))

    def update(self, version):
        """Runs `cairnlight update` and returns what nginx served for it: (uri, status, bytes)."""
        log = os.path.join(self.work, "nginx-access.log")
        before = os.path.getsize(log)
        code, _, err = e2e_support.run_cli(ARGS.cli, ["update"], self.env, timeout=120)
        self.assertEqual(code, 0, err)
        self.assertIn("Installed " + version, err)
        with open(log) as f:
            f.seek(before)
            served = [line.split() for line in f.read().splitlines()]
        self.assertTrue(all(method == "GET" for method, *_ in served), served)
        return [(uri, int(status), int(sent)) for _, uri, status, sent in served]

    def index(self, version):
        path = os.path.join(self.builds, version, "linux.zip.index")
        return {f["name"]: f for f in json.loads(unzstd(path))["files"]}

    def assert_store_holds(self, version, files):
        """The index names every file of the build with its size and SHA-256, and its chunks,
        decoded in order from DIR/chunks/ABCD/HASH.zst, give the file's bytes."""
        index = self.index(version)
        self.assertEqual(sorted(index), sorted(files))
        for name, data in files.items():
            entry = index[name]
            self.assertEqual((entry["size"], entry["sha256"]),
                             (len(data), hashlib.sha256(data).hexdigest()), name)
            paths = [os.path.join(self.builds, "chunks", h[:4], h + ".zst")
                     for h, _ in entry["chunks"]]
            self.assertEqual(unzstd(*paths), data, name)

    def assert_installed(self, files):
        for name, data in files.items():
            with open(os.path.join(self.game, name), "rb") as f:
                self.assertEqual(f.read(), data, name)
        code, out, err = e2e_support.run_cli(ARGS.cli, ["verify", "--full"], self.env)
        self.assertEqual(code, 0, out + err)

    def assert_fetched_only_what_changed(self, served, old, new):
        """Ranges of the archive (its central directory, the small files that changed), the
        index, and of the pack only the chunks no installed file has, each once: far fewer bytes
        than the pack. (Files under 1 MiB are cheaper by their entry ranges.)"""
        version = new
        old, new = self.index(old), self.index(new)
        had = {h for f in old.values() for h, _ in f["chunks"]}
        lacking = {h for h, _ in new[PACK]["chunks"]} - had
        in_store = [(STORE_PATH.match(uri), status) for uri, status, _ in served
                    if uri.startswith("/builds/chunks/")]
        self.assertTrue(all(match and status == 200 for match, status in in_store), served)
        self.assertEqual(sorted(match.group(2) for match, _ in in_store), sorted(lacking))
        rest = {(uri, status) for uri, status, _ in served if not uri.startswith("/builds/chunks/")}
        self.assertEqual(rest, {("/builds/%s/linux.zip" % version, 206),
                                ("/builds/%s/linux.zip.index" % version, 200)})
        self.assertLess(sum(sent for _, _, sent in served), PACK_SIZE // 5, served)

    def test_updates_fetch_only_missing_chunks(self):
        rng = random.Random(16)
        pack = mixed_bytes(rng, PACK_SIZE)
        published = {"1.0": self.publish("1.0", pack)}
        self.serve()
        code, _, err = e2e_support.run_cli(ARGS.cli, ["login", USER], self.env,
                                           stdin=PASSWORD + "\n")
        self.assertEqual(code, 0, err)
        self.update("1.0")
        self.assert_installed(published["1.0"])

        middle = PACK_SIZE // 2
        pack = pack[:middle] + rng.randbytes(EDIT) + pack[middle + EDIT:]
        published["1.1"] = self.publish("1.1", pack)
        served = self.update("1.1")
        self.assert_fetched_only_what_changed(served, "1.0", "1.1")
        self.assert_installed(published["1.1"])

        pack = pack[:70_000] + mixed_bytes(rng, EDIT) + pack[70_000:]
        published["1.2"] = self.publish("1.2", pack)
        served = self.update("1.2")
        self.assert_fetched_only_what_changed(served, "1.1", "1.2")
        self.assert_installed(published["1.2"])

        # The store is plain files shared by every version: each chunk once, none left over, and
        # an edit leaves most of the pack's chunks as they were.
        for version, files in published.items():
            self.assert_store_holds(version, files)
        indexes = {version: self.index(version) for version in published}
        named = {h for index in indexes.values() for f in index.values() for h, _ in f["chunks"]}
        stored = {name[:-len(".zst")]
                  for _, _, names in os.walk(os.path.join(self.builds, "chunks")) for name in names}
        self.assertEqual(stored, named)
        for old, new in [("1.0", "1.1"), ("1.1", "1.2")]:
            before = {h for h, _ in indexes[old][PACK]["chunks"]}
            shared = sum(n for h, n in indexes[new][PACK]["chunks"] if h in before)
            self.assertGreater(shared, PACK_SIZE * 3 // 4, (old, new))


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--nginx", default="/usr/sbin/nginx")
        parser.add_argument("--zstd", default="zstd")

    ARGS, argv = e2e_support.parse_args(add_options)
    unittest.main(argv=argv, verbosity=2)

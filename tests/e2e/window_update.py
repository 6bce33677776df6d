#!/usr/bin/env python3
"""The window's update command, `download_and_install`, through `cairnlight invoke` (the same
command table the window routes through), against two backends on the compiled-in address:

- one that speaks only the three exchanges (plain_backend.py): the update is the whole archive,
  request for request: GET /client/latest, then GET /client/download?platform=linux, each with
  exactly the host, accept and bearer-token headers; one progress event per chunk received;
  the archive in the temporary directory, removed once installed;
- cairnlight-devserver with builds staged by publish and nginx as their static host, which
  offers each build's chunk index in its latest-version answer: the update the terminal runs,
  entry ranges and chunks, counted in its progress events, resumed after a kill without fetching
  again what the cut run kept."""

import io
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
import plain_backend

ARGS = None
USER, PASSWORD = "player", "moor and cairn"
PACK = "data/pak0.pk3"
PACK_SIZE, EDIT = 4 << 20, 100 << 10
STORE_PATH = re.compile(r"^/builds/chunks/([0-9a-f]{4})/(\1[0-9a-f]{60})\.zst$")



def build_files(version, rng, pack, small=40):
    """A build: the game, a pack file and `small` small files, two of them tied to `version`."""
    files = {"Quillrun": b"#!/bin/sh\necho %s >> played.log\n" % version.encode(), PACK: pack,
             "data/version.txt": version.encode()}
    for i in range(small):
        files["data/maps/map%02d.dat" % i] = random.Random(i).randbytes(3000 + 500 * i)
    return files


def zip_of(files):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return out.getvalue()


def progress_of(stderr):
    """The download-progress events of an invoke, in order."""
    events = []
    for line in stderr.splitlines():
        name, _, payload = line.partition(" ")
        assert name == "download-progress", line
        events.append(json.loads(payload))
    return events


class WindowUpdate(unittest.TestCase):
    """What every run shares: a scratch home and the invoke helpers."""

    def setUp(self):
        self.home = e2e_support.ScratchHome("cairnlight-window-update-")
        self.env, self.game = self.home.env, self.home.game
        self.archive = os.path.join(self.env["TMPDIR"], "quillrun-update.zip")

    def tearDown(self):
        self.home.cleanup()

    def invoke(self, command, args=None):
        code, out, err = e2e_support.invoke(ARGS.cli, self.env, command, args)
        return code, json.loads(out), err

    def sign_in(self):
        code, tokens, err = self.invoke("login", {"username": USER, "password": PASSWORD})
        self.assertEqual(code, 0, (tokens, err))
        return {"accessToken": tokens["access"]}

    def check(self, access, version, up_to_date):
        self.assertEqual(self.invoke("check_update", access)[:2],
                         (0, {"version": version, "up_to_date": up_to_date}))

    def download_and_install(self, access):
        code, answer, err = self.invoke("download_and_install", access)
        self.assertEqual((code, answer), (0, None), err)
        return progress_of(err)

    def assert_installed(self, version, files):
        for name, data in files.items():
            with open(os.path.join(self.game, name), "rb") as f:
                self.assertTrue(f.read() == data, name)
        with open(os.path.join(self.game, "installed_version.json"), "rb") as f:
            self.assertEqual(f.read(), b'{"version":"%s"}' % version.encode())
        self.assertFalse(os.path.exists(self.archive), "the archive was left behind")


class OffersNothing(WindowUpdate):
    def setUp(self):
        super().setUp()
        self.backend = plain_backend.PlainBackend(ARGS.base_url, USER, PASSWORD)
        self.host = ARGS.base_url.split("//", 1)[1]

    def tearDown(self):
        self.backend.stop()
        super().tearDown()

    def test_whole_archive_request_for_request(self):
        rng = random.Random(5)
        pack = rng.randbytes(PACK_SIZE)
        access = self.sign_in()
        get = self.backend.expected_get
        for version in ("1.0", "1.1"):
            files = build_files(version, rng, pack)
            archive = zip_of(files)
            self.backend.publish(version, archive)
            self.backend.take_requests()
            self.check(access, version, False)
            self.assertEqual(self.backend.take_requests(), [get("/client/latest", self.host)])

            events = self.download_and_install(access)
            self.assertEqual(self.backend.take_requests(),
                             [get("/client/latest", self.host),
                              get("/client/download?platform=linux", self.host)])
            # One event per chunk, after it was written: running sums up to the length declared.
            self.assertGreaterEqual(len(events), 2)
            self.assertTrue(all(e["total"] == len(archive) for e in events), events[:3])
            sums = [e["downloaded"] for e in events]
            self.assertEqual(sums, sorted(set(sums)))
            self.assertEqual(sums[-1], len(archive))
            self.assert_installed(version, files)
            self.check(access, version, True)
            pack = pack[:PACK_SIZE // 2] + rng.randbytes(EDIT) + pack[PACK_SIZE // 2 + EDIT:]


class IndexOffered(WindowUpdate):
    @classmethod
    def setUpClass(cls):
        cls.host_home = e2e_support.ScratchHome("cairnlight-window-update-host-")
        work = cls.work = cls.host_home.root
        cls.builds = os.path.join(work, "builds")
        cls.accounts = os.path.join(work, "accounts.json")
        e2e_support.add_user(ARGS.devserver, cls.accounts, USER, PASSWORD)
        cls.nginx_port = e2e_support.free_port()
        # Chunks slow enough for an update to be cut while they arrive.
        cls.nginx = e2e_support.start_nginx(
            ARGS.nginx, work, cls.nginx_port,
            e2e_support.static_host_http(work, cls.nginx_port, chunk_rate="256k"))
        cls.server = None

    @classmethod
    def tearDownClass(cls):
        if cls.server:
            e2e_support.stop(cls.server)
        e2e_support.stop(cls.nginx)
        cls.host_home.cleanup()

    def publish(self, version, files):
        archive = os.path.join(self.work, "quillrun-%s.zip" % version)
        with open(archive, "wb") as f:
            f.write(zip_of(files))
        e2e_support.publish(ARGS.devserver, self.builds, version, archive)
        if not type(self).server:
            type(self).server = e2e_support.start_devserver(
                ARGS.devserver, ["serve", "--accounts", self.accounts, "--builds", self.builds] +
                e2e_support.listen_options(ARGS.base_url) +
                ["--download-base", "http://127.0.0.1:%d/builds" % self.nginx_port])
        return os.path.getsize(archive)

    def served_during(self, action):
        """Runs `action` and returns what nginx served meanwhile: (uri, status, bytes)."""
        log = os.path.join(self.work, "nginx-access.log")
        before = os.path.getsize(log) if os.path.exists(log) else 0
        result = action()
        with open(log) as f:
            f.seek(before)
            served = [line.split() for line in f.read().splitlines()]
        return result, [(uri, int(status), int(sent)) for _, uri, status, sent in served]

    def assert_progress(self, events, served):
        """Counted up to what this update fetches (not the archive's directory): the last event
        has the two counts equal, within what the host sent."""
        self.assertTrue(events, "no progress event")
        sums = [e["downloaded"] for e in events]
        self.assertEqual(sums, sorted(sums))
        self.assertEqual(events[-1]["downloaded"], events[-1]["total"])
        self.assertLessEqual(events[-1]["total"], sum(sent for _, _, sent in served))

    def assert_only_what_changed(self, served, version, limit=PACK_SIZE // 5):
        """Ranges of the new archive, its index and chunks: far fewer bytes than the pack."""
        for uri, status, _ in served:
            self.assertTrue((uri, status) in {("/builds/%s/linux.zip" % version, 206),
                                              ("/builds/%s/linux.zip.index" % version, 200)} or
                            (STORE_PATH.match(uri) and status == 200), served)
        self.assertLess(sum(sent for _, _, sent in served), limit, served)

    def test_update_of_a_build_whose_index_is_offered(self):
        rng = random.Random(16)
        pack = rng.randbytes(PACK_SIZE)
        files = build_files("2.0", rng, pack)
        self.publish("2.0", files)
        access = self.sign_in()
        self.check(access, "2.0", False)
        events, served = self.served_during(lambda: self.download_and_install(access))
        self.assert_installed("2.0", files)
        self.check(access, "2.0", True)
        self.assert_progress(events, served)
        # A first install: every entry by its range (the index is read, no chunk is here yet).
        self.assertEqual({(uri, status) for uri, status, _ in served},
                         {("/builds/2.0/linux.zip", 206), ("/builds/2.0/linux.zip.index", 200)})

        pack = pack[:PACK_SIZE // 2] + rng.randbytes(EDIT) + pack[PACK_SIZE // 2 + EDIT:]
        files = build_files("2.1", rng, pack)
        self.publish("2.1", files)
        self.check(access, "2.1", False)
        events, served = self.served_during(lambda: self.download_and_install(access))
        self.assert_installed("2.1", files)
        self.check(access, "2.1", True)
        self.assert_progress(events, served)
        self.assert_only_what_changed(served, "2.1")

        # Killed once its first chunks are kept: the old build stays whole and playable, and the
        # next run fetches none of the chunks the cut run kept.
        old_files = files
        pack = pack[:PACK_SIZE // 4] + rng.randbytes(4 * EDIT) + pack[PACK_SIZE // 4 + 4 * EDIT:]
        files = build_files("2.2", rng, pack)
        self.publish("2.2", files)
        cache = os.path.join(self.home.data, "update_staging", "chunks")

        def cut_run():
            argv = [ARGS.cli, "invoke", "download_and_install", json.dumps(access)]
            process = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True)
            for line in process.stderr:
                if os.path.isdir(cache) and any(n.endswith(".zst") for n in os.listdir(cache)):
                    break
            process.kill()
            process.wait()
            process.stderr.close()
        _, cut = self.served_during(cut_run)
        kept = {n[:-len(".zst")] for n in os.listdir(cache) if n.endswith(".zst")}
        self.assertTrue(kept)
        self.assert_installed("2.1", old_files)
        self.check(access, "2.2", False)
        events, served = self.served_during(lambda: self.download_and_install(access))
        self.assert_installed("2.2", files)
        fetched_again = {m.group(2) for m in (STORE_PATH.match(uri) for uri, _, _ in served) if m}
        self.assertFalse(kept & fetched_again, "chunks kept by the cut run were fetched again")
        self.assertFalse(os.path.exists(cache), "the chunk cache outlived the commit")
        # The changed 400 KiB (random: no compression shrinks it) and what the cut run lost.
        self.assert_only_what_changed(cut + served, "2.2", 3 * 4 * EDIT)


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--nginx", default="/usr/sbin/nginx")

    ARGS, argv = e2e_support.parse_args(add_options)
    unittest.main(argv=argv, verbosity=2)

#!/usr/bin/env python3
"""A player's whole flow through `cairnlight invoke` against cairnlight-devserver on the
launcher's compiled-in backend address: sign-in, update check, download and install with
progress events, launch, saved session, and the messages of the failures on the way."""

import json
import os
import sys
import time
import unittest
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import e2e_support

ARGS = None
BASE = None  # the launcher's compiled-in backend base URL
VERSION = "2.0.0-rc.1"
GAME = b"#!/bin/sh\necho played >> played.log\n"


def make_build(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("Quillrun", GAME)
        archive.writestr("data/", b"")
        archive.writestr("data/levels/one.dat", os.urandom(300_000))
        archive.writestr("../outside.txt", b"must not be written")
        archive.writestr("README.txt", b"Brindlemoor\n" * 1000)


class CliFlow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-e2e-")
        root = cls.home.root
        cls.env, cls.game = cls.home.env, cls.home.game
        cls.build = os.path.join(root, "build.zip")
        make_build(cls.build)
        password_file = os.path.join(root, "password")
        with open(password_file, "w") as f:
            f.write("correct horse")
        cls.server = e2e_support.start_devserver(
            ARGS.devserver, e2e_support.listen_options(BASE) +
            ["--user", "alice", "--password-file", password_file, "--build", cls.build,
             "--version", VERSION])

    @classmethod
    def tearDownClass(cls):
        e2e_support.stop(cls.server)
        cls.home.cleanup()

    def invoke(self, command, args=None):
        code, out, err = e2e_support.invoke(ARGS.cli, self.env, command, args)
        self.assertEqual(out.count("\n"), 1, out)
        return code, json.loads(out), err

    def sign_in(self):
        code, tokens, _ = self.invoke("login", {"username": "alice", "password": "correct horse"})
        self.assertEqual(code, 0, tokens)
        return tokens

    def test_1_sign_in_answers(self):
        code, tokens, _ = self.invoke("login", {"username": "alice", "password": "correct horse"})
        self.assertEqual(code, 0)
        self.assertEqual(list(tokens), ["access", "refresh"])
        for username, password in [("alice", "wrong"), ("Alice", "correct horse"),
                                   (" alice", "correct horse")]:
            code, message, _ = self.invoke("login", {"username": username, "password": password})
            self.assertEqual(code, 1)
            self.assertTrue(message.startswith("server returned 401 Unauthorized: "), message)

    def test_2_full_update_then_launch(self):
        tokens = self.sign_in()
        access = {"accessToken": tokens["access"]}
        self.assertEqual(self.invoke("check_update", access)[:2],
                         (0, {"version": VERSION, "up_to_date": False}))

        code, answer, stderr = self.invoke("download_and_install", access)
        self.assertEqual((code, answer), (0, None), answer)
        size = os.path.getsize(self.build)
        events = [line.split(" ", 1) for line in stderr.splitlines()]
        self.assertTrue(events)
        self.assertTrue(all(name == "download-progress" for name, _ in events), stderr[:200])
        progress = [json.loads(payload) for _, payload in events]
        self.assertEqual(progress[-1], {"downloaded": size, "total": size})
        downloaded = [p["downloaded"] for p in progress]
        self.assertEqual(downloaded, sorted(downloaded))

        with zipfile.ZipFile(self.build) as archive:
            for name in ["Quillrun", "data/levels/one.dat", "README.txt"]:
                with open(os.path.join(self.game, name), "rb") as f:
                    self.assertEqual(f.read(), archive.read(name), name)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.game), "outside.txt")))
        with open(os.path.join(self.game, "installed_version.json")) as f:
            self.assertEqual(f.read(), json.dumps({"version": VERSION}, separators=(",", ":")))
        self.assertFalse(os.path.exists(os.path.join(self.env["TMPDIR"], "quillrun-update.zip")))
        self.assertEqual(self.invoke("check_update", access)[:2],
                         (0, {"version": VERSION, "up_to_date": True}))

        self.assertEqual(self.invoke("launch_game", {"tokens": tokens})[:2], (0, None))
        played = os.path.join(self.game, "played.log")
        for _ in range(200):
            if os.path.exists(played):
                break
            time.sleep(0.02)
        self.assertTrue(os.path.exists(played))
        with open(os.path.join(self.game, "session.json")) as f:
            self.assertEqual(json.load(f), tokens)

    def test_3_saved_session_round_trip(self):
        tokens = self.sign_in()
        self.assertEqual(self.invoke("save_saved_session", {"tokens": tokens})[:2], (0, None))
        self.assertEqual(self.invoke("load_saved_session")[:2], (0, tokens))
        self.assertEqual(self.invoke("sign_out")[:2], (0, None))
        self.assertEqual(self.invoke("load_saved_session")[:2], (0, None))

    def test_4_rejected_token(self):
        for command in ["check_update", "download_and_install"]:
            code, message, stderr = self.invoke(command, {"accessToken": "not-a-token"})
            self.assertEqual(code, 1)
            self.assertTrue(message.startswith("server returned 401 Unauthorized: "), message)
            self.assertEqual(stderr, "")

    def test_5_backend_down(self):
        tokens = self.sign_in()
        self.server.terminate()
        self.server.wait(10)
        self.assertEqual(self.invoke("check_update", {"accessToken": tokens["access"]})[:2],
                         (1, "error sending request for url (" + BASE + "/client/latest)"))
        self.assertEqual(self.invoke("login", {"username": "a", "password": "b"})[:2],
                         (1, "error sending request for url (" + BASE + "/auth/login)"))


if __name__ == "__main__":
    ARGS, argv = e2e_support.parse_args()
    BASE = ARGS.base_url
    unittest.main(argv=argv, verbosity=2)

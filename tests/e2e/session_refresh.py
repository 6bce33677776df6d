#!/usr/bin/env python3
"""A kept session outliving its access token: the terminal front end (update, repair, status)
refreshes it once, keeps the new pair and goes on; a refresh the backend refuses ends the command with the first refusal;
the window's commands never refresh. Against the one-account backend with one-second access
tokens, on the launcher's compiled-in address."""

import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import e2e_support

ARGS = None
USER, PASSWORD = "alice", "correct horse"


class SessionRefresh(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-refresh-")
        root = cls.home.root
        cls.build = os.path.join(root, "quillrun-1.0.0.zip")
        subprocess.run([ARGS.make_build, cls.build, "1.0.0"], check=True, capture_output=True)
        password_file = os.path.join(root, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD)
        cls.log_path = os.path.join(root, "devserver.log")
        log = open(cls.log_path, "w")
        cls.server = e2e_support.start_devserver(
            ARGS.devserver, e2e_support.listen_options(ARGS.base_url) +
            ["--user", USER, "--password-file", password_file, "--build", cls.build,
             "--version", "1.0.0", "--token-ttl", "1"], stderr=log)
        log.close()

    @classmethod
    def tearDownClass(cls):
        e2e_support.stop(cls.server)
        cls.home.cleanup()

    def cli(self, *argv, stdin=""):
        return e2e_support.run_cli(ARGS.cli, list(argv), self.home.env, stdin=stdin)

    def kept(self):
        with open(os.path.join(self.home.data, "launcher_session.json")) as f:
            return json.load(f)

    def refreshes(self, at_least=0):
        # The server logs a request once it has answered it: a line may come just after the
        # answer, so wait for the count looked for (then a moment more for any extra one).
        deadline = time.monotonic() + 3
        while True:
            with open(self.log_path) as f:
                count = len(re.findall(r" POST /auth/refresh ", f.read()))
            if count >= at_least or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if at_least:
            time.sleep(0.2)
            with open(self.log_path) as f:
                count = len(re.findall(r" POST /auth/refresh ", f.read()))
        return count

    def sign_in_and_wait(self):
        code, _, err = self.cli("login", USER, stdin=PASSWORD + "\n")
        self.assertEqual(code, 0, err)
        tokens = self.kept()
        time.sleep(1.2)  # the access token has ended
        return tokens

    def test_a_rejected_session_is_refreshed_once_and_kept(self):
        before = self.refreshes()
        tokens = self.sign_in_and_wait()
        code, out, err = self.cli("update")
        self.assertEqual(code, 0, err)
        renewed = self.kept()
        self.assertNotEqual(renewed["refresh"], tokens["refresh"])
        self.assertEqual(self.refreshes(before + 1), before + 1)

        # status renews an ended session too before it says whether the player is signed in.
        time.sleep(1.2)
        code, out, err = self.cli("status")
        self.assertEqual(code, 0, err)
        self.assertIn("Signed in:          yes", out + err)
        self.assertEqual(self.refreshes(before + 2), before + 2)
        self.assertNotEqual(self.kept()["refresh"], renewed["refresh"])

        # The window's command with the ended token: refused, and nothing refreshed.
        code, out, _ = e2e_support.invoke(ARGS.cli, self.home.env, "check_update",
                                          {"accessToken": tokens["access"]})
        self.assertEqual(code, 1)
        self.assertTrue(json.loads(out).startswith("server returned 401 Unauthorized: "), out)
        self.assertEqual(self.refreshes(before + 2), before + 2)

    def test_a_refused_refresh_ends_the_command_with_the_first_refusal(self):
        tokens = self.sign_in_and_wait()
        # Someone else took the kept refresh token first: the player's use of it is a reuse.
        request = urllib.request.Request(
            ARGS.base_url + "/auth/refresh", json.dumps({"refresh": tokens["refresh"]}).encode(),
            {"Content-Type": "application/json"})
        before = self.refreshes()
        self.assertEqual(urllib.request.urlopen(request).status, 200)
        before = self.refreshes(before + 1)
        code, _, err = self.cli("update")
        self.assertEqual(code, 1)
        self.assertIn("server returned 401 Unauthorized: ", err)
        self.assertIn("invalid or expired token", err)
        self.assertEqual(self.refreshes(before + 1), before + 1, "refreshed once, not again")
        self.assertEqual(self.kept(), tokens, "the kept session is left as it was")


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--make-build", required=True)

    ARGS, argv = e2e_support.parse_args(add_options)
    unittest.main(argv=argv, verbosity=2)

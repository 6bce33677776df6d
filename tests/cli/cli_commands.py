#!/usr/bin/env python3
"""The terminal commands of `cairnlight` against cairnlight-devserver on the launcher's
compiled-in backend address: sign-in from a pipe and from a terminal, status, update with its
progress output, verify, repair, play, sign-out, and their usage errors; then a hostile
backend on the same address whose answers carry control characters."""

import http.server
import json
import os
import pty
import select
import socket
import sys
import threading
import time
import unittest
import urllib.parse
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_support

ARGS = None
VERSION = "3.1.0"
PASSWORD = "correct horse"


def make_build(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("Quillrun", b"#!/bin/sh\necho played >> played.log\n")
        archive.writestr("data/levels/one.dat", os.urandom(3_000_000))
        archive.writestr("README.txt", b"Brindlemoor\n" * 1000)


class Commands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-cli-")
        root = cls.work = cls.home.root
        cls.env, cls.data, cls.game = cls.home.env, cls.home.data, cls.home.game
        build = os.path.join(root, "build.zip")
        make_build(build)
        password_file = os.path.join(root, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD)
        cls.server = e2e_support.start_devserver(
            ARGS.devserver, e2e_support.listen_options(ARGS.base_url) +
            ["--user", "alice", "--password-file", password_file, "--build", build,
             "--version", VERSION])

    @classmethod
    def tearDownClass(cls):
        e2e_support.stop(cls.server)
        cls.home.cleanup()

    def run_cli(self, *argv, stdin="", env=None):
        return e2e_support.run_cli(ARGS.cli, argv, env or self.env, stdin=stdin)

    def run_on_terminal(self, *argv, typed=None):
        """Runs with a pseudo-terminal as stdin, stdout and stderr; answers the first prompt
        with `typed`. Returns the exit status and everything the terminal showed."""
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(ARGS.cli, [ARGS.cli, *argv], self.env)
        shown = b""
        while True:
            ready, _, _ = select.select([fd], [], [], 30)
            if not ready:
                os.kill(pid, 9)  # a hang fails this test, with what was shown so far
                break
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
            if typed is not None and b"Password for" in shown:
                os.write(fd, typed.encode() + b"\n")
                typed = None
        _, status = os.waitpid(pid, 0)
        return os.waitstatus_to_exitcode(status), shown.decode(errors="replace")

    def test_1_login_from_a_pipe(self):
        code, _, err = self.run_cli("login", "alice", stdin="")
        self.assertEqual(code, 1)
        self.assertIn("no password given", err)
        code, _, err = self.run_cli("login", "alice", stdin="wrong\n")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("server returned 401 Unauthorized: "), err)
        self.assertFalse(os.path.exists(os.path.join(self.data, "launcher_session.json")))
        code, _, err = self.run_cli("login", "alice", stdin=PASSWORD + "\r\n")
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.data, "launcher_session.json")) as f:
            self.assertEqual(list(json.load(f)), ["access", "refresh"])

    def test_2_login_on_a_terminal_hides_the_password(self):
        code, shown = self.run_on_terminal("login", "alice", typed=PASSWORD)
        self.assertEqual(code, 0, shown)
        self.assertIn("Password for alice: \r\nSigned in as alice", shown)
        self.assertNotIn(PASSWORD, shown)

    def test_3_update_verify_repair_play(self):
        code, out, err = self.run_cli("status")
        self.assertEqual(code, 0, err)
        self.assertIn("Signed in:          yes", out)
        self.assertIn("Installed version:  none", out)
        self.assertIn("Latest version:     " + VERSION + " (update available)", out)
        code, _, err = self.run_cli("verify")
        self.assertEqual((code, err), (1, "nothing is installed\n"))

        code, shown = self.run_on_terminal("update")
        self.assertEqual(code, 0, shown)
        # The terminal shows a line break as "\r\n".
        shown = shown.replace("\r\n", "\n")
        bar = shown.split("Updating to " + VERSION + "...\n")[1].split("\nUnpacking...")[0]
        self.assertTrue(bar.startswith("\r["), repr(bar))
        self.assertIn("100%", bar)
        self.assertNotIn("\n", bar)  # one line, redrawn in place
        self.assertTrue(os.path.exists(os.path.join(self.data, "install_state.sqlite")))

        code, out, err = self.run_cli("update")
        self.assertEqual((code, out), (0, ""))
        self.assertEqual(err, VERSION + " is installed and up to date.\n")
        code, out, err = self.run_cli("status")
        self.assertIn("Latest version:     " + VERSION + " (up to date)", out)
        self.assertIn("in 3 files", out)  # the build's, not installed_version.json

        self.assertEqual(self.run_cli("verify", "--full")[:2], (0, ""))
        os.remove(os.path.join(self.game, "README.txt"))
        with open(os.path.join(self.game, "data", "levels", "one.dat"), "r+b") as f:
            f.write(b"x")
        code, out, _ = self.run_cli("verify")
        self.assertEqual(code, 1)
        self.assertEqual([line.split()[:2] for line in out.splitlines()],
                         [["different", "data/levels/one.dat"], ["missing", "README.txt"]])

        code, out, err = self.run_cli("repair")
        self.assertEqual(code, 0, err)
        self.assertNotIn("\r", err)  # no terminal: no redrawn bar
        self.assertEqual(self.run_cli("verify", "--full")[:2], (0, ""))

        code, _, err = self.run_cli("play")
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.game, "session.json")) as f:
            self.assertEqual(list(json.load(f)), ["access", "refresh"])
        # What the launcher and the game wrote beside the build is not the build.
        for _ in range(100):  # the game runs detached
            if os.path.exists(os.path.join(self.game, "played.log")):
                break
            time.sleep(0.05)
        self.assertTrue(os.path.exists(os.path.join(self.game, "played.log")))
        self.assertIn("in 3 files", self.run_cli("status")[1])

        # An update that stopped half way (as a kill leaves one): the mix of builds is named,
        # never started, and the next update finishes it.
        with open(os.path.join(self.data, "unfinished_update.json"), "w") as f:
            f.write('{"version":"9.9\\u001b[2J"}')
        unfinished = ("the update to 9.9\\x1b[2J did not finish, so the install may hold files "
                      "of two builds: run `cairnlight update`\n")
        self.assertEqual(self.run_cli("play")[::2], (1, unfinished))
        self.assertEqual(self.run_cli("verify")[::2], (1, unfinished))
        self.assertIn("Unfinished update:  9.9\\x1b[2J (run `cairnlight update` to finish it)",
                      self.run_cli("status")[1])
        code, _, err = self.run_cli("update")
        self.assertEqual(code, 0, err)
        self.assertIn("Installed " + VERSION, err)
        self.assertFalse(os.path.exists(os.path.join(self.data, "unfinished_update.json")))
        self.assertEqual(self.run_cli("play")[0], 0)

    def test_4_invoke_reads_arguments_from_stdin(self):
        code, out, _ = self.run_cli("invoke", "login", "-",
                                    stdin=json.dumps({"username": "alice", "password": PASSWORD}))
        self.assertEqual(code, 0)
        self.assertEqual(list(json.loads(out)), ["access", "refresh"])
        code, out, _ = self.run_cli("invoke", "login", "-", stdin="not json")
        self.assertEqual((code, out), (2, ""))
        # Read up to a cap, not whole: a stray pipe is refused before it is held.
        for size, answer in [(4 << 20, 1), ((4 << 20) + 1, 2)]:
            args = "{}" + " " * (size - 2)
            code, out, err = self.run_cli("invoke", "no_such_command", "-", stdin=args)
            self.assertEqual(code, answer, (size, out, err))
        self.assertEqual(out, "")
        self.assertIn("cairnlight: the arguments on standard input exceed 4 MiB\nusage:", err)

    def test_5_sign_out_then_play_with_nothing_installed(self):
        # The game played before, so its session file holds the tokens; sign-out takes both.
        self.assertTrue(os.path.exists(os.path.join(self.game, "session.json")))
        self.assertEqual(self.run_cli("sign-out")[0], 0)
        self.assertFalse(os.path.exists(os.path.join(self.game, "session.json")))
        self.assertIn("Signed in:          no", self.run_cli("status")[1])
        code, _, err = self.run_cli("update")
        self.assertEqual((code, err), (1, "not signed in: run `cairnlight login NAME` first\n"))

        # A fresh account with a kept session and no game: works offline, fails with the
        # launcher's own message.
        env = dict(self.env, XDG_DATA_HOME=os.path.join(self.work, "fresh"))
        tokens = json.dumps({"tokens": {"access": "a", "refresh": "r"}})
        self.assertEqual(self.run_cli("invoke", "save_saved_session", "-", stdin=tokens,
                                      env=env)[:2], (0, "null\n"))
        code, _, err = self.run_cli("play", env=env)
        executable = os.path.join(self.work, "fresh", "com.cairnlight.launcher", "game",
                                  "Quillrun")
        self.assertEqual((code, err), (1, "game executable not found at " + executable + "\n"))

        # A kept session is signed in only when the backend takes it: this one it refuses (as an
        # expired or revoked one); with no backend to ask it is unknown, and still kept.
        unanswered = socket.socket()
        unanswered.bind(("127.0.0.1", 0))  # bound, never listening: every connection refused
        offline = dict(env, http_proxy="http://127.0.0.1:%d" % unanswered.getsockname()[1],
                       no_proxy="", NO_PROXY="")
        for case_env, signed_in, latest in [
                (env, "no (the backend refused the kept session: run `cairnlight login NAME`)",
                 "unknown (server returned 401 Unauthorized: "),
                (offline, "unknown (a session is kept; the backend could not check it)",
                 "unknown (")]:
            code, out, err = self.run_cli("status", env=case_env)
            self.assertEqual(code, 0, err)
            self.assertIn("Signed in:          " + signed_in + "\n", out)
            self.assertIn("Latest version:     " + latest, out)
        unanswered.close()
        # No build, no manifest: the session.json the launch wrote is not the build.
        self.assertIn("(0 B in 0 files)", out)
        self.assertEqual(self.run_cli("invoke", "load_saved_session", env=env)[:2],
                         (0, '{"access":"a","refresh":"r"}\n'))
        # Nothing installed is not an unknown install: repair says it will install the build.
        code, _, err = self.run_cli("repair", env=env)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("Nothing is installed yet: repair installs the latest "
                                       "build.\nserver returned 401 Unauthorized: "), err)

    def test_6_usage(self):
        for argv in [[], ["frobnicate"], ["login"], ["login", "a", "b"], ["update", "--quick"],
                     ["repair", "--full"], ["status", "extra"], ["invoke"],
                     ["update", "--limit-rate"], ["update", "--limit-rate", "0"],
                     ["repair", "--limit-rate=fast"], ["update", "--limit-rate", "5MB"],
                     ["verify", "--limit-rate", "1M"]]:
            code, out, err = self.run_cli(*argv)
            self.assertEqual((code, out), (2, ""), argv)
            self.assertIn("usage: cairnlight", err)
        for argv in [["--help"], ["verify", "--help"], ["login", "--help"]]:
            code, out, err = self.run_cli(*argv)
            self.assertEqual((code, err), (0, ""), argv)
            self.assertTrue(out.startswith("usage: cairnlight"), argv)


class HostileBackend(unittest.TestCase):
    """A backend on the launcher's address whose every answer is a 500 with control characters
    in its body (runs after Commands, once the devserver is stopped)."""

    BODY = "\x1b]0;pwned\x07\nforged line"

    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-cli-hostile-")
        cls.requests = 0
        body = cls.BODY.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                HostileBackend.requests += 1
                self.rfile.read(int(self.headers.get("content-length", 0)))
                self.send_response(500)
                self.send_header("content-type", "text/plain; charset=utf-8")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST

            def log_message(self, *args):
                pass

        address = urllib.parse.urlsplit(ARGS.base_url)
        cls.server = http.server.ThreadingHTTPServer((address.hostname, address.port or 80),
                                                     Handler)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.home.cleanup()

    def test_control_characters_from_the_server_are_shown_escaped(self):
        code, _, err = e2e_support.run_cli(ARGS.cli, ["login", "alice"], self.home.env,
                                           stdin="pw\n")
        self.assertEqual(code, 1)
        self.assertEqual(err, "server returned 500 Internal Server Error: "
                              "\\x1b]0;pwned\\x07\\nforged line\n")

    def test_a_failing_backend_does_not_sign_the_player_out(self):
        tokens = json.dumps({"tokens": {"access": "a", "refresh": "r"}})
        self.assertEqual(e2e_support.run_cli(ARGS.cli, ["invoke", "save_saved_session", "-"],
                                             self.home.env, stdin=tokens)[0], 0)
        code, out, err = e2e_support.run_cli(ARGS.cli, ["status"], self.home.env)
        self.assertEqual(code, 0, err)
        self.assertIn("Signed in:          unknown (", out)
        self.assertIn("Latest version:     unknown (server returned 500 ", out)

    def test_an_empty_name_or_password_is_refused_without_asking_the_server(self):
        asked = HostileBackend.requests
        for name, stdin, message in [("alice", "\n", "the password is empty\n"),
                                     ("alice", "\r\n", "the password is empty\n"),
                                     ("", "secret\n", "the user name is empty\n")]:
            code, _, err = e2e_support.run_cli(ARGS.cli, ["login", name], self.home.env,
                                               stdin=stdin)
            self.assertEqual((code, err), (1, message), (name, stdin))
        self.assertEqual(HostileBackend.requests, asked)


if __name__ == "__main__":
    ARGS, argv = e2e_support.parse_args()
    unittest.main(argv=argv, verbosity=2)

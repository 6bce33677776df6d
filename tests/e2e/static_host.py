#!/usr/bin/env python3
"""The deployment a studio uses: builds staged with `cairnlight-devserver publish`, served by
nginx as static files, and the devserver answering downloads with a redirect there. The
launcher core, through `cairnlight invoke`, signs in, follows the redirect to the other origin
without its Authorization header, installs 1.0.0, and after a publish of 1.1.0 (with the
backend still running) installs the update; the backend offers each build's index, so the
window's command reads the archives by ranges."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import e2e_support

ARGS = None
USER, PASSWORD = "studio", "cairn stone 7"


NGINX_HTTP = """
  types {{ application/zip zip; }}
  default_type application/octet-stream;
  log_format withauth '$request_method $uri $status auth="$http_authorization"';
  access_log {work}/nginx-access.log withauth;
  server {{
    listen 127.0.0.1:{port};
    root {builds};
    location / {{ }}
  }}"""


class StaticHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-static-host-")
        work = cls.work = cls.home.root
        cls.builds = os.path.join(work, "builds")
        cls.accounts = os.path.join(work, "accounts.json")
        cls.env, cls.game = cls.home.env, cls.home.game
        cls.processes = []

        e2e_support.add_user(ARGS.devserver, cls.accounts, USER, PASSWORD)
        cls.publish("1.0.0")

        cls.nginx_port = e2e_support.free_port()
        cls.processes.append(e2e_support.start_nginx(
            ARGS.nginx, work, cls.nginx_port,
            NGINX_HTTP.format(work=work, port=cls.nginx_port, builds=cls.builds)))

        cls.server_log = open(os.path.join(work, "devserver.log"), "w")
        cls.processes.append(e2e_support.start_devserver(
            ARGS.devserver, ["serve", "--accounts", cls.accounts, "--builds", cls.builds] +
            e2e_support.listen_options(ARGS.base_url) +
            ["--download-base", "http://127.0.0.1:%d/" % cls.nginx_port],
            stderr=cls.server_log))

    @classmethod
    def tearDownClass(cls):
        for process in reversed(cls.processes):
            e2e_support.stop(process)
        cls.server_log.close()
        cls.home.cleanup()

    @classmethod
    def publish(cls, version):
        archive = os.path.join(cls.work, "quillrun-%s.zip" % version)
        subprocess.run([ARGS.make_build, archive, version], check=True, capture_output=True)
        e2e_support.publish(ARGS.devserver, cls.builds, version, archive)

    def invoke(self, command, args=None):
        code, out, err = e2e_support.invoke(ARGS.cli, self.env, command, args)
        # A started game shares stdout and may write before the answer.
        lines = [line for line in out.splitlines() if not line.startswith("Quillrun")]
        self.assertEqual(len(lines), 1, out)
        return code, json.loads(lines[0]), err

    def played_versions(self):
        path = os.path.join(self.game, "played.log")
        for _ in range(200):
            if os.path.exists(path):
                break
            time.sleep(0.02)
        with open(path) as f:
            return [line.split()[-1] for line in f.read().splitlines()]

    def install_and_play(self, access, tokens, version):
        self.assertEqual(self.invoke("check_update", access)[:2],
                         (0, {"version": version, "up_to_date": False}))
        code, answer, stderr = self.invoke("download_and_install", access)
        self.assertEqual((code, answer), (0, None), answer)
        # The backend offers the build's index: the update fetches by ranges what the install
        # lacks, and counts up to what it fetches.
        last = json.loads(stderr.splitlines()[-1].split(" ", 1)[1])
        size = os.path.getsize(os.path.join(self.builds, version, "linux.zip"))
        self.assertEqual(last["downloaded"], last["total"])
        self.assertTrue(0 < last["total"] <= size, last)
        with open(os.path.join(self.game, "installed_version.json")) as f:
            self.assertEqual(json.load(f), {"version": version})
        self.assertEqual(self.invoke("check_update", access)[:2],
                         (0, {"version": version, "up_to_date": True}))
        self.assertEqual(self.invoke("launch_game", {"tokens": tokens})[:2], (0, None))

    def test_update_through_the_static_host(self):
        code, tokens, _ = self.invoke("login", {"username": USER, "password": PASSWORD})
        self.assertEqual(code, 0, tokens)
        access = {"accessToken": tokens["access"]}

        self.install_and_play(access, tokens, "1.0.0")
        self.assertEqual(self.played_versions(), ["1.0.0"])

        # Published while everything runs: same backend, same token.
        self.publish("1.1.0")
        self.install_and_play(access, tokens, "1.1.0")
        for _ in range(100):
            if len(self.played_versions()) == 2:
                break
            time.sleep(0.02)
        self.assertEqual(self.played_versions(), ["1.0.0", "1.1.0"])

        with open(os.path.join(self.work, "nginx-access.log")) as f:
            served = f.read().splitlines()
        # Ranges of each build in turn; nginx logs "-" for a header that was not sent.
        ranges = ['GET /%s/linux.zip 206 auth="-"' % v for v in ("1.0.0", "1.1.0")]
        self.assertEqual(sorted(set(served)), ranges)
        self.assertEqual(served, sorted(served))
        with open(os.path.join(self.work, "devserver.log")) as f:
            log = f.read()
        self.assertEqual(log.count("GET /client/download?platform=linux 302"), 2, log)
        for secret in (PASSWORD, tokens["access"], tokens["refresh"]):
            self.assertNotIn(secret, log)

    def test_rejected_token_never_reaches_the_static_host(self):
        code, message, _ = self.invoke("download_and_install", {"accessToken": "nope"})
        self.assertEqual(code, 1)
        self.assertTrue(message.startswith("server returned 401 Unauthorized: "), message)


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--make-build", required=True)
        parser.add_argument("--nginx", default="/usr/sbin/nginx")

    ARGS, argv = e2e_support.parse_args(add_options)
    unittest.main(argv=argv, verbosity=2)

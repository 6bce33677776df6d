#!/usr/bin/env python3
"""Several backends behind one address: nginx balances round-robin over two `serve` instances
that share a token key, on the address the launcher has compiled in. A player signs in through
the balancer, one instance is restarted, and the launcher's update check and install, answered
in turn by both instances, keep the player signed in."""

import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import e2e_support

ARGS = None
USER, PASSWORD = "studio", "cairn stone 7"

NGINX_HTTP = """
  log_format upstream '$request_method $uri $status $upstream_addr';
  access_log {work}/nginx-access.log upstream;
  upstream backend {{
    server 127.0.0.1:{port_a};
    server 127.0.0.1:{port_b};
  }}
  server {{
    listen {host}:{port};
    location / {{
      proxy_pass http://backend;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    }}
  }}"""


class LoadBalanced(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-load-balanced-")
        work = cls.work = cls.home.root
        cls.builds = os.path.join(work, "builds")
        cls.accounts = os.path.join(work, "accounts.json")
        cls.key = os.path.join(work, "token.key")
        cls.servers = {}
        cls.nginx = None

        e2e_support.add_user(ARGS.devserver, cls.accounts, USER, PASSWORD)
        archive = os.path.join(work, "quillrun-1.0.0.zip")
        subprocess.run([ARGS.make_build, archive, "1.0.0"], check=True, capture_output=True)
        e2e_support.publish(ARGS.devserver, cls.builds, "1.0.0", archive)

        cls.ports = {"a": e2e_support.free_port(), "b": e2e_support.free_port()}
        for name in cls.ports:
            cls.start_instance(name)

        address = urllib.parse.urlsplit(ARGS.base_url)
        port = address.port or 80
        cls.nginx = e2e_support.start_nginx(
            ARGS.nginx, work, port,
            NGINX_HTTP.format(work=work, host=address.hostname, port=port, port_a=cls.ports["a"],
                              port_b=cls.ports["b"]))

    @classmethod
    def start_instance(cls, name):
        """Starts (or starts again) instance `name`, appending to its log."""
        log = open(os.path.join(cls.work, "devserver-%s.log" % name), "a")
        try:
            cls.servers[name] = e2e_support.start_devserver(
                ARGS.devserver,
                ["serve", "--accounts", cls.accounts, "--builds", cls.builds, "--token-key",
                 cls.key, "--host", "127.0.0.1", "--port", str(cls.ports[name])],
                stderr=log)
        finally:
            log.close()

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            e2e_support.stop(cls.nginx)
        for server in cls.servers.values():
            e2e_support.stop(server)
        cls.home.cleanup()

    def invoke(self, command, args=None):
        code, out, err = e2e_support.invoke(ARGS.cli, self.home.env, command, args)
        lines = [line for line in out.splitlines() if not line.startswith("Quillrun")]
        self.assertEqual(len(lines), 1, out)
        return code, json.loads(lines[0]), err

    def log_of(self, name):
        with open(os.path.join(self.work, "devserver-%s.log" % name)) as f:
            return f.read()

    def test_signed_in_through_either_instance_and_across_a_restart(self):
        code, tokens, _ = self.invoke("login", {"username": USER, "password": PASSWORD})
        self.assertEqual(code, 0, tokens)
        access = {"accessToken": tokens["access"]}
        # An instance logs a request right after answering it.
        signed_in_by = []
        for _ in range(100):
            signed_in_by = [n for n in self.ports if "POST /auth/login 200" in self.log_of(n)]
            if signed_in_by:
                break
            time.sleep(0.02)
        self.assertEqual(len(signed_in_by), 1)

        # The instance that issued the token restarts: nothing of the token was kept in it.
        restarted = signed_in_by[0]
        e2e_support.stop(self.servers[restarted])
        self.start_instance(restarted)

        for _ in range(4):
            self.assertEqual(self.invoke("check_update", access)[:2],
                             (0, {"version": "1.0.0", "up_to_date": False}))
        code, answer, _ = self.invoke("download_and_install", access)
        self.assertEqual((code, answer), (0, None), answer)
        self.assertEqual(self.invoke("check_update", access)[:2],
                         (0, {"version": "1.0.0", "up_to_date": True}))

        # Round robin: both instances answered the signed-in player after the restart.
        line = re.compile(r"^\S+Z 127\.0\.0\.1 GET /client/latest 200 \d+ studio$", re.M)
        for name in self.ports:
            log = self.log_of(name)
            self.assertTrue(line.search(log), name + ":\n" + log)
            self.assertNotIn(" 401 ", log, name + ":\n" + log)
            for secret in (PASSWORD, tokens["access"], tokens["refresh"]):
                self.assertNotIn(secret, log)
        with open(os.path.join(self.work, "nginx-access.log")) as f:
            print("\nnginx:\n" + f.read(), file=sys.stderr)
        for name in self.ports:
            print("instance %s:\n%s" % (name, self.log_of(name)), file=sys.stderr)


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--make-build", required=True)
        parser.add_argument("--nginx", default="/usr/sbin/nginx")

    ARGS, argv = e2e_support.parse_args(add_options)
    unittest.main(argv=argv, verbosity=2)

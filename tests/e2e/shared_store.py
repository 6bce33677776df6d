#!/usr/bin/env python3
"""Two `serve` instances on one PostgreSQL database (a real server the script starts), behind
nginx as a round-robin balancer that they trust as their proxy, on the address the launcher has
compiled in. Whatever one instance does with accounts, sessions and sign-in counts, the other
sees: a token refreshed through the other instance, a user removed while signed in, a guesser
paused across both. Players and guessers come from their own loopback addresses (127.0.0.2,
127.0.0.3), which nginx passes on in X-Forwarded-For."""

import http.client
import json
import os
import re
import subprocess
import sys
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import e2e_support
import postgres

ARGS = None
USER, PASSWORD = "studio", "cairn stone 7"
ATTACKER, PLAYER = "127.0.0.2", "127.0.0.3"

NGINX_HTTP = """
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


def request(port, method, path, body=None, token=None, source="127.0.0.1", headers=None):
    """One request from `source`; the status and the body as JSON (or text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    all_headers = dict(headers or {})
    if body is not None:
        all_headers["Content-Type"] = "application/json"
    if token:
        all_headers["Authorization"] = "Bearer " + token
    conn.request(method, path, json.dumps(body) if body is not None else None, all_headers)
    response = conn.getresponse()
    text = response.read().decode()
    conn.close()
    try:
        return response.status, json.loads(text)
    except ValueError:
        return response.status, text


class SharedStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-shared-store-")
        work = cls.work = cls.home.root
        cls.servers, cls.nginx, cls.postgres = {}, None, None
        try:
            cls.postgres = postgres.Postgres(ARGS.postgres_bindir)
            cls.database = cls.postgres.create_database("backend")
            cls.builds = os.path.join(work, "builds")
            cls.tool("add-user", USER, stdin=PASSWORD + "\n")
            archive = os.path.join(work, "quillrun-1.0.0.zip")
            subprocess.run([ARGS.make_build, archive, "1.0.0"], check=True, capture_output=True)
            e2e_support.publish(ARGS.devserver, cls.builds, "1.0.0", archive)
            cls.ports = {"a": e2e_support.free_port(), "b": e2e_support.free_port()}
            for name, port in cls.ports.items():
                log = open(os.path.join(work, "devserver-%s.log" % name), "w")
                cls.servers[name] = e2e_support.start_devserver(
                    ARGS.devserver,
                    ["serve", "--database", cls.database, "--builds", cls.builds, "--token-key",
                     os.path.join(work, "token.key"), "--trusted-proxy", "127.0.0.1",
                     "--host", "127.0.0.1", "--port", str(port)],
                    stderr=log)
                log.close()
            address = urllib.parse.urlsplit(ARGS.base_url)
            cls.port = address.port or 80
            cls.nginx = e2e_support.start_nginx(
                ARGS.nginx, work, cls.port,
                NGINX_HTTP.format(host=address.hostname, port=cls.port,
                                  port_a=cls.ports["a"], port_b=cls.ports["b"]))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            e2e_support.stop(cls.nginx)
        for server in cls.servers.values():
            e2e_support.stop(server)
        if cls.postgres:
            cls.postgres.stop()
        cls.home.cleanup()

    @classmethod
    def tool(cls, *argv, stdin=""):
        done = subprocess.run([ARGS.devserver, argv[0], "--database", cls.database, *argv[1:]],
                              input=stdin, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("%s: %s" % (argv, done.stderr))
        return done.stdout

    def log_of(self, name):
        with open(os.path.join(self.work, "devserver-%s.log" % name)) as f:
            return f.read()

    def sign_in(self, port, name=USER, password=PASSWORD, source="127.0.0.1"):
        return request(port, "POST", "/auth/login",
                       {"password": password, "usernameOrEmail": name}, source=source)

    def test_refresh_through_the_other_instance_and_a_reuse_ends_the_sign_in(self):
        a, b = self.ports["a"], self.ports["b"]
        status, first = self.sign_in(a)
        self.assertEqual(status, 200, first)
        status, second = request(b, "POST", "/auth/refresh", {"refresh": first["refresh"]})
        self.assertEqual(status, 200, second)
        status, latest = request(a, "GET", "/client/latest", token=second["access"])
        self.assertEqual((status, latest.get("version")), (200, "1.0.0"))
        # The first refresh token again, on the instance that issued it: the sign-in ends on both.
        self.assertEqual(request(a, "POST", "/auth/refresh", {"refresh": first["refresh"]})[0], 401)
        for port in (a, b):
            self.assertEqual(request(port, "GET", "/client/latest", token=second["access"])[0], 401)
        self.assertEqual(request(b, "POST", "/auth/refresh", {"refresh": second["refresh"]})[0],
                         401)
        self.assertIn("came back: its sign-in is ended", self.log_of("a"))

    def test_a_removed_user_is_refused_by_both_at_once(self):
        self.tool("add-user", "leaving", stdin="bye bye\n")
        status, tokens = self.sign_in(self.ports["b"], "leaving", "bye bye")
        self.assertEqual(status, 200, tokens)
        for port in self.ports.values():
            self.assertEqual(request(port, "GET", "/client/latest", token=tokens["access"])[0], 200)
        self.tool("remove-user", "leaving")
        for port in self.ports.values():
            self.assertEqual(request(port, "GET", "/client/latest", token=tokens["access"])[0], 401)
            self.assertEqual(
                request(port, "POST", "/auth/refresh", {"refresh": tokens["refresh"]})[0], 401)

    def test_guesses_through_both_instances_share_one_count(self):
        # Round robin: the guesses alternate between the instances, which count them together,
        # so the seventh is refused (each instance alone would have let ten through).
        statuses = [self.sign_in(self.port, USER, "guess %d" % i, source=ATTACKER)[0]
                    for i in range(8)]
        self.assertEqual(statuses, [401] * 6 + [429] * 2)
        status, tokens = self.sign_in(self.port, source=PLAYER)
        self.assertEqual(status, 200, "the player at another address: %s" % tokens)
        # The launcher signs in through nginx too.
        code, out, _ = e2e_support.invoke(ARGS.cli, self.home.env, "login",
                                          {"username": USER, "password": PASSWORD})
        self.assertEqual(code, 0, out)
        logs = self.log_of("a") + self.log_of("b")
        for name in self.ports:
            self.assertRegex(self.log_of(name), r"Z 127\.0\.0\.2 POST /auth/login 401 ")
        self.assertRegex(logs, r"Z 127\.0\.0\.3 POST /auth/login 200 \d+ studio")
        self.assertRegex(logs, r"Z 127\.0\.0\.2 POST /auth/login 429 ")

    def test_a_peer_that_is_no_trusted_proxy_cannot_name_another_client(self):
        name = "a"
        status, _ = request(self.ports[name], "GET", "/client/latest", source=ATTACKER,
                            headers={"X-Forwarded-For": "198.51.100.1"})
        self.assertEqual(status, 401)
        log = self.log_of(name)
        self.assertRegex(log, r"Z 127\.0\.0\.2 GET /client/latest 401 ")
        self.assertNotIn("198.51.100.1", log)
        for secret in (PASSWORD,):
            self.assertNotIn(secret, log)
        self.assertIsNone(re.search(r"password=", log))


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--make-build", required=True)
        parser.add_argument("--nginx", default="/usr/sbin/nginx")
        parser.add_argument("--postgres-bindir", required=True)

    ARGS, argv = e2e_support.parse_args(add_options)
    unittest.main(argv=argv, verbosity=2)

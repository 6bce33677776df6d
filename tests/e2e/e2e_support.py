"""What the end-to-end scripts share: their options, a scratch home for the launcher,
cairnlight-devserver on the compiled-in address, and running the `cairnlight` binary."""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse


def parse_args(add_options=None):
    """Parses --cli, --devserver and --base-url (plus what `add_options(parser)` adds) and
    returns them with the argv left for unittest.main."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--base-url", default="http://127.0.0.1:8080")
    if add_options:
        add_options(parser)
    args, rest = parser.parse_known_args()
    return args, [sys.argv[0]] + rest


class ScratchHome:
    """A temporary folder the launcher takes as its home: its data under data/, its temporary
    files under tmp/, so that nothing of the user's is read or written."""

    def __init__(self, prefix):
        self._dir = tempfile.TemporaryDirectory(prefix=prefix)
        self.root = self._dir.name
        self.env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.root, "data"),
                        TMPDIR=os.path.join(self.root, "tmp"))
        os.makedirs(self.env["TMPDIR"])
        self.data = os.path.join(self.root, "data", "com.cairnlight.launcher")
        self.game = os.path.join(self.data, "game")

    def cleanup(self):
        self._dir.cleanup()


def listen_options(base_url):
    """The devserver's --host and --port for the address the launcher has compiled in."""
    address = urllib.parse.urlsplit(base_url)
    return ["--host", address.hostname, "--port", str(address.port or 80)]


def start_devserver(devserver, argv, stderr=subprocess.DEVNULL):
    """Starts the devserver and returns once it listens; its first line says so."""
    server = subprocess.Popen([devserver, *argv], stdout=subprocess.PIPE, stderr=stderr,
                              text=True)
    line = server.stdout.readline()
    if not line.startswith("listening on"):
        server.kill()
        server.wait(10)
        server.stdout.close()
        raise RuntimeError("devserver did not start (is the port free?): " + line)
    return server


def stop(process):
    """Ends a server a test started, unless a test has ended it already."""
    if process.poll() is None:
        process.terminate()
        process.wait(10)
    if process.stdout:
        process.stdout.close()


def add_user(devserver, accounts, user, password):
    subprocess.run([devserver, "add-user", "--accounts", accounts, user],
                   input=password + "\n", text=True, check=True, capture_output=True)


def publish(devserver, builds, version, archive):
    subprocess.run([devserver, "publish", "--builds", builds, "--version", version, archive],
                   check=True, capture_output=True)


def run_cli(cli, argv, env, stdin="", timeout=60):
    """Runs `cairnlight` with `argv`; returns its exit status, stdout and stderr."""
    done = subprocess.run([cli, *argv], input=stdin, env=env, capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def invoke(cli, env, command, args=None):
    """Runs `cairnlight invoke command` with `args` as its JSON argument, if any."""
    argv = ["invoke", command] + ([json.dumps(args)] if args is not None else [])
    return run_cli(cli, argv, env, stdin=None)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what):
    for _ in range(200):
        if process.poll() is not None:
            raise RuntimeError(what + " exited with " + str(process.returncode))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(what + " did not start listening on port " + str(port))


NGINX_CONF = """
worker_processes 1;
daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {work}/nginx-tmp/body;
  proxy_temp_path {work}/nginx-tmp/proxy;
  fastcgi_temp_path {work}/nginx-tmp/fastcgi;
  uwsgi_temp_path {work}/nginx-tmp/uwsgi;
  scgi_temp_path {work}/nginx-tmp/scgi;
{http}
}}
"""


def static_host_http(work, port, chunk_rate=None):
    """The http block of a static host serving `work` on `port`, one access log line a request
    (method, path, status, body bytes); `chunk_rate` slows the chunk store (nginx's limit_rate)."""
    chunks = f"\n    location /builds/chunks/ {{ limit_rate {chunk_rate}; }}" if chunk_rate else ""
    return f"""
  default_type application/octet-stream;
  log_format sent '$request_method $uri $status $body_bytes_sent';
  access_log {work}/nginx-access.log sent;
  server {{
    listen 127.0.0.1:{port};
    root {work};
    location / {{ }}{chunks}
  }}"""


def start_nginx(nginx, work, port, http):
    """nginx without root, its files below `work`, with `http` inside its http block (its access
    log: work/nginx-access.log); returned once it listens on `port`."""
    os.makedirs(os.path.join(work, "nginx-tmp"), exist_ok=True)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(work=work, http=http))
    process = subprocess.Popen([nginx, "-p", work, "-c", conf, "-e",
                                os.path.join(work, "nginx-error.log")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, process, "nginx")
    return process

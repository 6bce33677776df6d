"""A backend that speaks only the three exchanges the launcher was first written against (sign-in,
latest version, download) and nothing more: no `builds` member, no ranges, no digest, no ETag.
It records every request as it arrived (method, target and headers in order), so that a test
can check what the launcher sent, request for request."""

import http.server
import json
import threading
import urllib.parse


class PlainBackend:
    """Serves `archives` (version -> archive bytes); `latest` names the one offered. The
    download is sent in `pieces` writes so the launcher sees several chunks."""

    def __init__(self, base_url, user, password, pieces=8):
        self.user, self.password = user, password
        self.tokens = {"access": "plain-access-1", "refresh": "plain-refresh-1"}
        self.archives = {}
        self.latest = None
        self.pieces = pieces
        self.requests = []
        self._lock = threading.Lock()
        backend = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def record(self, body=b""):
                with backend._lock:
                    backend.requests.append(
                        (self.command, self.path, [(k.lower(), v) for k, v in self.headers.items()],
                         body))

            def send(self, status, body, content_type="application/json"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def authorized(self):
                if self.headers.get("Authorization") == "Bearer " + backend.tokens["access"]:
                    return True
                self.send(401, b'{"error":"invalid or expired token"}')
                return False

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.record(body)
                if self.path != "/auth/login":
                    return self.send(404, b'{"error":"not found"}')
                try:
                    sent = json.loads(body)
                except ValueError:
                    return self.send(400, b'{"error":"bad request"}')
                if sent == {"password": backend.password, "usernameOrEmail": backend.user}:
                    return self.send(200, json.dumps(backend.tokens).encode())
                self.send(401, b'{"error":"invalid credentials"}')

            def do_GET(self):
                self.record()
                target = urllib.parse.urlsplit(self.path)
                if target.path == "/client/latest":
                    if self.authorized():
                        self.send(200, json.dumps({"version": backend.latest}).encode())
                elif self.path == "/client/download?platform=linux":
                    if not self.authorized():
                        return
                    archive = backend.archives[backend.latest]
                    self.send_response(200)
                    self.send_header("Content-Type", "application/zip")
                    self.send_header("Content-Length", str(len(archive)))
                    self.end_headers()
                    step = max(1, -(-len(archive) // backend.pieces))
                    for at in range(0, len(archive), step):
                        self.wfile.write(archive[at:at + step])
                        self.wfile.flush()
                else:
                    self.send(404, b'{"error":"not found"}')

        address = urllib.parse.urlsplit(base_url)
        self.server = http.server.ThreadingHTTPServer((address.hostname, address.port), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, version, archive):
        self.archives[version] = archive
        self.latest = version

    def take_requests(self):
        """The requests since the last call, without their bodies but the sign-in's."""
        with self._lock:
            taken, self.requests = self.requests, []
        return taken

    def expected_get(self, target, host):
        """A GET as the launcher sends one: its host, accept and bearer token, nothing else."""
        return ("GET", target, [("host", host), ("accept", "*/*"),
                                ("authorization", "Bearer " + self.tokens["access"])], b"")

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

"""A real PostgreSQL server for one test script: initdb into a fresh directory, a Unix socket in
that directory and no TCP, run as the unprivileged user nobody when the script runs as root,
stopped and removed by stop()."""

import os
import pwd
import shutil
import subprocess
import tempfile


class Postgres:
    def __init__(self, bindir):
        for tool in ("initdb", "pg_ctl", "postgres", "psql"):
            path = os.path.join(bindir, tool)
            if not os.access(path, os.X_OK):
                raise RuntimeError("no %s (scripts/install-deps installs postgresql)" % path)
        self.bindir = bindir
        # Short, so that the socket's path stays within the system's limit.
        self.dir = tempfile.mkdtemp(prefix="cl-pg-", dir=os.environ.get("TMPDIR") or "/tmp")
        self._user = None
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            self._user = (nobody.pw_uid, nobody.pw_gid)
            os.chown(self.dir, *self._user)
        self._running = False
        try:
            self._run("initdb", "-D", self.data, "-U", "cairnlight", "-A", "trust", "-E", "UTF8",
                      "--no-locale", "--no-sync")
            self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "postgres.log"),
                      "-o", "-k %s -c listen_addresses= -F -c max_connections=200" % self.dir,
                      "-w", "-s", "start")
            self._running = True
        except BaseException:
            self.stop()
            raise

    @property
    def data(self):
        return os.path.join(self.dir, "data")

    def _run(self, tool, *args):
        def drop():
            if self._user:
                os.setgroups([])
                os.setgid(self._user[1])
                os.setuid(self._user[0])
        done = subprocess.run([os.path.join(self.bindir, tool), *args], preexec_fn=drop,
                              capture_output=True, text=True, cwd=self.dir)
        if done.returncode != 0:
            raise RuntimeError("%s failed: %s%s" % (tool, done.stdout, done.stderr))

    def url(self, database):
        return "postgresql://cairnlight@/%s?host=%s" % (database, self.dir)

    def create_database(self, name):
        """An empty database `name` (the script's own identifier); its URL."""
        subprocess.run([os.path.join(self.bindir, "psql"), "-h", self.dir, "-U", "cairnlight",
                        "-d", "postgres", "-q", "-c", "CREATE DATABASE " + name],
                       check=True, capture_output=True)
        return self.url(name)

    def stop(self):
        if self._running:
            self._run("pg_ctl", "-D", self.data, "-m", "immediate", "-w", "-s", "stop")
            self._running = False
        shutil.rmtree(self.dir, ignore_errors=True)

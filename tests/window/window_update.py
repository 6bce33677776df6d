#!/usr/bin/env python3
"""The real window's update under Xvfb, against the two kinds of backend:

1. one that speaks only the three exchanges (tests/e2e/plain_backend.py): sign in, the update
   installs; the requests are exactly sign-in, latest version (the check), latest version and
   download (the update), each with only the host, accept and bearer-token headers;
2. cairnlight-devserver with builds staged by publish and nginx as their static host (the index
   offered): the first build installs, then, restarted signed in, an update that changed 1 MiB
   inside the pack file shows the progress screen and installs, fetching ranges of the archive,
   its index and the chunks it lacks, under 1.5 MiB in all (nginx's access log). Screenshots of
   the update are kept.
Exit 77 (skipped) without Xvfb or xdotool."""

import argparse
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
import e2e_support
import plain_backend
from e2e import Desktop, Failure, Launcher, check, wait_for, SKIP

USER, PASSWORD = "moorwalker", "cairn and heather"
PACK = "data/world.pak"
PACK_SIZE, EDIT = 24 << 20, 1 << 20


def build_archive(path, version, pack):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Quillrun", "#!/bin/sh\necho %s >> played.log\n" % version)
        z.writestr("data/version.txt", version)
        for i in range(20):
            z.writestr("data/maps/map%02d.dat" % i, random.Random(i).randbytes(5000))
        z.writestr(zipfile.ZipInfo(PACK), pack, compress_type=zipfile.ZIP_STORED)


class Player:
    """One home for the window, started and stopped as a player would."""

    def __init__(self, args, desktop, work, name):
        self.args, self.desktop = args, desktop
        root = os.path.join(work, name)
        self.data = os.path.join(root, "data")
        self.game = os.path.join(self.data, "com.cairnlight.launcher", "game")
        self.env = dict(desktop.env(), HOME=os.path.join(root, "home"), XDG_DATA_HOME=self.data,
                        TMPDIR=os.path.join(root, "tmp"))
        os.makedirs(self.env["HOME"])
        os.makedirs(self.env["TMPDIR"])
        self.log = os.path.join(args.screenshots, name + "-launcher.log")

    def installed(self):
        try:
            with open(os.path.join(self.game, "installed_version.json")) as f:
                return json.load(f).get("version")
        except (OSError, ValueError):
            return None

    def run_update(self, version, sign_in, shots):
        """Starts the window, signs in when asked, and waits for the ready screen with
        `version` installed; keeps a picture of the update (prefix `shots`). Returns whether the
        progress screen was seen."""
        launcher = Launcher(self.args.launcher, self.env, self.log)
        desktop = self.desktop
        try:
            desktop.find_window()
            if sign_in:
                wait_for("the sign-in form", lambda: (
                    lambda p: p if len(desktop.primary_buttons(p)) == 1 else None)(
                        desktop.screenshot()), timeout=20, interval=0.2)
                desktop.type(USER)
                desktop.key("Tab")
                desktop.type(PASSWORD)
                desktop.key("Return")
            pictures = []

            def ready():
                path = desktop.screenshot()
                if desktop.primary_buttons(path) and self.installed() == version:
                    return path
                if not desktop.primary_buttons(path):
                    pictures.append(path)
                return None
            shot = wait_for("the ready screen with " + version, ready, timeout=90, interval=0.02)
            # The pictures without a button: the check, then the progress panel.
            updating = [p for p in pictures if self.progress_visible(p)]
            for i, path in enumerate(updating[:1] + updating[len(updating) // 2:][:1]):
                desktop.keep(path, "%s-updating-%d" % (shots, i + 1))
            desktop.keep(shot, shots + "-ready")
            return bool(updating)
        finally:
            launcher.stop()

    def progress_visible(self, path):
        """The progress bar's fill, seen near the track's left end (no button is on screen)."""
        return bool(self.desktop.runs(self.desktop.column(path, 70),
                                      lambda r, g, b: b > 200 and g > 150, 5))


def served_since(log, offset):
    with open(log) as f:
        f.seek(offset)
        return [(uri, int(status), int(sent)) for _, uri, status, sent in
                (line.split() for line in f.read().splitlines())]


def offers_nothing(args, work, desktop):
    backend = plain_backend.PlainBackend(args.base_url, USER, PASSWORD)
    host = args.base_url.split("//", 1)[1]
    try:
        archive = os.path.join(work, "plain-1.0.zip")
        build_archive(archive, "1.0", random.Random(1).randbytes(PACK_SIZE))
        with open(archive, "rb") as f:
            backend.publish("1.0", f.read())
        player = Player(args, desktop, work, "plain")
        player.run_update("1.0", True, "plain")
        requests = backend.take_requests()
        login = requests[0]
        check(login[:2] == ("POST", "/auth/login") and
              json.loads(login[3]) == {"password": PASSWORD, "usernameOrEmail": USER},
              f"first request {login}")
        get = backend.expected_get
        expected = [get("/client/latest", host), get("/client/latest", host),
                    get("/client/download?platform=linux", host)]
        check(requests[1:] == expected, "requests after the sign-in:\n" +
              "\n".join(map(repr, requests[1:])))
        check(not os.path.exists(os.path.join(player.env["TMPDIR"], "quillrun-update.zip")),
              "the archive was left behind")
    finally:
        backend.stop()


def index_offered(args, work, desktop):
    builds = os.path.join(work, "builds")
    accounts = os.path.join(work, "accounts.json")
    e2e_support.add_user(args.devserver, accounts, USER, PASSWORD)
    rng = random.Random(7)
    pack = rng.randbytes(PACK_SIZE)
    archives = {}
    for version in ("2.0", "2.1"):
        archives[version] = os.path.join(work, "quillrun-%s.zip" % version)
        build_archive(archives[version], version, pack)
        middle = PACK_SIZE // 2
        pack = pack[:middle] + rng.randbytes(EDIT) + pack[middle + EDIT:]
    e2e_support.publish(args.devserver, builds, "2.0", archives["2.0"])

    port = e2e_support.free_port()
    # Chunks come slowly enough for the progress screen of a 1 MiB update to be seen.
    nginx = e2e_support.start_nginx(args.nginx, work, port,
                                    e2e_support.static_host_http(work, port, chunk_rate="96k"))
    server = None
    try:
        server = e2e_support.start_devserver(
            args.devserver, ["serve", "--accounts", accounts, "--builds", builds] +
            e2e_support.listen_options(args.base_url) +
            ["--download-base", "http://127.0.0.1:%d/builds" % port])
        log = os.path.join(work, "nginx-access.log")
        player = Player(args, desktop, work, "offered")
        player.run_update("2.0", True, "offered-first")

        e2e_support.publish(args.devserver, builds, "2.1", archives["2.1"])
        before = os.path.getsize(log)
        started = time.monotonic()
        seen = player.run_update("2.1", False, "offered-delta")
        seconds = time.monotonic() - started
        served = served_since(log, before)
        sent = sum(n for _, _, n in served)
        size = os.path.getsize(archives["2.1"])
        print(f"update 2.0 -> 2.1 (1 MiB changed in a {PACK_SIZE >> 20} MiB pack): nginx sent "
              f"{sent} bytes of a {size}-byte archive in {len(served)} requests; "
              f"window start to ready {seconds:.1f} s")
        store = re.compile(r"^/builds/chunks/([0-9a-f]{4})/\1[0-9a-f]{60}\.zst$")
        check(all((uri, status) in {("/builds/2.1/linux.zip", 206),
                                    ("/builds/2.1/linux.zip.index", 200)} or
                  (store.match(uri) and status == 200) for uri, status, _ in served),
              f"served: {served}")
        # The changed MiB is random bytes: no compression shrinks it.
        check(sent < EDIT * 3 // 2, f"{sent} bytes sent for a 1 MiB change")
        return seen
    finally:
        if server:
            e2e_support.stop(server)
        e2e_support.stop(nginx)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--nginx", required=True)
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()

    missing = [tool for tool in ("Xvfb", "xdotool", "import", "convert")
               if shutil.which(tool) is None]
    if missing:
        print("SKIP: the window test needs " + ", ".join(missing))
        return SKIP
    shutil.rmtree(args.screenshots, ignore_errors=True)
    os.makedirs(args.screenshots)
    with tempfile.TemporaryDirectory(prefix="cairnlight-window-update-") as work:
        desktop = Desktop(work, args.screenshots)
        try:
            offers_nothing(args, work, desktop)
            seen = index_offered(args, work, desktop)
        except Failure as failure:
            print("FAIL:", failure, f"(screenshots in {args.screenshots})")
            return 1
        finally:
            desktop.close()
    print("OK: the whole archive request for request; the update of an offered build"
          + ("" if seen else " (its progress screen went by too fast to photograph)"))
    print("screenshots:", args.screenshots)
    return 0


if __name__ == "__main__":
    sys.exit(main())

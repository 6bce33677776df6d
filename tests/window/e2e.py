#!/usr/bin/env python3
"""The real launcher window under Xvfb, driven with xdotool as a player would: sign in (a wrong
password first), watch the update install, play, restart signed in, sign out. Checks what lands
on disk and saves a screenshot of every screen. Exit 77 (skipped) without Xvfb or xdotool."""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse
import zipfile

SKIP = 77
USER = "alice"
PASSWORD = "correct horse"
VERSION = "1.4.2"
WIDTH, HEIGHT = 420, 620
SCREEN_W, SCREEN_H = 1024, 768
# A stored (incompressible) file large enough for the progress screen to stay up for a moment.
BIG_FILE_BYTES = 96 * 1024 * 1024


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, predicate, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise Failure("timed out waiting for " + what)


class Desktop:
    """An Xvfb display with the launcher's window on it."""

    def __init__(self, work, shots):
        self.shots = shots
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        check(number, "Xvfb did not start")
        self.display = ":" + number
        self.work = work
        self.window = None
        self.shot_count = 0
        self.kept = 0

    def env(self):
        return dict(os.environ, DISPLAY=self.display)

    def run(self, *argv, check_ok=True):
        done = subprocess.run(list(argv), env=self.env(), capture_output=True, text=True, timeout=30)
        if check_ok and done.returncode != 0:
            raise Failure(f"{argv[0]} failed: {done.stderr.strip()}")
        return done.stdout

    def find_window(self):
        out = wait_for("the launcher window", lambda: self.run(
            "xdotool", "search", "--onlyvisible", "--name", "^Cairnlight Launcher$",
            check_ok=False).split())
        self.window = out[0]
        return self.window

    def geometry(self):
        fields = {}
        for line in self.run("xdotool", "getwindowgeometry", "--shell", self.window).splitlines():
            key, _, value = line.partition("=")
            fields[key] = int(value) if value.isdigit() else value
        return fields

    def screenshot(self):
        """A picture of the whole screen in the work folder; keep() files it with the others."""
        self.shot_count += 1
        path = os.path.join(self.work, f"shot-{self.shot_count}.png")
        self.run("import", "-window", "root", path)
        return path

    def keep(self, path, name):
        self.kept += 1
        target = os.path.join(self.shots, f"{self.kept:02d}-{name}.png")
        shutil.copyfile(path, target)
        return target

    def column(self, path, x):
        """Pixel colours of one window column, top to bottom, as (r, g, b) tuples."""
        g = self.geometry()
        out = subprocess.run(
            ["convert", path, "-crop", f"1x{HEIGHT}+{g['X'] + x}+{g['Y']}", "+repage",
             "-depth", "8", "txt:-"], capture_output=True, text=True, check=True).stdout
        colours = []
        for line in out.splitlines()[1:]:
            rgb = line.split("(", 1)[1].split(")", 1)[0].split(",")[:3]
            colours.append(tuple(int(float(c)) for c in rgb))
        return colours

    @staticmethod
    def runs(column, matches, min_length):
        found, start = [], None
        for y, rgb in enumerate(column + [None]):
            hit = rgb is not None and matches(*rgb)
            if hit and start is None:
                start = y
            elif not hit and start is not None:
                if y - start >= min_length:
                    found.append((start, y - 1))
                start = None
        return found

    def brightness(self, path):
        """Mean brightness of the window area, 0 to 1."""
        g = self.geometry()
        return float(subprocess.run(
            ["convert", path, "-crop", f"{WIDTH}x{HEIGHT}+{g['X']}+{g['Y']}", "+repage",
             "-format", "%[fx:mean]", "info:"], capture_output=True, text=True, check=True).stdout)

    def primary_buttons(self, path):
        """Rows (top, bottom) of the gradient buttons, seen in a column left of their captions."""
        return self.runs(self.column(path, 100),
                         lambda r, g, b: b > 235 and 100 < r < 200 and g > 120, 20)

    def text_inputs(self, path):
        """Rows of the dark input boxes, seen in their left padding."""
        return self.runs(self.column(path, 70),
                         lambda r, g, b: r <= 18 and g <= 22 and 24 <= b <= 33, 25)

    def click(self, x, y):
        self.run("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def type(self, text):
        self.run("xdotool", "windowfocus", "--sync", self.window)
        self.run("xdotool", "type", "--delay", "20", text)

    def key(self, *keys):
        self.run("xdotool", "windowfocus", "--sync", self.window)
        self.run("xdotool", "key", *keys)

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait(10)


def make_build(make_demo_build, path, work):
    demo = os.path.join(work, "demo.zip")
    subprocess.run([make_demo_build, demo], check=True, capture_output=True)
    with zipfile.ZipFile(demo) as source, zipfile.ZipFile(path, "w") as target:
        for info in source.infolist():
            target.writestr(info, source.read(info))
        with target.open(zipfile.ZipInfo("data/world.pak"), "w", force_zip64=True) as big:
            block = os.urandom(1 << 20)
            for _ in range(BIG_FILE_BYTES >> 20):
                big.write(block)


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read())


def file_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Launcher:
    def __init__(self, path, env, log_path):
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen([path], env=env, stdout=self.log, stderr=self.log)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def flow(args, work, desktop):
    data = os.path.join(work, "data")
    app_dir = os.path.join(data, "com.cairnlight.launcher")
    game = os.path.join(app_dir, "game")
    session_file = os.path.join(app_dir, "launcher_session.json")
    env = dict(desktop.env(), HOME=os.path.join(work, "home"), XDG_DATA_HOME=data,
               TMPDIR=os.path.join(work, "tmp"))
    os.makedirs(env["HOME"])
    os.makedirs(env["TMPDIR"])
    log_path = os.path.join(args.screenshots, "launcher.log")

    launcher = Launcher(args.launcher, env, log_path)
    try:
        window = desktop.find_window()
        g = desktop.geometry()
        check((g["WIDTH"], g["HEIGHT"]) == (WIDTH, HEIGHT), f"window size {g}")
        check((g["X"], g["Y"]) == ((SCREEN_W - WIDTH) // 2, (SCREEN_H - HEIGHT) // 2),
              f"window not centred: {g}")
        hints = desktop.run("xprop", "-id", window, "WM_NORMAL_HINTS")
        check(f"minimum size: {WIDTH} by {HEIGHT}" in hints and
              f"maximum size: {WIDTH} by {HEIGHT}" in hints, "window is resizable:\n" + hints)

        # Sign-in form: one gradient button (Sign In), focus in the user name field. Until it
        # shows, every picture of the window must be dark: no white flash while the page loads.
        def sign_in_form():
            path = desktop.screenshot()
            brightness = desktop.brightness(path)
            check(brightness < 0.25, f"the window flashed light while loading ({brightness:.2f})")
            return path if len(desktop.primary_buttons(path)) == 1 else None
        shot = wait_for("the sign-in form", sign_in_form, timeout=20, interval=0)
        desktop.keep(shot, "sign-in")
        check(not os.path.exists(session_file), "a session was saved before sign-in")

        desktop.type(USER)
        desktop.key("Tab")
        desktop.type("wrong password")
        desktop.key("Return")
        # The backend takes a while to check a password (Argon2id), longer on a busy machine; the
        # form must come back with its button, whatever the wait (first past the click itself).
        time.sleep(1.0)
        def form_again():
            path = desktop.screenshot()
            return path if len(desktop.primary_buttons(path)) == 1 else None
        try:
            shot = wait_for("the sign-in form after an error", form_again, timeout=15)
        except Failure:
            desktop.keep(desktop.screenshot(), "sign-in-error")
            raise Failure("the sign-in form went away after an error")
        shot = desktop.keep(shot, "sign-in-error")
        check(not os.path.exists(session_file), "a failed sign-in saved a session")

        # The form keeps what was typed: back to the password field, replace it, submit.
        inputs = desktop.text_inputs(shot)
        check(len(inputs) == 2, f"expected two text inputs on the form, found {inputs}")
        desktop.click(WIDTH // 2, sum(inputs[1]) // 2)
        desktop.key("ctrl+a")
        desktop.type(PASSWORD)
        desktop.key("Return")

        # Checking, then the download: keep taking pictures until the ready screen shows.
        without_buttons = []
        def ready():
            path = desktop.screenshot()
            if desktop.primary_buttons(path):
                if os.path.exists(os.path.join(game, "installed_version.json")):
                    return path
            else:
                without_buttons.append(path)
            return None
        ready_shot = wait_for("the ready screen", ready, timeout=60, interval=0.05)
        # The first picture shows the check or the start of the download, the last the install.
        for path in sorted(set(without_buttons[:1] + without_buttons[-1:]), key=without_buttons.index):
            desktop.keep(path, "in-progress")
        desktop.keep(ready_shot, "ready")

        saved = read_json(session_file)
        check(list(saved) == ["access", "refresh"] and all(isinstance(v, str) for v in saved.values()),
              f"saved session: {saved}")
        check(file_mode(session_file) & 0o077 == 0, "launcher_session.json readable by others")
        check(read_json(os.path.join(game, "installed_version.json")) == {"version": VERSION},
              "installed_version.json")
        check(os.path.isfile(os.path.join(game, "Quillrun")), "Quillrun not installed")
        check(os.path.getsize(os.path.join(game, "data", "world.pak")) == BIG_FILE_BYTES,
              "data/world.pak incomplete")
        check(not os.path.exists(os.path.join(env["TMPDIR"], "quillrun-update.zip")),
              "the downloaded archive was left behind")

        # Play, twice: each press starts the game once.
        (top, bottom), = desktop.primary_buttons(ready_shot)
        play_y = (top + bottom) // 2
        played = os.path.join(game, "played.log")
        for count in (1, 2):
            desktop.click(WIDTH // 2, play_y)
            wait_for(f"game start {count}", lambda: os.path.exists(played) and
                     len(open(played).read().splitlines()) == count)
            time.sleep(0.3)
        desktop.keep(desktop.screenshot(), "played")
        game_session = read_json(os.path.join(game, "session.json"))
        check(game_session == saved, f"session.json {game_session} != saved {saved}")
        check(file_mode(os.path.join(game, "session.json")) & 0o077 == 0,
              "session.json readable by others")
    finally:
        launcher.stop()

    # Remembered: a new start goes straight to the ready screen, then Sign out.
    launcher = Launcher(args.launcher, env, log_path)
    try:
        desktop.find_window()
        shot = wait_for("the ready screen after a restart", lambda: (
            lambda p: p if desktop.primary_buttons(p) else None)(desktop.screenshot()),
            timeout=20, interval=0.3)
        desktop.keep(shot, "remembered")
        (top, bottom), = desktop.primary_buttons(shot)
        check(bottom - top > 45, "expected the Play button, not Sign In, after a restart")
        desktop.click(WIDTH // 2, bottom + 26)  # the Sign out link sits below Play
        wait_for("sign-out to delete the saved session", lambda: not os.path.exists(session_file))
        time.sleep(0.5)
        path = desktop.keep(desktop.screenshot(), "signed-out")
        check(len(desktop.primary_buttons(path)) == 1, "the sign-in form did not come back")
        check(os.path.exists(os.path.join(game, "installed_version.json")),
              "sign-out removed the installed build")
    finally:
        launcher.stop()
    return bool(without_buttons)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--make-build", required=True)
    parser.add_argument("--base-url", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()

    missing = [tool for tool in ("Xvfb", "xdotool", "xprop", "import", "convert", "zip")
               if shutil.which(tool) is None]
    if missing:
        print("SKIP: the window test needs " + ", ".join(missing) +
              " (packages xvfb, xdotool, x11-utils, imagemagick, zip)")
        return SKIP

    url = urllib.parse.urlsplit(args.base_url)
    shutil.rmtree(args.screenshots, ignore_errors=True)
    os.makedirs(args.screenshots)
    with tempfile.TemporaryDirectory(prefix="cairnlight-window-") as work:
        build = os.path.join(work, "build.zip")
        make_build(args.make_build, build, work)
        password_file = os.path.join(work, "password")
        with open(password_file, "w") as f:
            f.write(PASSWORD)
        server = subprocess.Popen(
            [args.devserver, "--host", url.hostname, "--port", str(url.port or 80), "--user", USER,
             "--password-file", password_file, "--build", build, "--version", VERSION],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        desktop = None
        try:
            line = server.stdout.readline()
            check(line.startswith("listening on"),
                  f"devserver did not start (is {url.netloc} free?): {line!r}")
            desktop = Desktop(work, args.screenshots)
            progress_seen = flow(args, work, desktop)
        except Failure as failure:
            print("FAIL:", failure, f"(screenshots in {args.screenshots})")
            return 1
        finally:
            if desktop:
                desktop.close()
            server.terminate()
            server.wait(10)
    print("OK: signed in, updated, played twice, restarted signed in, signed out"
          + ("" if progress_seen else " (the progress panel went by too fast to photograph)"))
    print("screenshots:", args.screenshots)
    return 0


if __name__ == "__main__":
    sys.exit(main())

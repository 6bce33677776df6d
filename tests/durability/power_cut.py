#!/usr/bin/env python3
"""Power cuts on a real file system: the launcher's data directory on a small ext4 file system on
a loop device, `cairnlight update` against cairnlight-devserver, and at a chosen moment the power
cut as xfstests emulates it (FS_IOC_SHUTDOWN without flushing the log: whatever the file system
had not yet committed is lost). Then the file system is unmounted and mounted again (its journal
replays) and the launcher runs on what is left.

After each cut the install must be the old build whole, the new one whole, or a state the
launcher knows as unfinished; once `status` has run, a recorded version must be exactly that
build's files; and a clean `update` must end at exactly the new build, which `verify --full`
accepts.

Runs in its own mount and network namespaces (its mounts and its backend on the compiled-in
address are seen by nothing else). Needs root and loop devices; without them it says why and
exits 77 (skipped)."""

import argparse
import fcntl
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import e2e_support

SKIP = 77
USER, PASSWORD = "player", "moor and cairn"
FS_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
FS_GOINGDOWN_FLAGS_NOLOGFLUSH = 2
IMAGE_SIZE = 96 << 20
PACK = "data/pack.bin"
PACK_SIZE = 3 << 20  # built from chunks when it changes (1 MiB and more)


def skip(reason):
    print("SKIPPED: " + reason, flush=True)
    sys.exit(SKIP)


def build_files(version, change):
    """The files of a build: 1.0, or 1.1 with `change` "small" (small files changed or new, by
    their entry ranges) or "pack" (100 KiB inside the big file, by chunks)."""
    rng = random.Random("pack")
    pack = bytearray(rng.randbytes(PACK_SIZE))
    files = {"Quillrun": b"#!/bin/sh\necho %s >> played.log\n" % version.encode(),
             PACK: bytes(pack), "old-only.txt": b"only in 1.0\n"}
    for i, name in enumerate("abcd"):
        files["data/%s.bin" % name] = random.Random("small" + name).randbytes(60_000 + i)
    if version == "1.0":
        return files
    del files["old-only.txt"]
    if change == "small":
        for name in "ab":
            files["data/%s.bin" % name] = random.Random("new" + name).randbytes(50_000)
        files["maps/new.map"] = random.Random("map").randbytes(40_000)
    else:
        pack[PACK_SIZE // 2:PACK_SIZE // 2 + (100 << 10)] = random.Random("edit").randbytes(100 << 10)
        files[PACK] = bytes(pack)
    return files


def write_archive(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs)


def cut_power(mountpoint):
    fd = os.open(mountpoint, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.ioctl(fd, FS_IOC_SHUTDOWN, struct.pack("I", FS_GOINGDOWN_FLAGS_NOLOGFLUSH))
    finally:
        os.close(fd)


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


# The moments: what the player had, what is published, how the update is run and where it is cut.
# ("rename", N): just before the Nth rename from update_staging/ into game/ (a commit's);
# ("in place", N): just before the Nth rename of a file written in game/ to its name;
# "end": just after the command said "Installed".
MOMENTS = [
    ("range commit, at its first rename", "1.0", "small", ["update"], ("rename", 1)),
    ("range commit, at its last rename", "1.0", "small", ["update"], ("rename", 4)),
    ("range update, just after \"Installed 1.1\"", "1.0", "small", ["update"], "end"),
    ("chunk commit, at its first rename", "1.0", "pack", ["update"], ("rename", 1)),
    ("chunk update, just after \"Installed 1.1\"", "1.0", "pack", ["update"], "end"),
    ("first install (in place), at its third file", None, "small", ["update"], ("in place", 3)),
    ("first install (in place), just after its end", None, "small", ["update"], "end"),
    ("whole archive (in place), just after its end", "1.0", "small", ["update", "--full"], "end"),
]


class Machine:
    """The data directory on ext4 on a loop device, and the backend, in this namespace."""

    def __init__(self, args, work):
        self.args, self.work = args, work
        self.image = os.path.join(work, "disk.img")
        self.mnt = os.path.join(work, "mnt")
        os.makedirs(self.mnt)
        self.device = None
        self.env = dict(os.environ, HOME=os.path.join(self.mnt, "home"),
                        XDG_DATA_HOME=os.path.join(self.mnt, "data"),
                        TMPDIR=os.path.join(self.mnt, "tmp"))
        self.data = os.path.join(self.mnt, "data", "com.cairnlight.launcher")
        self.game = os.path.join(self.data, "game")
        self.accounts = os.path.join(work, "accounts.json")
        e2e_support.add_user(args.devserver, self.accounts, USER, PASSWORD)

    def format(self):
        with open(self.image, "wb") as f:
            f.truncate(IMAGE_SIZE)
        run("mkfs.ext4", "-q", "-F", self.image)
        self.mount()
        for d in ("home", "data", "tmp"):
            os.makedirs(os.path.join(self.mnt, d))

    def mount(self):
        self.device = run("losetup", "--find", "--show", self.image).stdout.strip()
        run("mount", "-t", "ext4", self.device, self.mnt)

    def unmount(self):
        if self.device:
            subprocess.run(["umount", self.mnt], capture_output=True)
            subprocess.run(["losetup", "-d", self.device], capture_output=True)
            self.device = None

    def cli(self, *argv, stdin=""):
        return e2e_support.run_cli(self.args.cli, list(argv), self.env, stdin=stdin, timeout=120)

    def serve(self, builds):
        return e2e_support.start_devserver(
            self.args.devserver, ["serve", "--accounts", self.accounts, "--builds", builds] +
            e2e_support.listen_options(self.args.base_url))

    def tree(self):
        found = {}
        for top, dirs, names in os.walk(self.game):
            for name in names:
                path = os.path.join(top, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.game)] = f.read()
        return found

    def recorded(self):
        try:
            with open(os.path.join(self.game, "installed_version.json")) as f:
                import json
                return json.load(f).get("version")
        except (OSError, ValueError):
            return None

    def marked(self):
        return os.path.exists(os.path.join(self.data, "unfinished_update.json"))


def describe(tree, builds):
    """What the install holds, against the builds it may be: "1.0 whole", or a count of files
    that are neither build's (empty ones named)."""
    files = {k: v for k, v in tree.items() if k not in ("installed_version.json", "played.log")}
    for version in ("1.1", "1.0"):
        wanted = builds.get(version)
        if wanted is not None and all(files.get(n) == d for n, d in wanted.items()):
            return version + " whole"
    known = [b for b in builds.values() if b is not None]
    wrong = [n for n, d in files.items() if all(b.get(n) != d for b in known)]
    empty = [n for n in wrong if not files[n]]
    new = sum(files.get(n) == d for n, d in builds["1.1"].items())
    text = ("%d of the %d files of 1.1 in place" % (new, len(builds["1.1"])) if not wrong else
            "%d file(s) neither build's" % len(wrong))
    if empty:
        text += " (%d empty)" % len(empty)
    return text


def check_moment(machine, moment):
    """Runs one moment; returns (what the cut left, what `status` made of it, the re-run, ok)."""
    name, old, change, command, cut_at = moment
    builds_dir = os.path.join(machine.work, "builds")
    shutil.rmtree(builds_dir, ignore_errors=True)
    builds = {"1.0": build_files("1.0", change), "1.1": build_files("1.1", change)}
    for version in ("1.0", "1.1"):
        write_archive(os.path.join(machine.work, version + ".zip"), builds[version])
    machine.format()
    server = None
    try:
        first = "1.0" if old else "1.1"
        e2e_support.publish(machine.args.devserver, builds_dir, first,
                            os.path.join(machine.work, first + ".zip"))
        if not old:
            builds["1.0"] = None
        server = machine.serve(builds_dir)
        code, _, err = machine.cli("login", USER, stdin=PASSWORD + "\n")
        assert code == 0, err
        if old:
            code, _, err = machine.cli("update")
            assert code == 0 and "Installed 1.0" in err, err
            e2e_support.publish(machine.args.devserver, builds_dir, "1.1",
                                os.path.join(machine.work, "1.1.zip"))
        os.sync()  # what the player had is on the disk; the cut takes only what follows

        env = dict(machine.env)
        if cut_at != "end":
            kind, nth = cut_at
            env.update(LD_PRELOAD=machine.args.stop_lib, STOP_AT_RENAME_NTH=str(nth),
                       STOP_AT_RENAME_FROM=os.path.join(machine.data, "update_staging")
                       if kind == "rename" else machine.game,
                       STOP_AT_RENAME_INTO=machine.game)
        update = subprocess.Popen([machine.args.cli, *command], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if cut_at != "end":
            deadline = time.monotonic() + 60
            while process_state(update.pid) not in ("T", None) and time.monotonic() < deadline:
                time.sleep(0.005)
            if update.poll() is not None:
                out, err = update.communicate()
                return ("never reached the moment: " + err.strip()[-200:], "", "", False)
            cut_power(machine.mnt)
            update.kill()
            update.communicate()
        else:
            out, err = update.communicate(timeout=120)
            if update.returncode != 0 or "Installed 1.1" not in err:
                return ("the update failed: " + err.strip()[-200:], "", "", False)
            cut_power(machine.mnt)
        machine.unmount()
        machine.mount()

        left = describe(machine.tree(), builds)
        left += ", recorded %s" % machine.recorded()
        if machine.marked():
            left += ", marked unfinished"
        staged = sum(len(names) for _, _, names in
                     os.walk(os.path.join(machine.data, "update_staging")))
        if staged:
            left += ", %d staged file(s)" % staged
        ok = True

        code, out, err = machine.cli("status")
        recorded = machine.recorded()
        after_status = describe(machine.tree(), builds) + ", recorded %s" % recorded
        if machine.marked():
            after_status += ", marked unfinished"
        elif recorded in builds and builds[recorded] is not None:
            tree = machine.tree()
            wrong = [n for n, d in builds[recorded].items() if tree.get(n) != d]
            if wrong:
                ok = False
                after_status += " -- WRONG: %d file(s) recorded as %s are not (%s)" % (
                    len(wrong), recorded, ", ".join(
                        "%s: %d bytes" % (n, len(tree.get(n, b""))) for n in sorted(wrong)))

        code, out, err = machine.cli("update")
        tree = machine.tree()
        wrong = [n for n, d in builds["1.1"].items() if tree.get(n) != d]
        if code != 0:
            rerun, ok = "update failed: " + err.strip()[-200:], False
        elif wrong:
            rerun, ok = "NOT exact: %d file(s) differ (%s)" % (len(wrong), ", ".join(
                sorted(wrong))), False
        else:
            code, out, err = machine.cli("verify", "--full")
            rerun = "1.1 exact" + (", verify --full passes" if code == 0 else
                                   ", verify --full FAILS: " + (out + err).strip()[-200:])
            ok = ok and code == 0 and machine.recorded() == "1.1"
        return (left, after_status, rerun, ok)
    finally:
        if server:
            e2e_support.stop(server)
        machine.unmount()


def inside(args):
    run("ip", "link", "set", "lo", "up")
    for tool in ("mkfs.ext4", "losetup", "mount", "umount"):
        if not shutil.which(tool):
            skip(tool + " is missing")
    work = tempfile.mkdtemp(prefix="cairnlight-power-cut-")
    try:
        probe = os.path.join(work, "probe.img")
        with open(probe, "wb") as f:
            f.truncate(1 << 20)
        attached = subprocess.run(["losetup", "--find", "--show", probe], capture_output=True,
                                  text=True)
        if attached.returncode != 0:
            skip("no loop device can be attached: " + attached.stderr.strip())
        run("losetup", "-d", attached.stdout.strip())

        machine = Machine(args, work)
        failures = 0
        print("%-48s | %-50s | %-40s | %s" % ("moment", "left by the cut", "after status",
                                                "after a clean update"))
        for moment in MOMENTS:
            if args.only and args.only not in moment[0]:
                continue
            left, after_status, rerun, ok = check_moment(machine, moment)
            failures += not ok
            print("%-48s | %-50s | %-40s | %s%s" % (moment[0], left, after_status, rerun,
                                                    "" if ok else "   <== FAILED"), flush=True)
        print("%d of %d power-cut points failed" % (failures, len(MOMENTS)))
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--devserver", required=True)
    parser.add_argument("--stop-lib", required=True)
    parser.add_argument("--base-url", default="http://127.0.0.1:8080")
    parser.add_argument("--only", help="run only the moments whose name holds this text")
    args = parser.parse_args()
    if os.environ.get("CAIRNLIGHT_POWER_CUT_NAMESPACE") == "1":
        sys.exit(inside(args))
    if os.geteuid() != 0:
        skip("needs root (loop devices, mounts, FS_IOC_SHUTDOWN)")
    if not os.path.exists("/dev/loop-control"):
        skip("no loop devices here (/dev/loop-control is missing)")
    for tool in ("unshare", "ip"):
        if not shutil.which(tool):
            skip(tool + " is missing")
    # A container may refuse new namespaces even to root.
    probe = subprocess.run(["unshare", "--mount", "--net", "--", "true"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        skip("no mount and network namespaces here: " + probe.stderr.strip())
    env = dict(os.environ, CAIRNLIGHT_POWER_CUT_NAMESPACE="1")
    try:
        done = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "--",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]], env=env)
    except OSError as error:
        skip("unshare failed: %s" % error)
    sys.exit(done.returncode)


if __name__ == "__main__":
    main()

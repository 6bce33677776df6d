#!/usr/bin/env python3
"""Signed builds end to end: builds published with the tests' studio key, cairnlight-devserver
answering downloads with a redirect to nginx, which serves the builds directory as plain files
(as any static host or CDN would, tampered files included), a launcher that pins that key (`--cli`) and one that pins none
(`--unpinned-cli`). Every tampered input a host could hand out goes through every update path
(whole archive, entry ranges, chunks, the window's download_and_install, which takes the
ranges and chunks as the backend offers the build's index, repair): each is refused
with a message that says what failed and the installed build stays as it was, or (where a path
never uses the tampered bytes) the genuine build is installed. Prints the table of outcomes."""

import hashlib
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import unittest
import zipfile
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import e2e_support

ARGS = None
USER, PASSWORD = "player", "moor and cairn"
PACK_SIZE, EDIT = (1 << 20) + (256 << 10), 64 << 10
SMALL_FILES = 8
BASE_PACK = random.Random("pack").randbytes(PACK_SIZE)

NGINX_HTTP = """
  default_type application/octet-stream;
  log_format uri '$uri';
  access_log {work}/nginx-access.log uri;
  server {{
    listen 127.0.0.1:{port};
    root {work};
    location / {{ }}
  }}"""

INSTALLED = "installed"  # the outcome of an update that installed the genuine build
# Refused with any message, or the genuine build installed: a path that reads only some of the
# archive's bytes (entry ranges, chunks) may never fetch the flipped one.
NEVER_TAMPERED = None


def build_files(version, n, pack_seed):
    """The build `version`, the n-th published: one changed small file (for the entry ranges),
    and a stretch in the middle of the pack made from `pack_seed` (changed for the chunk path)."""
    rng = random.Random(pack_seed)
    middle = PACK_SIZE // 2
    pack = BASE_PACK[:middle] + rng.randbytes(EDIT) + BASE_PACK[middle + EDIT:]
    files = {"Quillrun": b"#!/bin/sh\necho %s >> played.log\n" % version.encode(),
             "data/pack.bin": pack, "readme.txt": b"Brindlemoor\n" * 100}
    for i in range(SMALL_FILES):
        seed = (i, version) if i == n % SMALL_FILES else (i,)
        files["data/small-%02d.txt" % i] = random.Random(repr(seed)).randbytes(2000)
    return files


def same_crc_forgery(original):
    """Other bytes of the same size and CRC-32: the first byte changed, the last four chosen so
    that the CRC comes out as before (CRC-32 is linear, so it is a small linear system)."""
    data = bytearray(original)
    data[0] ^= 0x55
    n, base, want = len(data), zlib.crc32(data), zlib.crc32(original)
    basis = {}  # pivot bit -> (effect on the CRC, bits of the tail that make it)
    for bit in range(32):
        probe = bytearray(data)
        probe[n - 4 + bit // 8] ^= 1 << (bit % 8)
        effect, combo = zlib.crc32(probe) ^ base, 1 << bit
        for pivot in sorted(basis, reverse=True):
            if effect >> pivot & 1:
                effect ^= basis[pivot][0]
                combo ^= basis[pivot][1]
        if effect:
            basis[effect.bit_length() - 1] = (effect, combo)
    rest, combo = base ^ want, 0
    for pivot in sorted(basis, reverse=True):
        if rest >> pivot & 1:
            rest ^= basis[pivot][0]
            combo ^= basis[pivot][1]
    for bit in range(32):
        if combo >> bit & 1:
            data[n - 4 + bit // 8] ^= 1 << (bit % 8)
    assert zlib.crc32(data) == want and data != original
    return bytes(data)


def flip(path, where):
    with open(path, "r+b") as f:
        size = f.seek(0, 2)
        at = {"start": 0, "middle": size // 2, "end": size - 1}[where]
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x20]))


class SignedBuilds(unittest.TestCase):
    outcomes = []
    pack_seed = "steady"

    @classmethod
    def setUpClass(cls):
        cls.home = e2e_support.ScratchHome("cairnlight-signed-")
        work = cls.work = cls.home.root
        cls.builds = os.path.join(work, "builds")
        cls.accounts = os.path.join(work, "accounts.json")
        cls.env, cls.game = cls.home.env, cls.home.game
        e2e_support.add_user(ARGS.devserver, cls.accounts, USER, PASSWORD)
        # git keeps no mode: the key file as keygen would leave it.
        cls.key = os.path.join(work, "studio.key")
        shutil.copyfile(ARGS.studio_key, cls.key)
        os.chmod(cls.key, 0o600)
        cls.stranger = os.path.join(work, "stranger.key")
        subprocess.run([ARGS.devserver, "keygen", "--out", cls.stranger], check=True,
                       capture_output=True)
        cls.published = {}
        cls.publish("1.0")
        nginx_port = e2e_support.free_port()
        cls.nginx = e2e_support.start_nginx(ARGS.nginx, work, nginx_port,
                                            NGINX_HTTP.format(work=work, port=nginx_port))
        cls.server = e2e_support.start_devserver(
            ARGS.devserver, ["serve", "--accounts", cls.accounts, "--builds", cls.builds] +
            e2e_support.listen_options(ARGS.base_url) +
            ["--download-base", "http://127.0.0.1:%d/builds" % nginx_port])
        code, _, err = e2e_support.run_cli(ARGS.cli, ["login", USER], cls.env,
                                           stdin=PASSWORD + "\n")
        assert code == 0, err

    @classmethod
    def tearDownClass(cls):
        e2e_support.stop(cls.server)
        e2e_support.stop(cls.nginx)
        print("\ntampered input | path | outcome", file=sys.stderr)
        for row in cls.outcomes:
            print(" | ".join(row), file=sys.stderr)
        cls.home.cleanup()

    @classmethod
    def publish(cls, version, key=None, builds=None):
        files = build_files(version, len(cls.published), cls.pack_seed)
        archive = os.path.join(cls.work, "quillrun-%s.zip" % version)
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in files.items():
                z.writestr(name, data)
        subprocess.run([ARGS.devserver, "publish", "--builds", builds or cls.builds, "--version",
                        version, "--signing-key", key or cls.key, archive],
                       check=True, capture_output=True)
        if builds is None:
            cls.published[version] = files
        return files

    def cli(self, *argv, cli=None):
        return e2e_support.run_cli(cli or ARGS.cli, argv, self.env, timeout=120)

    def installed_version(self):
        with open(os.path.join(self.game, "installed_version.json")) as f:
            return json.load(f)["version"]

    def assert_install_is(self, version):
        self.assertEqual(self.installed_version(), version)
        for name, data in self.published[version].items():
            with open(os.path.join(self.game, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest(),
                                 name)

    def assert_signed_state(self, version):
        """The install keeps the statement it accepted and the signed SHA-256 of every file."""
        db = sqlite3.connect(os.path.join(self.home.data, "install_state.sqlite"))
        try:
            rows = dict(db.execute("SELECT name, sha256 FROM files").fetchall())
            statements = [v for (v,) in db.execute("SELECT version FROM accepted_statements")]
        finally:
            db.close()
        self.assertIn(version, statements)
        self.assertEqual(rows, {name: hashlib.sha256(data).digest()
                                for name, data in self.published[version].items()})

    def version_dir(self, version):
        return os.path.join(self.builds, version)

    # ---- Tampered inputs: each changes the host's files of `version` (`previous` is the build
    # installed before it) and returns what the refusal must say (INSTALLED: nothing to refuse).

    def tamper(self, name, path, version, previous):
        d = self.version_dir(version)
        statement, signature = (os.path.join(d, "linux.zip" + s) for s in (".statement", ".sig"))
        if name == "missing signature":
            os.remove(signature)
            return "build refused: its signature is missing"
        if name == "missing statement (unsigned build)":
            os.remove(statement)
            return "build refused: it is not signed"
        if name == "signature by an unpinned key":
            other = os.path.join(self.work, "stranger-builds")
            shutil.rmtree(other, ignore_errors=True)
            # The same archive bytes, stated and signed by a key the launcher does not pin.
            os.makedirs(other)
            archive = os.path.join(self.work, "stranger.zip")
            shutil.copyfile(os.path.join(d, "linux.zip"), archive)
            subprocess.run([ARGS.devserver, "publish", "--builds", other, "--version", version,
                            "--signing-key", self.stranger, archive], check=True,
                           capture_output=True)
            for suffix in (".statement", ".sig"):
                shutil.copyfile(os.path.join(other, version, "linux.zip" + suffix),
                                os.path.join(d, "linux.zip" + suffix))
            return "which this launcher does not trust"
        if name == "signature over other bytes":
            shutil.copyfile(os.path.join(self.version_dir(previous), "linux.zip.sig"), signature)
            return "build refused: its signature does not match its statement"
        if name == "statement naming another version":
            for suffix in (".statement", ".sig"):
                shutil.copyfile(os.path.join(self.version_dir(previous), "linux.zip" + suffix),
                                os.path.join(d, "linux.zip" + suffix))
            return "build refused: its statement names version %s, not %s" % (previous, version)
        if name == "statement over the cap":
            with open(statement, "ab") as f:
                f.write(b"x" * 5000)
            return "build refused: its statement is larger than 4096 bytes"
        if name == "signature over the cap":
            with open(signature, "ab") as f:
                f.write(b" " * 2000)
            return "build refused: its signature is larger than 1024 bytes"
        if name == "statement that parses only after a signature failure":
            with open(statement, "wb") as f:
                f.write(b"version %s\n" % version.encode())
            return "build refused: its signature does not match its statement"
        if name.startswith("archive byte flipped"):
            archive = os.path.join(d, "linux.zip")
            flip(archive, name.rsplit(" ", 1)[1])
            # A host that serves other bytes sends their digest too.
            with open(archive, "rb") as f:
                data = f.read()
            with open(os.path.join(d, "linux.json"), "w") as f:
                json.dump({"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}, f)
            if path == "whole archive":
                return "build refused: the archive differs from its signed SHA-256"
            return NEVER_TAMPERED
        if name == "file forged under the same CRC-32":
            # The file every path fetches (the executable, changed in each build; for a repair
            # the damaged one), same size and CRC-32 in a consistent archive: only its SHA-256
            # tells it apart.
            target = "data/small-03.txt" if path == "repair" else "Quillrun"
            archive = os.path.join(d, "linux.zip")
            with zipfile.ZipFile(archive) as z:
                entries = [(info.filename, z.read(info.filename)) for info in z.infolist()]
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
                for entry, data in entries:
                    z.writestr(entry, same_crc_forgery(data) if entry == target else data)
            with open(archive, "rb") as f:
                data = f.read()
            with open(os.path.join(d, "linux.json"), "w") as f:
                json.dump({"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}, f)
            if path == "whole archive":
                return "build refused: the archive differs from its signed SHA-256"
            return "build refused: %s differs from its signed SHA-256" % target
        if name.startswith("index byte flipped"):
            flip(os.path.join(d, "linux.zip.index"), name.rsplit(" ", 1)[1])
            return "build refused: the build's index differs from its signed SHA-256"
        if name == "chunk byte flipped":
            # Every chunk of the store the build's edit made: a chunk path that fetches one finds
            # it damaged and takes the file's entry range, checked against the signed index.
            for chunk in sorted(self.chunks_now() - self.chunks_before):
                flip(chunk, "middle")
            return INSTALLED
        raise AssertionError(name)

    # ---- The paths ----

    def run_path(self, path):
        if path == "whole archive":
            return self.cli("update", "--full")
        if path in ("entry ranges", "chunks"):
            return self.cli("update")
        if path == "window":
            code, out, err = e2e_support.invoke(ARGS.cli, self.env, "login",
                                                {"username": USER, "password": PASSWORD})
            self.assertEqual(code, 0, out + err)
            token = json.loads(out)["access"]
            return e2e_support.invoke(ARGS.cli, self.env, "download_and_install",
                                      {"accessToken": token})
        if path == "repair":
            return self.cli("repair")
        raise AssertionError(path)

    def check_case(self, path, tampered):
        current = self.installed_version()
        if path == "repair":
            # Repair fetches the installed build's own files again: the tampering is on them, and
            # the installed build is made the latest again (a studio's signed rollback).
            version, previous = current, "1.0"
            subprocess.run([ARGS.devserver, "rollback", "--builds", self.builds, "--signing-key",
                            self.key, version], check=True, capture_output=True)
            damaged = os.path.join(self.game, "data/small-03.txt")
            with open(damaged, "wb") as f:
                f.write(b"damaged")
            self.chunks_before = set()
        else:
            version, previous = "2.%d" % len(self.published), current
            self.chunks_before = self.chunks_now()
            self.publish(version)
        # The host's files as published, put back after the case.
        saved = {}
        for name in os.listdir(self.version_dir(version)):
            saved[os.path.join(self.version_dir(version), name)] = None
        for file in list(saved) + sorted(self.chunks_now() - self.chunks_before):
            with open(file, "rb") as f:
                saved[file] = f.read()
        expected = self.tamper(tampered, path, version, previous)
        log = os.path.join(self.work, "nginx-access.log")
        before = os.path.getsize(log)
        code, out, err = self.run_path(path)
        if path == "chunks" and tampered == "chunk byte flipped":
            # The chunk path ran: it fetched the damaged chunks, and took the file whole instead.
            with open(log) as f:
                f.seek(before)
                self.assertIn("/builds/chunks/", f.read())
        for file, data in saved.items():
            with open(file, "wb") as f:
                f.write(data)
        said = "\n".join(line for line in (out + err).splitlines()
                         if not line.startswith("download-progress "))
        message = said.strip().splitlines()[-1] if said.strip() else ""
        if expected == INSTALLED:
            self.assertEqual(code, 0, said)
        elif expected is not NEVER_TAMPERED:
            self.assertNotEqual(code, 0, said)
            self.assertIn(expected, said)
        outcome = "installed the genuine build" if code == 0 else "refused: " + message
        self.outcomes.append((tampered, path, outcome))
        if path == "repair" and code != 0:
            # Refused: the damaged file is as it was; with the host put right, repair mends it.
            with open(damaged, "rb") as f:
                self.assertEqual(f.read(), b"damaged")
            self.assertEqual(self.cli("repair")[0], 0, "repair after " + tampered)
        self.assert_install_is(version if code == 0 or path == "repair" else current)

    def chunks_now(self):
        root = os.path.join(self.builds, "chunks")
        return {os.path.join(dirpath, n) for dirpath, _, names in os.walk(root) for n in names}

    TAMPERED = ["missing signature", "missing statement (unsigned build)",
                "signature by an unpinned key", "signature over other bytes",
                "statement naming another version", "statement over the cap",
                "signature over the cap", "statement that parses only after a signature failure",
                "archive byte flipped at start", "archive byte flipped at middle",
                "archive byte flipped at end", "file forged under the same CRC-32",
                "index byte flipped at start",
                "index byte flipped at middle", "index byte flipped at end", "chunk byte flipped"]

    def test_1_every_tampered_input_through_every_path(self):
        code, _, err = self.cli("update", "--full")
        self.assertEqual(code, 0, err)
        self.assert_install_is("1.0")
        self.assert_signed_state("1.0")
        code, out, _ = self.cli("status")
        self.assertIn("Signed by:          key ", out)
        for path in ["whole archive", "entry ranges", "chunks", "window", "repair"]:
            for tampered in self.TAMPERED:
                # Builds for the chunk path change the pack, the others only small files.
                type(self).pack_seed = tampered if path == "chunks" else "steady"
                if path == "repair" and tampered == "chunk byte flipped":
                    continue
                with self.subTest(path=path, tampered=tampered):
                    self.check_case(path, tampered)

    def test_2_replayed_older_build_and_a_studio_rollback(self):
        current = self.installed_version()
        # A host that points latest back at an older signed build: its statement's number is
        # lower than the installed build's.
        subprocess.run([ARGS.devserver, "rollback", "--builds", self.builds, "1.0"], check=True,
                       capture_output=True)
        for path in ["whole archive", "entry ranges", "window"]:
            code, out, err = self.run_path(path)
            said = "\n".join(line for line in (out + err).splitlines()
                             if not line.startswith("download-progress "))
            self.assertNotEqual(code, 0, said)
            self.assertIn("is lower than the installed build's", said)
            self.outcomes.append(("lower sequence (replayed old build)", path,
                                  "refused: " + said.strip().splitlines()[-1]))
            self.assert_install_is(current)
        # The studio's own rollback states it anew, above every number given so far; stated
        # without an index (the build has none), the range update takes the whole archive.
        os.remove(os.path.join(self.version_dir("1.0"), "linux.zip.index"))
        subprocess.run([ARGS.devserver, "rollback", "--builds", self.builds, "--signing-key",
                        self.key, "1.0"], check=True, capture_output=True)
        with open(os.path.join(self.version_dir("1.0"), "linux.zip.statement")) as f:
            self.assertNotIn("\nindex ", f.read())
        log = os.path.join(self.work, "nginx-access.log")
        before = os.path.getsize(log)
        code, _, err = self.cli("update")
        self.assertEqual(code, 0, err)
        self.assert_install_is("1.0")
        with open(log) as f:
            f.seek(before)
            self.assertIn("/builds/1.0/linux.zip\n", f.read())

    def test_3_play_checks_the_recorded_statement_and_the_executable(self):
        version = "3.0"
        self.publish(version)
        self.assertEqual(self.cli("update")[0], 0)
        self.assert_signed_state(version)
        code, _, err = self.cli("play")
        self.assertEqual(code, 0, err)
        # verify --full goes by the signed SHA-256: bytes forged under the same CRC-32 show.
        readme = os.path.join(self.game, "readme.txt")
        with open(readme, "rb") as f:
            forged = same_crc_forgery(f.read())
        with open(readme, "wb") as f:
            f.write(forged)
        code, out, err = self.cli("verify", "--full")
        self.assertNotEqual(code, 0, out + err)
        self.assertIn("different  readme.txt", out + err)
        self.assertEqual(self.cli("repair")[0], 0)
        exe = os.path.join(self.game, "Quillrun")
        os.utime(exe, (1, 1))  # touched: other times, the signed bytes
        code, _, err = self.cli("play")
        self.assertEqual(code, 0, err)
        with open(exe, "r+b") as f:
            f.seek(2)
            f.write(b"X")  # same size, other bytes and times
        code, _, err = self.cli("play")
        self.assertNotEqual(code, 0, err)
        self.assertIn("Quillrun is not the file this launcher installed and checked", err)
        code, out, err = self.cli("repair")
        self.assertEqual(code, 0, out + err)
        code, out, err = self.cli("play")
        self.assertEqual(code, 0, out + err)
        # A build the unpinned launcher installed has no statement the pinned one accepted.
        self.publish("3.1")
        code, _, err = self.cli("update", cli=ARGS.unpinned_cli)
        self.assertEqual(code, 0, err)
        code, out, err = e2e_support.invoke(ARGS.cli, self.env, "launch_game",
                                            {"tokens": {"access": "a", "refresh": "r"}})
        self.assertNotEqual(code, 0, out + err)
        self.assertIn("no signed statement", out + err)
        self.assertNotEqual(self.cli("play")[0], 0)

    def test_4_a_launcher_that_pins_no_key_asks_for_no_statement(self):
        log = os.path.join(self.work, "nginx-access.log")
        before = os.path.getsize(log)
        for argv in (["update"], ["update", "--full"]):
            self.publish("4.%d" % len(self.published))
            code, _, err = self.cli(*argv, cli=ARGS.unpinned_cli)
            self.assertEqual(code, 0, err)
        with open(log) as f:
            f.seek(before)
            requests = f.read()
        self.assertIn("linux.zip", requests)
        self.assertNotIn(".statement", requests)
        self.assertNotIn(".sig", requests)


if __name__ == "__main__":
    def add_options(parser):
        parser.add_argument("--unpinned-cli", required=True)
        parser.add_argument("--studio-key", required=True)
        parser.add_argument("--nginx", default="/usr/sbin/nginx")

    ARGS, argv = e2e_support.parse_args(add_options)
    unittest.main(argv=argv, verbosity=2)

#!/usr/bin/env python3
"""A player's update check against `serve` while other sockets are open: silent ones, ones that
trickle a header byte every 3 s, and ones that flood requests back to back. The attacker keeps its
sockets open: one the server closes is opened again at once. Loopback only, bounded in time.

Usage: starvation.py DEVSERVER WORKDIR [ROUNDS]
Prints one line per pattern: what was open, and the player's answer times (median, worst).
"""
import json
import multiprocessing
import os
import selectors
import socket
import statistics
import subprocess
import sys
import time
import zipfile

PASSWORD = "bench-password"
PLAYER_TIMEOUT = 10.0


def start_server(devserver, work, extra=()):
    accounts = os.path.join(work, "accounts.json")
    builds = os.path.join(work, "builds")
    if not os.path.exists(accounts):
        subprocess.run([devserver, "add-user", "--accounts", accounts, "ada"],
                       input=PASSWORD + "\n", text=True, check=True, capture_output=True)
    if not os.path.exists(builds):
        archive = os.path.join(work, "build.zip")
        with zipfile.ZipFile(archive, "w") as z:
            z.writestr("game.txt", "x" * 1000)
        subprocess.run([devserver, "publish", "--builds", builds, "--version", "1.0", archive],
                       check=True, capture_output=True)
    log = open(os.path.join(work, "serve.log"), "w")
    proc = subprocess.Popen([devserver, "serve", "--port", "0", "--accounts", accounts,
                             "--builds", builds, *extra],
                            stdout=subprocess.PIPE, stderr=log, text=True)
    line = proc.stdout.readline()
    port = int(line.rsplit(":", 1)[1])
    return proc, port


def request(port, text, timeout, source="127.0.0.1"):
    """Sends one request on a new connection; (status, seconds) or (None, seconds)."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            s.sendall(text.encode())
            answer = b""
            while b"\r\n" not in answer:
                got = s.recv(4096)
                if not got:
                    break
                answer += got
            status = int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None
    except OSError:
        status = None
    return status, time.monotonic() - began


def attacker(port, idle, trickling, flooding, addresses, seconds, ready, answered):
    """Keeps `idle` silent, `trickling` slow and `flooding` busy sockets open for `seconds`."""
    sel = selectors.DefaultSelector()
    head = b"GET /client/latest HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4000
    flood_request = b"GET /client/latest HTTP/1.1\r\nHost: x\r\n\r\n"
    counter = [0]
    socks = {}

    def open_one(kind):
        source = "127.0.%d.%d" % (10 + counter[0] % addresses // 250, 1 + counter[0] % addresses % 250)
        counter[0] += 1
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((source, 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        socks[s] = {"kind": kind, "sent": 0, "next": time.monotonic() + 3, "buf": b""}
        sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if kind == "flood" else 0))

    def reopen(s):
        kind = socks.pop(s)["kind"]
        sel.unregister(s)
        s.close()
        open_one(kind)

    for kind, count in (("idle", idle), ("trickle", trickling), ("flood", flooding)):
        for _ in range(count):
            open_one(kind)
    ready.set()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, events in sel.select(timeout=0.1):
            s = key.fileobj
            state = socks.get(s)
            if state is None:
                continue
            if events & selectors.EVENT_READ:
                try:
                    got = s.recv(65536)
                except OSError:
                    got = b""
                if not got:
                    reopen(s)
                    continue
                state["buf"] += got
                # A flooder sends its next request once the answer (a short 401) is in.
                if state["kind"] == "flood" and state["buf"].count(b"}") >= 1:
                    state["buf"] = b""
                    with answered.get_lock():
                        answered.value += 1
                    sel.modify(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
            if events & selectors.EVENT_WRITE and state["kind"] == "flood":
                try:
                    s.send(flood_request)
                except OSError:
                    reopen(s)
                    continue
                sel.modify(s, selectors.EVENT_READ)
        now = time.monotonic()
        for s, state in list(socks.items()):
            if state["kind"] == "trickle" and now >= state["next"]:
                state["next"] = now + 3
                try:
                    s.send(head[state["sent"]:state["sent"] + 1])
                    state["sent"] += 1
                except OSError:
                    reopen(s)
    for s in list(socks):
        s.close()


def player_times(port, token, rounds):
    latest = "GET /client/latest HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer %s\r\n\r\n" % token
    times, statuses = [], []
    for _ in range(rounds):
        status, took = request(port, latest, PLAYER_TIMEOUT)
        statuses.append(status)
        times.append(took)
        time.sleep(max(0.0, 1.0 - took))
    return times, statuses


def describe(times, statuses):
    ok = sum(1 for s in statuses if s == 200)
    text = "median %6.3f s, worst %6.3f s" % (statistics.median(times), max(times))
    if ok < len(statuses):
        others = sorted(set("timeout" if s is None else str(s) for s in statuses if s != 200))
        text += "  (%d of %d answered 200; others: %s)" % (ok, len(statuses), ", ".join(others))
    return text


def main():
    devserver, work = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    os.makedirs(work, exist_ok=True)
    patterns = [
        ("nothing else", 0, 0, 0, 1),
        ("500 idle, one address", 500, 0, 0, 1),
        ("500 idle, 25 addresses", 500, 0, 0, 25),
        ("70 trickling, one address", 0, 70, 0, 1),
        ("70 trickling, 5 addresses", 0, 70, 0, 5),
        ("500 idle + 70 trickling, 30 addresses", 500, 70, 0, 30),
        ("64 flooding, 8 addresses", 0, 0, 64, 8),
        ("500 idle + 70 trickling + 64 flooding, 40 addresses", 500, 70, 64, 40),
        ("1100 idle, 50 addresses (over the total cap)", 1100, 0, 0, 50),
    ]
    only = os.environ.get("PATTERNS")
    print("%-52s %s" % ("open besides the player", "player's update check"))
    for name, idle, trickling, flooding, addresses in patterns:
        if only and name not in only.split(";"):
            continue
        proc, port = start_server(devserver, work)
        try:
            login = json.dumps({"usernameOrEmail": "ada", "password": PASSWORD})
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(("POST /auth/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                           % (len(login), login)).encode())
                answer = b""
                while True:
                    got = s.recv(65536)
                    if not got:
                        break
                    answer += got
            token = json.loads(answer.split(b"\r\n\r\n", 1)[1])["access"]
            ready = multiprocessing.Event()
            answered = multiprocessing.Value("L", 0)
            attack = multiprocessing.Process(
                target=attacker,
                args=(port, idle, trickling, flooding, addresses,
                      rounds * (PLAYER_TIMEOUT + 1) + 10, ready, answered))
            attack.start()
            ready.wait()
            time.sleep(3)  # past the first wave of accepts and trickled bytes
            flood_from, began = answered.value, time.monotonic()
            times, statuses = player_times(port, token, rounds)
            text = describe(times, statuses)
            if flooding:
                text += "  [flood: %d answers/s]" % (
                    (answered.value - flood_from) / (time.monotonic() - began))
            print("%-52s %s" % (name, text), flush=True)
            attack.terminate()
            attack.join()
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs bridge_probe (the real window with a probe page) under Xvfb: the page checks the command
bridge, events, opener refusals and its content policy from inside; this script clicks the
page's target="_blank" link and checks that the system handler (a fake browser registered for
https) got the address. Exit 77 (skipped) without Xvfb or xdotool."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
LINK = "https://example.com/intercepted?x=1"


def main():
    probe = sys.argv[1]
    missing = [t for t in ("Xvfb", "xdotool") if shutil.which(t) is None]
    if missing:
        print("SKIP: the window test needs " + ", ".join(missing))
        return SKIP
    with tempfile.TemporaryDirectory(prefix="cairnlight-probe-") as work:
        marker = os.path.join(work, "opened.txt")
        browser = os.path.join(work, "browser.sh")
        with open(browser, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{marker}"\n')
        os.chmod(browser, 0o755)
        apps = os.path.join(work, "data", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "probe-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Probe browser\n"
                    f"Exec={browser} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        config = os.path.join(work, "config")
        os.makedirs(config)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=probe-browser.desktop\n"
                    "x-scheme-handler/http=probe-browser.desktop\n")

        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=[write_fd],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            display = ":" + pipe.readline().strip()
        env = dict(os.environ, DISPLAY=display, HOME=work, XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_CONFIG_HOME=config, XDG_CACHE_HOME=os.path.join(work, "cache"),
                   DBUS_SESSION_BUS_ADDRESS="disabled:",
                   # Only the fake browser: no installed application may be started.
                   XDG_DATA_DIRS=os.path.join(work, "data"))
        window = subprocess.Popen([probe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        failures = []
        result = None
        try:
            deadline = time.monotonic() + 60
            for line in window.stdout:
                if time.monotonic() > deadline:
                    break
                if line.startswith("PHASE click-link"):
                    wid = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                          "^Cairnlight Launcher$"], env=env, capture_output=True,
                                         text=True, timeout=10).stdout.split()[0]
                    subprocess.run(["xdotool", "mousemove", "--window", wid, "210", "300",
                                    "click", "1"], env=env, check=True, timeout=10)
                    for _ in range(50):
                        if os.path.exists(marker):
                            break
                        time.sleep(0.1)
                    time.sleep(0.3)
                    window.stdin.write("\n")
                    window.stdin.flush()
                elif line.startswith("RESULT "):
                    result = json.loads(line[len("RESULT "):])
                    break
        finally:
            try:
                window.wait(10)
            except subprocess.TimeoutExpired:
                window.kill()
            xvfb.terminate()
            xvfb.wait(10)
        if result is None:
            print("FAIL: the probe page reported nothing")
            return 1
        for check in result["results"]:
            print(("ok   " if check["ok"] else "FAIL ") + check["name"] +
                  ("" if check["ok"] else f": {check.get('detail')!r}"))
            if not check["ok"]:
                failures.append(check["name"])
        opened = open(marker).read().splitlines() if os.path.exists(marker) else []
        ok = opened == [LINK]
        print(("ok   " if ok else "FAIL ") + f"the _blank link went to the system handler only: {opened}")
        if not ok:
            failures.append("link interception")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

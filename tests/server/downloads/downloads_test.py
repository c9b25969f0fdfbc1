#!/usr/bin/python3
"""The downloads for schools, served by the real netcheck-server inside a
network namespace of the test's own that has only lo.

--part http: curl against /download/FILE: a whole download, one resumed
with Range after a cut, If-None-Match answered 304, an unsatisfiable range,
HEAD, a table of traversal attempts answered 404; stalled downloads from one
address held to --max-connections-per-address while another address is
answered at once on the one I/O thread; a file replaced under the server;
SIGHUP with a new manifest and with a broken one; a missing or inconsistent
manifest at start (one line, exit 2); the warning when the packages report
to another server than --public-url.

--part browser: the page /download/ in headless Chromium with Windows,
macOS, Linux and phone user agents (the visitor's package first, all
listed), at 1366 px and at 390 px (nothing wider than the viewport), a
download clicked through to the end, and the admin page 下载检测程序 with
the public link and the group message. Keeps screenshots.

usage: downloads_test.py --part http|browser --server BINARY --artifacts DIR
Exits 77 (skipped) when not root, since namespaces need it.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The shared Chromium start-up (tests/support/browser).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support",
                                "browser"))

SKIP = 77
PORT = 8080  # inside the test's own namespace
BASE = f"http://127.0.0.1:{PORT}"
SERVER_URL = "https://report.example-school.edu.cn/"
PROBE = "probe.example-school.edu.cn"
PASSWORD = "downloads test password"
VERSION = "1.0.0"

# Name, title, system, size (the Windows one large enough to stall a client).
PACKAGES = [
    ("netcheck-windows-1.0.0.zip", "Windows 版", "windows", 3 * 1024 * 1024 + 17),
    ("netcheck-macos-1.0.0.tar.gz", "macOS 版", "macos", 200_001),
    ("netcheck-linux-x86_64-1.0.0.tar.gz", "Linux 版（单文件）", "linux", 150_000),
    ("netcheck_1.0.0_amd64.deb", "Debian / Ubuntu 安装包（.deb）", "linux", 90_000),
]
STEPS = [{"text": "解压下载的文件。", "commands": []},
         {"text": "打开终端，进入解压出的文件夹：", "commands": ["cd ~/Downloads/netcheck"]},
         {"text": "运行程序：", "commands": ["./netcheck"]},
         {"text": "输入学校名称后按回车。", "commands": []}]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_release(folder, packages=PACKAGES, server_url=SERVER_URL):
    """Files of pseudo-random bytes and their manifest, as release.sh writes it."""
    os.makedirs(folder, exist_ok=True)
    entries = []
    for index, (name, title, system, size) in enumerate(packages):
        data = hashlib.shake_256(name.encode()).digest(size)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        entries.append({"file": name, "title": title, "system": system,
                        "architecture": "x86_64", "version": VERSION, "size": size,
                        "sha256": sha256(data), "server_url": server_url,
                        "probe_domain": PROBE, "commit": "0123abc", "steps": STEPS})
    write_manifest(folder, {"server_url": server_url, "probe_domain": PROBE,
                            "version": VERSION, "commit": "0123abc", "files": entries})


def write_manifest(folder, manifest):
    path = os.path.join(folder, "manifest.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False)
    os.replace(path + ".tmp", path)


def read_manifest(folder):
    with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
        return json.load(f)


def file_bytes(folder, name):
    with open(os.path.join(folder, name), "rb") as f:
        return f.read()


class Server:
    """netcheck-server serve --downloads, its log kept for the events."""

    def __init__(self, binary, work, folder, extra=(), database=None):
        self.log_path = os.path.join(work, f"server-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "w")
        database = database or "sqlite:" + os.path.join(work, "records.db")
        self.command = [binary, "serve", "--plain-http", "--listen", f"127.0.0.1:{PORT}",
                        "--database", database, "--downloads", folder, *extra]
        self.process = subprocess.Popen(self.command, stdout=subprocess.DEVNULL,
                                        stderr=self.log)
        self.wait_for_event("listening")

    def events(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.startswith("{")]

    def wait_for_event(self, name, count=1, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            found = [e for e in self.events() if e.get("event") == name]
            if len(found) >= count:
                return found[-1]
            if self.process.poll() is not None:
                fail(f"netcheck-server exited with {self.process.returncode}: "
                     + open(self.log_path).read()[-2000:])
            time.sleep(0.05)
        fail(f"no {name} event within {seconds} s: " + open(self.log_path).read()[-2000:])

    def hangup(self):
        self.process.send_signal(signal.SIGHUP)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        self.log.close()


def curl(*args, path="", source=None, body_file=None):
    """Status, headers (lower-case names) and body of one curl request."""
    command = ["curl", "-s", "--max-time", "20", "-D", "-", "--path-as-is"]
    if source:
        command += ["--interface", source]
    if body_file:
        command += ["-o", body_file]
    command += [*args, BASE + path]
    result = subprocess.run(command, capture_output=True, timeout=30)
    raw = result.stdout
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    match = re.match(r"HTTP/1\.1 (\d+)", lines[0]) if lines and lines[0] else None
    check(match, f"curl {args} {path}: no status line (exit {result.returncode}): {raw[:200]!r}")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(match.group(1)), headers, body


def http_part(binary, work):
    folder = os.path.join(work, "release")
    make_release(folder)
    # What the folder holds beside the packages, none of it to be served.
    with open(os.path.join(folder, "secret.txt"), "w") as f:
        f.write("not for schools\n")
    os.symlink("/etc/passwd", os.path.join(folder, "passwd"))
    os.makedirs(os.path.join(folder, "sub"))
    shutil.copy(os.path.join(folder, PACKAGES[1][0]), os.path.join(folder, "sub", PACKAGES[1][0]))
    manifest = read_manifest(folder)
    win, _, _, win_size = PACKAGES[0]
    win_data = file_bytes(folder, win)
    win_etag = '"' + sha256(win_data) + '"'

    server = Server(binary, work, folder, ["--threads", "1", "--max-connections-per-address", "3"])
    try:
        loaded = server.wait_for_event("downloads_loaded")
        check(loaded.get("files") == "4", f"downloads_loaded: {loaded}")

        # A whole download.
        out = os.path.join(work, "whole.zip")
        status, headers, _ = curl(path="/download/" + win, body_file=out)
        check(status == 200, f"whole download: {status}")
        check(file_bytes(work, "whole.zip") == win_data, "the whole download differs from the file")
        check(headers.get("content-length") == str(win_size), f"Content-Length {headers}")
        check(headers.get("content-disposition") == f'attachment; filename="{win}"',
              f"Content-Disposition {headers.get('content-disposition')}")
        check(headers.get("etag") == win_etag, f"ETag {headers.get('etag')}")
        check(headers.get("accept-ranges") == "bytes", "no Accept-Ranges")
        check(headers.get("content-type") == "application/zip", f"type {headers}")
        check("transfer-encoding" not in headers, "a file is sent chunked")

        # A download cut after 1,000,000 bytes, resumed by curl -C -.
        out = os.path.join(work, "resumed.zip")
        status, _, _ = curl("-r", "0-999999", path="/download/" + win, body_file=out)
        check(status == 206, f"the first part: {status}")
        check(os.path.getsize(out) == 1_000_000, f"first part has {os.path.getsize(out)} bytes")
        status, headers, _ = curl("-C", "-", path="/download/" + win, body_file=out)
        check(status == 206, f"the resumed part: {status}")
        check(headers.get("content-range") == f"bytes 1000000-{win_size - 1}/{win_size}",
              f"Content-Range {headers.get('content-range')}")
        check(file_bytes(work, "resumed.zip") == win_data, "the resumed download differs")
        # If-Range with this version resumes; with another the whole file comes.
        status, _, body = curl("-r", "10-19", "-H", f"If-Range: {win_etag}", path="/download/" + win)
        check(status == 206 and body == win_data[10:20], f"If-Range matching: {status}")
        status, _, body = curl("-r", "10-19", "-H", 'If-Range: "old"', path="/download/" + win)
        check(status == 200 and body == win_data, f"If-Range of another version: {status}")

        # If-None-Match: 304 with the ETag and no body; another tag gets the file.
        status, headers, body = curl("-H", f"If-None-Match: {win_etag}", path="/download/" + win)
        check(status == 304 and body == b"", f"If-None-Match: {status}, {len(body)} bytes")
        check(headers.get("etag") == win_etag, "the 304 lacks the ETag")
        check("content-length" not in headers, f"the 304 has a Content-Length: {headers}")
        status, _, _ = curl("-H", f'If-None-Match: "x", W/{win_etag}', path="/download/" + win,
                            body_file=os.devnull)
        check(status == 304, f"If-None-Match with a list: {status}")
        status, _, body = curl("-H", 'If-None-Match: "other"', path="/download/" + PACKAGES[2][0])
        check(status == 200 and len(body) == PACKAGES[2][3], f"If-None-Match other: {status}")

        # Past the end, HEAD, other methods.
        status, headers, _ = curl("-H", f"Range: bytes={win_size}-", path="/download/" + win)
        check(status == 416 and headers.get("content-range") == f"bytes */{win_size}",
              f"range past the end: {status} {headers}")
        status, headers, _ = curl("-I", path="/download/" + win, body_file=os.devnull)
        check(status == 200 and headers.get("content-length") == str(win_size),
              f"HEAD: {status} {headers}")
        status, headers, _ = curl("-X", "POST", path="/download/" + win)
        check(status == 405, f"POST: {status}")

        # Only files the manifest names; nothing else of the folder or above it.
        traversal = [
            "/download/secret.txt", "/download/passwd", "/download/manifest.json",
            "/download/../manifest.json", "/download/..", "/download/%2e%2e/etc/passwd",
            "/download/..%2fmanifest.json", "/download/..%2Fmanifest.json",
            "/download/%2e%2e%2fetc%2fpasswd", "/download/sub/" + PACKAGES[1][0],
            "/download/sub%2f" + PACKAGES[1][0], "/download/sub%2F" + PACKAGES[1][0],
            "/download//etc/passwd", "/download/" + win + "/", "/download/" + win + "%00",
            "/download/" + win + "%2f..%2f..%2fsecret.txt", "/download/.%2e/secret.txt",
            "/download/%5c..%5csecret.txt", "/download/..\\secret.txt", "/download/.manifest",
            "/download/" + win.upper(), "/download/static/../secret.txt",
        ]
        for path in traversal:
            status, _, body = curl(path=path)
            check(status == 404, f"{path}: {status}, not 404")
            check(b"not for schools" not in body and b"root:" not in body, f"{path} leaked")
        print(f"traversal: {len(traversal)} paths answered 404")

        # Downloads count under the per-address limit, and stalled ones hold
        # no thread: with one I/O thread, three clients of one address that
        # read nothing fill the limit; a fourth connection from that address
        # is closed at once; another address is answered meanwhile.
        stalled = []
        for _ in range(3):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", PORT))
            s.sendall(f"GET /download/{win} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            s.recv(1024)  # the head has come; the rest stays unread
            stalled.append(s)
        started = time.monotonic()
        status, _, body = curl(path="/healthz", source="127.0.0.2")
        took = time.monotonic() - started
        check(status == 200 and took < 5, f"another address during stalled downloads: {status}")
        refused = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        refused.settimeout(5)
        refused.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            answer = refused.recv(1024)
        except ConnectionResetError:
            answer = b""
        check(answer == b"", f"a fourth connection from the address was answered: {answer[:60]!r}")
        refused.close()
        for s in stalled:
            s.close()
        # Once they are gone, the address is served again.
        end = time.monotonic() + 10
        while curl(path="/healthz")[0] != 200:
            check(time.monotonic() < end, "the address stayed refused after its downloads ended")
            time.sleep(0.05)

        # A package replaced under the running server is not served under
        # the old SHA-256.
        linux = PACKAGES[2][0]
        original = file_bytes(folder, linux)
        replaced = os.path.join(folder, linux + ".new")
        with open(replaced, "wb") as f:
            f.write(bytes(len(original)))
        os.replace(replaced, os.path.join(folder, linux))
        status, _, _ = curl(path="/download/" + linux)
        check(status == 503, f"a replaced file: {status}")
        server.wait_for_event("download_file_changed")
        with open(os.path.join(folder, linux), "wb") as f:
            f.write(original)

        # SIGHUP with a new manifest: a new version in, an old file out.
        manifest = read_manifest(folder)
        new_name = "netcheck-windows-1.0.1.zip"
        new_data = b"new windows package" * 1000
        with open(os.path.join(folder, new_name), "wb") as f:
            f.write(new_data)
        manifest["files"][0].update(file=new_name, size=len(new_data), sha256=sha256(new_data),
                                    version="1.0.1")
        write_manifest(folder, manifest)
        server.hangup()
        loaded = server.wait_for_event("downloads_loaded", count=2)
        check(loaded.get("files") == "4", f"after SIGHUP: {loaded}")
        status, _, body = curl(path="/download/" + new_name)
        check(status == 200 and body == new_data, f"the new file after SIGHUP: {status}")
        check(curl(path="/download/" + win)[0] == 404, "the file left out is still served")
        check(curl(path="/download/" + linux, body_file=os.devnull)[0] == 200,
              "the restored file is not served after SIGHUP")

        # SIGHUP with broken manifests: the set in use stays, with a warning.
        broken = [
            ("not JSON", lambda: open(os.path.join(folder, "manifest.json"), "w").write("{")),
            ("a wrong SHA-256", lambda: write_manifest(folder, dict(manifest, files=[
                dict(manifest["files"][0], sha256="0" * 64)] + manifest["files"][1:]))),
            ("a missing file", lambda: write_manifest(folder, dict(manifest, files=[
                dict(manifest["files"][0], file="gone.zip")] + manifest["files"][1:]))),
        ]
        for count, (what, breaker) in enumerate(broken, start=1):
            breaker()
            server.hangup()
            event = server.wait_for_event("downloads_reload_failed", count=count)
            check(event.get("error"), f"{what}: the warning says nothing: {event}")
            status, _, body = curl(path="/download/" + new_name)
            check(status == 200 and body == new_data, f"after a manifest with {what}: {status}")
        print("SIGHUP: a new manifest taken, three broken ones refused")
    finally:
        server.stop()

    # The packages report elsewhere than --public-url: a warning event.
    make_release(os.path.join(work, "elsewhere"), PACKAGES[1:2], "https://other.example.cn/")
    server = Server(binary, work, os.path.join(work, "elsewhere"),
                    ["--public-url", SERVER_URL])
    try:
        event = server.wait_for_event("downloads_server_url_differs")
        check(event.get("server_url") == "https://other.example.cn/", f"{event}")
    finally:
        server.stop()
    server = Server(binary, work, os.path.join(work, "elsewhere"),
                    ["--public-url", "https://OTHER.example.cn"])
    try:
        server.wait_for_event("downloads_loaded")
        check(not [e for e in server.events() if e.get("event") == "downloads_server_url_differs"],
              "the same root written otherwise was taken for another server")
    finally:
        server.stop()

    # At start, a missing or inconsistent manifest: one line, exit 2.
    bad = os.path.join(work, "bad")
    make_release(bad, PACKAGES[1:3])
    with open(os.path.join(bad, PACKAGES[2][0]), "ab") as f:
        f.write(b"x")
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    for folder, says in [(empty, "manifest.json: No such file"),
                         (bad, f"{PACKAGES[2][0]} has {PACKAGES[2][3] + 1} bytes"),
                         (os.path.join(work, "nowhere"), "No such file")]:
        result = subprocess.run([binary, "serve", "--plain-http", "--listen", "127.0.0.1:0",
                                 "--database", "sqlite:" + os.path.join(work, "start.db"),
                                 "--downloads", folder], capture_output=True, text=True,
                                timeout=30)
        lines = result.stderr.strip().split("\n")
        check(result.returncode == 2, f"{folder}: exit {result.returncode}: {result.stderr}")
        check(len(lines) == 1 and says in lines[0] and "--downloads" in lines[0],
              f"{folder}: {result.stderr!r}")
    print("downloads over HTTP with curl: ok")


def browser_part(binary, work, artifacts):
    from headless_chromium import Browser
    from selenium.webdriver.common.by import By

    folder = os.path.join(work, "release")
    make_release(folder)
    database = "sqlite:" + os.path.join(work, "records.db")
    added = subprocess.run([binary, "add-admin", "admin", "--database", database, "--create"],
                           input=PASSWORD + "\n", text=True, capture_output=True, timeout=60)
    check(added.returncode == 0, f"add-admin: {added.stderr}")
    server = Server(binary, work, folder, ["--public-url", SERVER_URL], database=database)
    downloads = os.path.join(work, "browser-downloads")
    os.makedirs(downloads)

    browser = Browser(work, artifacts, "downloads")
    driver = browser.driver
    navigating = browser.navigating
    load = browser.load
    set_size = browser.set_size

    def fits_viewport(where):
        # The table's box scrolls on its own.
        wide = browser.too_wide(".table-wrap")
        check(not wide, f"{where}: wider than the viewport: {wide}")

    def shoot(name):
        check(browser.shoot(name) is not None, f"no screenshot of {name}")

    agents = [
        ("windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                    "Gecko) Chrome/120.0.0.0 Safari/537.36"),
        ("macos", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, "
                  "like Gecko) Version/17.0 Safari/605.1.15"),
        ("linux", "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"),
        ("phone", "Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like "
                  "Gecko) Chrome/120.0 Mobile Safari/537.36"),
    ]
    try:
        for width, height in [(1366, 900), (390, 844)]:
            set_size(width, height)
            for system, agent in agents:
                driver.execute_cdp_cmd("Network.setUserAgentOverride", {"userAgent": agent})
                load(BASE + "/download/", "package-1")
                articles = driver.find_elements(By.CSS_SELECTOR, "article.package")
                systems = [a.get_attribute("data-system") for a in articles]
                check(len(articles) == 4, f"{system}: {len(articles)} packages listed")
                titles = [a.find_element(By.TAG_NAME, "h2").text for a in articles]
                if system == "phone":
                    check(driver.find_elements(By.ID, "phone-note"), "no note for a phone")
                    check(systems == [p[2] for p in PACKAGES], f"phone order {systems}")
                    check(not driver.find_elements(By.CSS_SELECTOR, ".suggested"),
                          "a package is suggested to a phone")
                else:
                    check(systems[0] == system, f"{system} at {width}: first is {systems}")
                    check("适合这台电脑" in titles[0], f"{system}: the first is not marked")
                    expected = [p for p in PACKAGES if p[2] == system]
                    marked = driver.find_elements(By.CSS_SELECTOR, "article.suggested")
                    check(len(marked) == len(expected), f"{system}: {len(marked)} marked")
                for article, package in zip(articles, sorted(
                        PACKAGES, key=lambda p: p[2] != system)):
                    name, title, _, size = package
                    text = article.text
                    check(title in text, f"{system}: {title} not in {text!r}")
                    data = file_bytes(folder, name)
                    check(sha256(data) in text, f"{system}: {name}'s SHA-256 not shown")
                    check(f"{size:,} 字节" in text, f"{system}: {name}'s size not shown: {text!r}")
                    check(VERSION in article.find_element(By.CSS_SELECTOR, ".version").text,
                          "no version")
                    check(len(article.find_elements(By.CSS_SELECTOR, "ol.steps li")) == 4,
                          f"{name}: not four steps")
                    link = article.find_element(By.CSS_SELECTOR, "a.download")
                    check(link.get_attribute("href") == BASE + "/download/" + name,
                          f"{name}: link {link.get_attribute('href')}")
                    check(SERVER_URL in text and PROBE in text, f"{name}: no server named")
                colour = driver.find_element(By.CSS_SELECTOR, "header.top").value_of_css_property(
                    "background-color")
                check(colour not in ("rgba(0, 0, 0, 0)", "transparent"), "no stylesheet")
                fits_viewport(f"/download/ for {system} at {width}")
                shoot(f"page-{system}")

        # The suggested package, clicked, arrives whole.
        set_size(1366, 900)
        driver.execute_cdp_cmd("Network.setUserAgentOverride", {"userAgent": agents[2][1]})
        driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": downloads})
        load(BASE + "/download/", "package-1")
        driver.find_element(By.CSS_SELECTOR, "#package-1 a.download").click()
        name = PACKAGES[2][0]
        end = time.monotonic() + 30
        path = os.path.join(downloads, name)
        while not (os.path.exists(path) and os.path.getsize(path) == PACKAGES[2][3]):
            check(time.monotonic() < end, f"the clicked download did not arrive: "
                                          f"{os.listdir(downloads)}")
            time.sleep(0.1)
        check(file_bytes(downloads, name) == file_bytes(folder, name), "the download differs")

        # The admin page 下载检测程序: the public link and the message.
        driver.get(BASE + "/admin/login")
        driver.find_element(By.ID, "user").send_keys("admin")
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.ID, "login").click()
        navigating.until(lambda d: d.find_elements(By.ID, "nav-downloads"))
        driver.find_element(By.ID, "nav-downloads").click()
        navigating.until(lambda d: d.find_elements(By.ID, "downloads-title"))
        link = SERVER_URL + "download/"
        check(driver.find_element(By.ID, "public-link").text == link, "the public link")
        message = driver.find_element(By.ID, "group-message").get_attribute("value")
        check(link in message and "上报失败" in message, f"the group message: {message!r}")
        rows = driver.find_elements(By.CSS_SELECTOR, "table#download-files tbody tr")
        check(len(rows) == 4, f"the admin page lists {len(rows)} packages")
        check(not driver.find_elements(By.ID, "url-differs"), "a mismatch shown for the same URL")
        shoot("admin")
        set_size(390, 844)
        load(BASE + "/admin/downloads", "downloads-title")
        fits_viewport("下载检测程序 at 390")
        shoot("admin")

        refused = [e["message"] for e in driver.get_log("browser")
                   if "Content Security Policy" in e["message"]]
        check(not refused, f"the page broke its own policy: {refused}")
    finally:
        browser.quit()
        server.stop()
    print("the download page in Chromium: ok")


def inside(args):
    work = tempfile.mkdtemp(prefix=f"netcheck-downloads-{args.part}-{os.getpid()}-")
    try:
        os.environ["HOME"] = work
        if args.part == "http":
            http_part(args.server, work)
        else:
            browser_part(args.server, work, args.artifacts)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--part", choices=("http", "browser"), required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0:
        print("skipped: the downloads test runs in a network namespace, which needs root")
        sys.exit(SKIP)
    namespace = f"nc-dl-{args.part}-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", namespace], check=True, timeout=30)
    try:
        subprocess.run(["ip", "-n", namespace, "link", "set", "lo", "up"], check=True, timeout=30)
        result = subprocess.run(
            ["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__),
             "--inside", "--part", args.part, "--server", args.server,
             "--artifacts", args.artifacts], timeout=280)
        sys.exit(result.returncode)
    finally:
        subprocess.run(["ip", "netns", "del", namespace], timeout=30)


if __name__ == "__main__":
    main()

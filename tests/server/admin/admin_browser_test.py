#!/usr/bin/python3
"""The admin pages in real headless Chromium against the real netcheck-server.

Everything runs inside a network namespace of the test's own that has only
lo: the server, the records it is sent, chromedriver and Chromium. Checks the
login, the schools table, a filter, that a hostile school name shows as text
with no dialog, the stylesheet under the page's Content-Security-Policy, and
logout; keeps a screenshot of the overview.

usage: admin_browser_test.py --server BINARY --artifacts DIR
Exits 77 (skipped) when not root, since namespaces need it.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
PORT = 8080  # inside the test's own namespace, so no other test can hold it
BASE = f"http://127.0.0.1:{PORT}"
HOSTILE = "<img src=x onerror=alert(1)>"
PASSWORD = "browser test password"

CARRIERS = "218.0.0.0/16,电信\n61.0.0.0/16,联通\n"


def record(school, public_ip, c4_result):
    return {
        "school": school,
        "local_ip": "192.0.2.10",
        "public_ip": public_ip,
        "configured_dns": "192.0.2.53",
        "interfaces_info": "eth0 192.0.2.10/24",
        "routes": "default via 192.0.2.1 dev eth0",
        "outbound_if": "eth0",
        "c4_result": c4_result,
    }


RECORDS = [
    record(HOSTILE, "218.0.0.5", "61.0.0.9 (联通)"),
    record("北京市第一中学", "218.0.0.6", "218.0.0.189 (电信)"),
    record("北京市第一中学", "218.0.0.6", "218.0.0.189 (电信)"),
    record("上海市实验小学", "61.0.0.7", "198.18.0.7 (未知)"),
]


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def wait_for_port(server, deadline_seconds=30):
    end = time.monotonic() + deadline_seconds
    while time.monotonic() < end:
        if server.poll() is not None:
            fail(f"netcheck-server exited with {server.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    fail("netcheck-server did not listen within 30 s")


def submit(rec):
    request = urllib.request.Request(
        BASE + "/api/client_submit",
        data=json.dumps(rec, ensure_ascii=False).encode("utf-8"),
        headers={"Content-Type": "application/json"},
        method="POST",
    )
    with urllib.request.urlopen(request, timeout=10) as reply:
        check(reply.status == 200, f"submit answered {reply.status}")


def school_names(driver, by):
    rows = driver.find_elements(by.CSS_SELECTOR, "table#schools tbody td.school")
    return sorted(cell.text for cell in rows)


def browse(work, artifacts):
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException, WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.select import Select
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in [
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        f"--user-data-dir={work}/chromium", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-default-apps",
        "--window-size=1280,900", "--lang=zh-CN",
    ]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service("/usr/bin/chromedriver", log_path=os.path.join(work, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    wait = WebDriverWait(driver, 15)

    # While a page is being replaced, chromedriver may answer a question about
    # the old one with a generic error instead of "stale element"; such a
    # moment only means "not yet".
    navigating = WebDriverWait(driver, 15, ignored_exceptions=(WebDriverException,))

    def submit_filters():
        # The old document carries a mark; the filtered page is there once the
        # loaded document has none and holds the table.
        driver.execute_script("document.documentElement.dataset.replaced = 'no'")
        driver.find_element(By.ID, "filter-apply").click()
        navigating.until(lambda d: d.execute_script(
            "return document.readyState === 'complete'"
            " && document.documentElement.dataset.replaced === undefined"
            " && document.getElementById('schools') !== null"))

    def no_dialog(where):
        try:
            text = driver.switch_to.alert.text
        except NoAlertPresentException:
            return
        fail(f"a dialog opened on {where}: {text!r}")

    try:
        # Without a session the overview leads to the login form.
        driver.get(BASE + "/admin/")
        wait.until(ec.url_to_be(BASE + "/admin/login"))
        driver.find_element(By.ID, "user").send_keys("admin")
        driver.find_element(By.ID, "password").send_keys("wrong")
        driver.find_element(By.ID, "login").click()
        error = wait.until(ec.presence_of_element_located((By.ID, "login-error")))
        check("用户名或密码错误" in error.text, f"login error says {error.text!r}")

        driver.find_element(By.ID, "user").clear()
        driver.find_element(By.ID, "user").send_keys("admin")
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.ID, "login").click()
        wait.until(ec.presence_of_element_located((By.ID, "schools")))
        check(driver.current_url == BASE + "/admin/", f"after login at {driver.current_url}")
        no_dialog("the overview")

        names = school_names(driver, By)
        check(names == sorted([HOSTILE, "北京市第一中学", "上海市实验小学"]),
              f"schools table shows {names}")
        # The hostile name is text: no element was made from it, no dialog.
        check(driver.find_elements(By.TAG_NAME, "img") == [], "an <img> element is on the page")
        shown = [c for c in driver.find_elements(By.CSS_SELECTOR, "td.school") if c.text == HOSTILE]
        check(len(shown) == 1, "the hostile school name is not shown as text")
        # Its cross-carrier record is marked bad.
        row = shown[0].find_element(By.XPATH, "..")
        check(row.find_elements(By.CSS_SELECTOR, "td.bad"), "the cross-carrier count is not marked")
        # The stylesheet applied (the header bar is coloured) and the chart is there.
        colour = driver.find_element(By.CSS_SELECTOR, "header.top").value_of_css_property(
            "background-color")
        check(colour not in ("rgba(0, 0, 0, 0)", "transparent"), f"no stylesheet: {colour}")
        check(driver.find_elements(By.CSS_SELECTOR, "svg#verdict-chart rect.v-cross"),
              "the chart has no cross-carrier bar")

        os.makedirs(artifacts, exist_ok=True)
        shot = os.path.join(artifacts, "admin-overview.png")
        check(driver.save_screenshot(shot), "no screenshot")
        print(f"screenshot: {shot}")

        # Filter by verdict.
        Select(driver.find_element(By.ID, "filter-verdict")).select_by_value("fake_ip")
        submit_filters()
        check("verdict=fake_ip" in driver.current_url, f"filtered at {driver.current_url}")
        names = school_names(driver, By)
        check(names == ["上海市实验小学"], f"filtered by fake_ip the table shows {names}")
        # Search by name, with a space-free Chinese query.
        search = driver.find_element(By.ID, "filter-search")
        Select(driver.find_element(By.ID, "filter-verdict")).select_by_value("")
        search.clear()
        search.send_keys("北京")
        submit_filters()
        names = school_names(driver, By)
        check(names == ["北京市第一中学"], f"searching 北京 the table shows {names}")

        # The hostile school's own page and record page, still text, no dialog.
        driver.get(BASE + "/admin/")
        driver.find_element(By.LINK_TEXT, HOSTILE).click()
        heading = wait.until(ec.presence_of_element_located((By.ID, "school-name")))
        check(heading.text == HOSTILE, f"school page heading {heading.text!r}")
        no_dialog("the school page")
        driver.find_element(By.CSS_SELECTOR, "table#records a").click()
        wait.until(ec.presence_of_element_located((By.ID, "routes")))
        no_dialog("the record page")
        check(driver.find_elements(By.TAG_NAME, "img") == [], "an <img> element on the record page")

        # Nothing the policy refused (inline style or script) along the way.
        refused = [e["message"] for e in driver.get_log("browser")
                   if "Content Security Policy" in e["message"]]
        check(not refused, f"the page broke its own policy: {refused}")

        # Logout ends the session: the overview leads to the login again.
        driver.find_element(By.ID, "logout").click()
        wait.until(ec.url_to_be(BASE + "/admin/login"))
        driver.get(BASE + "/admin/")
        wait.until(ec.url_to_be(BASE + "/admin/login"))
        check(driver.find_elements(By.ID, "schools") == [], "the table shows after logout")
    finally:
        driver.quit()


def inside(args):
    work = tempfile.mkdtemp(prefix=f"netcheck-admin-browser-{os.getpid()}-")
    server = None
    log = None
    try:
        os.environ["HOME"] = work
        carriers = os.path.join(work, "carriers.csv")
        with open(carriers, "w", encoding="utf-8") as f:
            f.write(CARRIERS)
        database = "sqlite:" + os.path.join(work, "records.db")
        added = subprocess.run([args.server, "add-admin", "admin", "--database", database],
                               input=PASSWORD + "\n", text=True, capture_output=True,
                               timeout=60)
        check(added.returncode == 0, f"add-admin: {added.stderr}")
        log = open(os.path.join(work, "server.log"), "w")
        server = subprocess.Popen(
            [args.server, "serve", "--plain-http", "--listen", f"127.0.0.1:{PORT}",
             "--database", database, "--carriers", carriers],
            stdout=subprocess.DEVNULL, stderr=log)
        wait_for_port(server)
        for rec in RECORDS:
            submit(rec)
        browse(work, args.artifacts)
    except SystemExit:
        if log is not None:
            log.flush()
            with open(os.path.join(work, "server.log")) as f:
                sys.stderr.write(f.read()[-4000:])
        raise
    finally:
        if server is not None and server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=15)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait(timeout=5)
        if log is not None:
            log.close()
        shutil.rmtree(work, ignore_errors=True)
    print("admin pages in Chromium: ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0:
        print("skipped: the browser test runs in a network namespace, which needs root")
        sys.exit(SKIP)
    namespace = f"nc-admin-{os.getpid()}"
    subprocess.run(["ip", "netns", "add", namespace], check=True, timeout=30)
    try:
        subprocess.run(["ip", "-n", namespace, "link", "set", "lo", "up"], check=True, timeout=30)
        result = subprocess.run(
            ["ip", "netns", "exec", namespace, sys.executable, os.path.abspath(__file__),
             "--inside", "--server", args.server, "--artifacts", args.artifacts],
            timeout=300)
        sys.exit(result.returncode)
    finally:
        subprocess.run(["ip", "netns", "del", namespace], timeout=30)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The region pages in real headless Chromium against the real netcheck-server.

In a network namespace of the test's own with only lo: a small official list
of two cities (three districts), a few schools that sent records and a name
that is on no list. As the whole province's administrator: the region table
by city and by district with its counts, the never-seen list and its CSV,
the overview's 地市 / 区县 filter kept in the CSV link. As an administrator
of one district: the overview, the region table and the never-seen list hold
only that district's schools, and a school outside it is "找不到页面". At
1366x900 and 390x844, where no element may be wider than the viewport;
screenshots of each page at both sizes.

usage: region_browser_test.py --server BINARY --artifacts DIR
Exits 77 (skipped) when not root, since namespaces need it.
"""

import argparse
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import admin_browser_test as base  # noqa: E402  the shared harness: records, checks, waits

from admin_browser_test import BASE, PORT, check, fail  # noqa: E402

PASSWORD = base.PASSWORD
# code, name, city, district; the first three send records.
LIST = [
    ("3301000001", "西湖一中", "杭州市", "西湖区"),
    ("3301000004", "上城一中", "杭州市", "上城区"),
    ("3302000002", "海曙二中", "宁波市", "海曙区"),
    ("3301000003", "西湖三中", "杭州市", "西湖区"),
    ("3302000001", "海曙一中", "宁波市", "海曙区"),
]
UNLISTED = "野鸡学校"


def register(database_path):
    """The official list as an import leaves it: a row per school, records or not."""
    db = sqlite3.connect(database_path)
    for code, name, city, district in LIST:
        db.execute(
            "INSERT INTO schools (school_key, school, records, last_seen, code, city, district,"
            " listed) VALUES (?, ?, 0, 0, ?, ?, ?, 1)"
            " ON CONFLICT (school_key) DO UPDATE SET code = excluded.code, city = excluded.city,"
            " district = excluded.district, listed = 1",
            (name, name, code, city, district))
    db.commit()
    db.close()


def browse(work, artifacts):
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.select import Select
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in [
        "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
        f"--user-data-dir={work}/chromium", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-default-apps",
        "--window-size=1366,900", "--lang=zh-CN",
    ]:
        options.add_argument(flag)
    service = Service("/usr/bin/chromedriver", log_path=os.path.join(work, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(30)
    navigating = WebDriverWait(driver, 15, ignored_exceptions=(WebDriverException,))

    def load(url, ready_id):
        try:
            driver.execute_script("document.documentElement.dataset.replaced = 'no'")
        except WebDriverException:
            pass
        driver.get(url)
        navigating.until(lambda d: d.execute_script(
            "return document.readyState === 'complete'"
            " && document.documentElement.dataset.replaced === undefined"
            f" && document.getElementById('{ready_id}') !== null"))

    def click_and_wait(element_id, ready_id):
        driver.execute_script("document.documentElement.dataset.replaced = 'no'")
        driver.find_element(By.ID, element_id).click()
        navigating.until(lambda d: d.execute_script(
            "return document.readyState === 'complete'"
            " && document.documentElement.dataset.replaced === undefined"
            f" && document.getElementById('{ready_id}') !== null"))

    def set_size(width, height):
        driver.set_window_size(width, height)
        inner = driver.execute_script("return window.innerWidth")
        if inner != width:
            driver.set_window_size(width + (width - inner), height)

    def fits_viewport(where):
        wide = driver.execute_script("""
            const width = document.documentElement.clientWidth;
            const out = [];
            if (document.documentElement.scrollWidth > width) out.push('page ' +
                document.documentElement.scrollWidth);
            for (const e of document.body.querySelectorAll('*')) {
              const r = e.getBoundingClientRect();
              if (r.width > 0 && (r.right > width + 1 || r.left < -1))
                out.push(e.tagName + (e.id ? '#' + e.id : '') + ' ' + Math.round(r.left) + '..'
                         + Math.round(r.right));
            }
            return out.slice(0, 8);""")
        check(not wide, f"{where} at {driver.get_window_size()}: wider than the viewport: {wide}")

    def shoot(name):
        os.makedirs(artifacts, exist_ok=True)
        width = driver.execute_script("return window.innerWidth")
        shot = os.path.join(artifacts, f"regions-{name}-{width}.png")
        check(driver.save_screenshot(shot), f"no screenshot {shot}")
        print(f"screenshot: {shot}")

    def login(user):
        driver.delete_all_cookies()
        load(BASE + "/admin/login", "login")
        driver.find_element(By.NAME, "user").send_keys(user)
        driver.find_element(By.NAME, "password").send_keys(PASSWORD)
        click_and_wait("login", "schools")

    def table_rows(table_id):
        rows = []
        for tr in driver.find_elements(By.CSS_SELECTOR, f"table#{table_id} tbody tr"):
            rows.append([td.text.split("\n")[0].replace(" 按区县", "").strip()
                         for td in tr.find_elements(By.TAG_NAME, "td")])
        return rows

    def overview_names():
        return [a.text for a in driver.find_elements(By.CSS_SELECTOR, "table#schools td.school a")]

    try:
        set_size(1366, 900)
        login("admin")
        # The region table by city: listed, seen, never seen, bad now, bad share.
        load(BASE + "/admin/regions", "regions")
        by_city = table_rows("regions")
        check(by_city == [["宁波市", "2", "1", "1", "1", "100.0%"],
                          ["杭州市", "3", "2", "1", "1", "50.0%"]], f"by city: {by_city}")
        Select(driver.find_element(By.ID, "region-city")).select_by_visible_text("杭州市")
        click_and_wait("region-apply", "regions")
        by_district = table_rows("regions")
        check(by_district == [["上城区", "1", "1", "0", "0", "0.0%"],
                              ["西湖区", "2", "1", "1", "1", "100.0%"]],
              f"by district: {by_district}")
        for width, height in [(1366, 900), (390, 844)]:
            set_size(width, height)
            load(BASE + "/admin/regions", "regions")
            fits_viewport("the region table")
            shoot("table")
            load(BASE + "/admin/never-seen", "never-seen")
            fits_viewport("the never-seen list")
            shoot("never-seen")
        set_size(1366, 900)
        load(BASE + "/admin/never-seen", "never-seen")
        names = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "table#never-seen td.lead a")]
        check(names == ["西湖三中", "海曙一中"], f"never seen: {names}")
        csv_link = driver.find_element(By.ID, "never-csv").get_attribute("href")
        cookies = "; ".join(f"{c['name']}={c['value']}" for c in driver.get_cookies())
        rows = base.fetch_csv(csv_link, cookies)
        check(rows == [["学校代码", "学校名称", "地市", "区县"],
                       ["3301000003", "西湖三中", "杭州市", "西湖区"],
                       ["3302000001", "海曙一中", "宁波市", "海曙区"]], f"never-seen CSV: {rows}")

        # The overview's city filter, then its district, kept in the CSV link.
        load(BASE + "/admin/", "schools")
        if not driver.find_element(By.ID, "filters").is_displayed():
            driver.find_element(By.ID, "fold-button").click()
        Select(driver.find_element(By.ID, "filter-city")).select_by_visible_text("杭州市")
        click_and_wait("filter-apply", "schools")
        check(sorted(overview_names()) == sorted(["西湖一中", "上城一中", "西湖三中"]),
              f"杭州市: {overview_names()}")
        Select(driver.find_element(By.ID, "filter-district")).select_by_visible_text("西湖区")
        click_and_wait("filter-apply", "schools")
        check(sorted(overview_names()) == sorted(["西湖一中", "西湖三中"]),
              f"西湖区: {overview_names()}")
        href = urllib.parse.unquote(driver.find_element(By.ID, "nav-csv").get_attribute("href"))
        check("city=杭州市" in href and "district=西湖区" in href, f"the CSV link: {href}")
        exported = base.fetch_csv(driver.find_element(By.ID, "nav-csv").get_attribute("href"),
                                  cookies)
        check(len(exported) == 2 and "西湖一中" in exported[1], f"the filtered CSV: {exported}")
        for width, height in [(1366, 900), (390, 844)]:
            set_size(width, height)
            load(driver.current_url, "schools")
            fits_viewport("the filtered overview")
            shoot("overview-filtered")
        load(BASE + "/admin/?q=" + urllib.parse.quote("上城一中"), "schools")
        outside_id = driver.find_element(
            By.CSS_SELECTOR, "table#schools td.school a").get_attribute("href").rsplit("/", 1)[1]

        # An administrator of 杭州市/西湖区 sees that district alone.
        set_size(1366, 900)
        login("xihu")
        check(driver.find_element(By.ID, "who-scope").text == "（杭州市/西湖区）",
              "the header does not say what the account sees")
        check(sorted(overview_names()) == sorted(["西湖一中", "西湖三中"]),
              f"the district's overview: {overview_names()}")
        page = driver.page_source
        for other in ["上城一中", "海曙", "宁波市", UNLISTED]:
            check(other not in page, f"the district's overview shows {other}")
        load(BASE + "/admin/regions", "regions")
        check(table_rows("regions") == [["西湖区", "2", "1", "1", "1", "100.0%"]],
              f"the district's region table: {table_rows('regions')}")
        load(BASE + "/admin/never-seen", "never-seen")
        names = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "table#never-seen td.lead a")]
        check(names == ["西湖三中"], f"the district's never seen: {names}")
        driver.get(BASE + "/admin/schools/" + outside_id)
        check("找不到页面" in driver.title, f"a school outside the district: {driver.title}")
        for width, height in [(1366, 900), (390, 844)]:
            set_size(width, height)
            load(BASE + "/admin/", "schools")
            fits_viewport("the district's overview")
            shoot("scoped-overview")
    finally:
        driver.quit()


def inside(args):
    work = tempfile.mkdtemp(prefix=f"netcheck-region-browser-{os.getpid()}-")
    server = None
    log = None
    try:
        os.environ["HOME"] = work
        carriers = os.path.join(work, "carriers.csv")
        with open(carriers, "w", encoding="utf-8") as f:
            f.write(base.CARRIERS)
        path = os.path.join(work, "records.db")
        database = "sqlite:" + path
        added = subprocess.run([args.server, "add-admin", "admin", "--database", database, "--create"],
                               input=PASSWORD + "\n", text=True, capture_output=True, timeout=60)
        check(added.returncode == 0, f"add-admin: {added.stderr}")
        register(path)
        scoped = subprocess.run([args.server, "add-admin", "xihu", "--scope", "杭州市/西湖区",
                                 "--database", database],
                                input=PASSWORD + "\n", text=True, capture_output=True, timeout=60)
        check(scoped.returncode == 0, f"add-admin --scope: {scoped.stderr}")
        log = open(os.path.join(work, "server.log"), "w")
        serve = [args.server, "serve", "--plain-http", "--listen", f"127.0.0.1:{PORT}",
                 "--database", database, "--carriers", carriers, "--submit-rate", "0"]
        server = subprocess.Popen(serve, stdout=subprocess.DEVNULL, stderr=log)
        base.wait_for_port(server)
        # 西湖一中 across carriers (bad), 上城一中 matching, 海曙二中 across,
        # and a name that is on no list.
        base.submit(base.record("西湖一中", "218.0.1.5", base.UNICOM))
        base.submit(base.record("上城一中", "218.0.2.5", base.TELECOM))
        base.submit(base.record("海曙二中", "218.0.3.5", base.UNICOM))
        base.submit(base.record(UNLISTED, "218.0.4.5", base.UNICOM))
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
    print("region pages in Chromium: ok")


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
        sys.exit(base.SKIP)
    namespace = f"nc-region-{os.getpid()}"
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

#!/usr/bin/python3
"""The admin pages in real headless Chromium against the real netcheck-server.

Everything runs inside a network namespace of the test's own that has only
lo: the server, the records it is sent, chromedriver and Chromium. A few
dozen schools in every situation (across carriers through a school's own
forwarder, partly across, fixed last month, behind a proxy answering DNS
itself, a failed probe, no carrier known, a hostile name, many that match).
Checks the login, the trouble ranking and the latest-verdict badge, times in
Asia/Shanghai with their offset, the legend and help page, the school page's
nameserver table, timeline and advice, the record page's interface table,
the fake-address text, the filters and the CSV link that keeps them, that a
hostile school name shows as text with no dialog, the stylesheet under the
page's Content-Security-Policy, and logout; at 1366x900 and at a phone's
390x844, where no element may be wider than the viewport and the chart's
text is at least 12 px. Keeps screenshots of each page at both sizes.

usage: admin_browser_test.py --server BINARY --artifacts DIR
Exits 77 (skipped) when not root, since namespaces need it.
"""

import argparse
import csv
import io
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import re
import urllib.parse
import urllib.request

# The shared Chromium start-up (tests/support/browser).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support",
                                "browser"))

SKIP = 77
PORT = 8080  # inside the test's own namespace, so no other test can hold it
BASE = f"http://127.0.0.1:{PORT}"
HOSTILE = "<img src=x onerror=alert(1)>"
PASSWORD = "browser test password"

CARRIERS = "218.0.0.0/16,电信\n61.0.0.0/16,联通\n112.0.0.0/16,移动\n"
TELECOM = "218.0.0.189 (电信)"
UNICOM = "61.0.0.130 (联通)"
ROUTES = ("Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif Expire\n"
          "default            192.168.1.1        UGScg          en0\n"
          "127                127.0.0.1          UCS            lo0\n"
          "192.168.1          link#6             UCS            en0      !\n")

CROSS = "城西中学"          # every record across carriers, through its own forwarder
PARTLY = "南山小学"         # one record of three across
FIXED = "东湖中学"          # across last month, matching now
FAKE = "北湖中学"           # a proxy answering DNS itself
FAILED = "西岭小学"         # the probe failed
UNKNOWN = "云端学校"        # its public address is in no carrier's prefix
MOVED = "新桥中学"          # across, mostly through 198.51.100.117, latest through 10.1.0.1
LONG = "长" * 3000          # a name that would flood the overview
OLD_DAYS = 40               # FIXED's bad records are moved this far back


def record(school, public_ip, c4_result, forwarder="192.168.1.1"):
    return {
        "school": school,
        "local_ip": "192.168.1.23",
        "public_ip": public_ip,
        "configured_dns": forwarder + ", 8.8.8.8",
        "interfaces_info": f"en0|192.168.1.23|{forwarder},8.8.8.8;utun3|10.8.0.2|{forwarder},8.8.8.8",
        "routes": ROUTES,
        "outbound_if": "en0 (192.168.1.23)",
        "c4_result": c4_result,
    }


RECORDS = (
    [record(CROSS, "218.0.1.5", UNICOM, "10.1.0.1") for _ in range(4)]
    + [record(PARTLY, "218.0.2.5", UNICOM), record(PARTLY, "218.0.2.5", TELECOM),
       record(PARTLY, "218.0.2.5", TELECOM)]
    + [record(FIXED, "61.0.3.5", TELECOM) for _ in range(3)] + [record(FIXED, "61.0.3.5", UNICOM)]
    + [record(FAKE, "112.0.4.5", "198.18.0.5 (移动)")]
    + [record(FAILED, "218.0.5.5", "解析失败: 超时")]
    + [record(UNKNOWN, "8.8.4.4", TELECOM)]
    + [record(MOVED, "218.0.8.5", UNICOM, "198.51.100.117") for _ in range(2)]
    + [record(MOVED, "218.0.8.5", UNICOM, "10.1.0.1")]
    + [record(LONG, "218.0.9.5", TELECOM)]
    + [record(HOSTILE, "218.0.6.5", UNICOM)]
    + [record(f"第{n}中学", "218.0.7.%d" % n, TELECOM) for n in range(1, 25)]
)


def backdate(database_path):
    """Moves FIXED's first three (cross-carrier) records OLD_DAYS back, with
    the per-day counts and recent counts made of them, before the browsing
    server starts."""
    import sqlite3
    db = sqlite3.connect(database_path)
    ids = [row[0] for row in db.execute(
        "SELECT id FROM records WHERE school_key = ? ORDER BY id LIMIT 3", (FIXED,))]
    db.executemany("UPDATE records SET received_at = received_at - ? WHERE id = ?",
                   [(OLD_DAYS * 86400, i) for i in ids])
    db.execute("DELETE FROM school_days")
    db.execute(
        "INSERT INTO school_days (school_id, day, verdict_probe_failed, verdict_fake_ip,"
        " verdict_unknown, verdict_match, verdict_cross_carrier)"
        " SELECT school_id, received_at / 86400, sum(verdict = 'probe_failed'),"
        " sum(verdict = 'fake_ip'), sum(verdict = 'unknown'), sum(verdict = 'match'),"
        " sum(verdict = 'cross_carrier') FROM records GROUP BY school_id, received_at / 86400")
    # The recent counts are the sums of the per-day rows; the server takes
    # the days before its window out at its first read.
    db.execute(
        "UPDATE schools SET " + ", ".join(
            f"recent_{v} = (SELECT coalesce(sum(verdict_{v}), 0) FROM school_days d"
            " WHERE d.school_id = schools.id)"
            for v in ("probe_failed", "fake_ip", "unknown", "match", "cross_carrier")))
    db.commit()
    db.close()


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


def fetch_csv(url, cookies):
    request = urllib.request.Request(url, headers={"Cookie": cookies})
    with urllib.request.urlopen(request, timeout=30) as reply:
        text = reply.read().decode("utf-8-sig")
    return list(csv.reader(io.StringIO(text)))


def school_names(driver, by):
    """The schools of the table in its order, without their badges."""
    cells = driver.find_elements(by.CSS_SELECTOR, "table#schools tbody td.school a")
    return [cell.text for cell in cells]


def browse(work, artifacts):
    from headless_chromium import Browser
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.select import Select
    from selenium.webdriver.support.ui import WebDriverWait

    browser = Browser(work, artifacts, "admin")
    driver = browser.driver
    wait = WebDriverWait(driver, 15)
    navigating = browser.navigating
    load = browser.load
    set_size = browser.set_size

    def submit_filters():
        # The filtered page is there once a new document holds the table.
        browser.mark_document()
        driver.find_element(By.ID, "filter-apply").click()
        browser.wait_for_new_page("schools")

    def no_dialog(where):
        try:
            text = driver.switch_to.alert.text
        except NoAlertPresentException:
            return
        fail(f"a dialog opened on {where}: {text!r}")

    def shoot(name):
        check(browser.shoot(name) is not None, f"no screenshot of {name}")

    def fits_viewport(where):
        # No element reaches past the viewport's edges, and the page does not
        # scroll sideways; the routing table's box scrolls on its own.
        wide = browser.too_wide("pre.scroll")
        check(not wide, f"{where} at {driver.get_window_size()}: wider than the viewport: {wide}")

    try:
        set_size(1366, 900)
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

        # The trouble ranking: all bad first, then 1 of 1 (latest seen first),
        # then 1 of 3; the school fixed last month is among those with none.
        names = school_names(driver, By)
        check(len(names) == 33, f"the table shows {len(names)} schools: {names}")
        check(names[0] == CROSS, f"first is {names[0]}, not {CROSS}: {names}")
        check(names[1] == MOVED, f"second is {names[1]}, not {MOVED}: {names}")
        check(set(names[2:5]) == {HOSTILE, FAILED, FAKE}, f"then {names[2:5]}")
        check(names[5] == PARTLY, f"sixth is {names[5]}: {names}")
        check(names.index(FIXED) > 5, f"{FIXED} ranks {names.index(FIXED)}")

        def row_of(name):
            for row in driver.find_elements(By.CSS_SELECTOR, "table#schools tbody tr"):
                link = row.find_element(By.CSS_SELECTOR, "td.school a")
                if link.get_attribute("title") == name:
                    return row
            fail(f"no row for {name[:80]}")

        # A long name is cut, the whole of it in the link's title.
        long_link = row_of(LONG).find_element(By.CSS_SELECTOR, "td.school a")
        check(long_link.text == "长" * 60 + "…", f"the long name shows {len(long_link.text)} chars")
        summary = driver.find_element(By.ID, "summary").text
        check("时间为北京时间" in summary, f"the summary says {summary!r}")

        def badge_of(name):
            return row_of(name).find_element(By.CSS_SELECTOR, "td.school .badge").text

        check(badge_of(CROSS) == "跨运营商", f"{CROSS}'s badge {badge_of(CROSS)!r}")
        check(badge_of(FIXED) == "一致", f"{FIXED}'s badge {badge_of(FIXED)!r}")
        check(badge_of(FAKE) == "虚假地址", f"{FAKE}'s badge {badge_of(FAKE)!r}")
        check(badge_of(UNKNOWN) == "无法判断", f"{UNKNOWN}'s badge {badge_of(UNKNOWN)!r}")
        recent = row_of(FIXED).find_element(By.CSS_SELECTOR, "td.recent").text
        check(recent == "0 / 1", f"{FIXED}'s recent window shows {recent!r}")
        check(row_of(CROSS).find_element(By.CSS_SELECTOR, "td.recent").text == "4 / 4",
              "the cross-carrier school's window is not 4 / 4")
        # Local time with its offset.
        shown_time = row_of(CROSS).find_element(By.CSS_SELECTOR, "td.time").text
        check(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d \+08:00", shown_time),
              f"last seen shows {shown_time!r}")
        # The fake address is named, not taken for a carrier.
        fake_dns = row_of(FAKE).find_elements(By.CSS_SELECTOR, "td")[6].text
        check("代理软件的虚假地址" in fake_dns and "移动" not in fake_dns,
              f"{FAKE}'s DNS carriers show {fake_dns!r}")
        # The legend and the titles of the column heads.
        legend = driver.find_element(By.ID, "legend").text
        for label in ["一致", "跨运营商", "虚假地址", "探测失败", "无法判断"]:
            check(label in legend, f"the legend lacks {label}: {legend!r}")
        heads = driver.find_elements(By.CSS_SELECTOR, "table#schools thead th")
        check(all(h.get_attribute("title") for h in heads), "a column head has no title")

        # The hostile name is text: no element was made from it, no dialog.
        check(driver.find_elements(By.TAG_NAME, "img") == [], "an <img> element is on the page")
        check(row_of(HOSTILE).find_elements(By.CSS_SELECTOR, "td.bad"),
              "the hostile school's bad record is not marked")
        # The stylesheet applied (the header bar is coloured) and the chart is there.
        colour = driver.find_element(By.CSS_SELECTOR, "header.top").value_of_css_property(
            "background-color")
        check(colour not in ("rgba(0, 0, 0, 0)", "transparent"), f"no stylesheet: {colour}")
        check(driver.find_elements(By.CSS_SELECTOR, "svg#verdict-chart rect.v-cross"),
              "the chart has no cross-carrier bar")
        shoot("overview")

        # Sorted by name instead.
        driver.find_element(By.ID, "sort-name").click()
        navigating.until(lambda d: "sort=name" in d.current_url
                         and d.find_elements(By.ID, "sort-name")
                         and d.find_element(By.ID, "sort-name").tag_name == "strong")
        by_name = school_names(driver, By)
        check(by_name == sorted(by_name), f"sorted by name: {by_name}")

        # Filter by the current verdict, the badge: only schools whose latest
        # record is across carriers, not the one fixed since; the export of the
        # same filter (the form's button, without the long texts) has as many
        # rows as the page counts records, with local times a spreadsheet reads.
        load(BASE + "/admin/", "schools")
        Select(driver.find_element(By.ID, "filter-state")).select_by_value("cross_carrier")
        submit_filters()
        check("state=cross_carrier" in driver.current_url, f"filtered at {driver.current_url}")
        names = school_names(driver, By)
        check(sorted(names) == sorted([CROSS, MOVED, HOSTILE]),
              f"filtered by the current 跨运营商 the table shows {names}")
        badges = {e.text for e in driver.find_elements(By.CSS_SELECTOR, "table#schools .badge")}
        check(badges == {"跨运营商"}, f"the current-verdict filter shows the badges {badges}")
        summary = driver.find_element(By.ID, "summary").text
        check(summary.startswith("共 3 所学校，8 条记录。"), f"the summary says {summary!r}")
        cookies = "; ".join(f"{c['name']}={c['value']}" for c in driver.get_cookies())
        export_href = driver.execute_script(
            "const f = document.getElementById('export');"
            " return f.action + '?' + new URLSearchParams(new FormData(f)).toString();")
        lines = fetch_csv(export_href, cookies)
        header = lines[0]
        check(len(lines) - 1 == 8, f"the current-verdict export has {len(lines) - 1} rows")
        check("路由表" not in header and "网卡" not in header,
              f"the overview's export carries the long texts: {header}")
        check(header[1] == "上报时间（北京时间）" and header[3] == "上报时间（UTC）",
              f"the export's time columns are {header[:4]}")
        check(all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", line[1]) for line in lines[1:]),
              f"local times {[line[1] for line in lines[1:3]]}")
        check({line[header.index("学校")] for line in lines[1:]} == {CROSS, MOVED, HOSTILE},
              "the export holds other schools")

        # A reversed date range is answered with the form and one Chinese line.
        driver.execute_script(
            "document.getElementById('export-from').value = '2026-12-18';"
            " document.getElementById('export-to').value = '2026-12-17';"
            " document.documentElement.dataset.replaced = 'no';")
        driver.find_element(By.ID, "export-csv").click()
        navigating.until(lambda d: d.execute_script(
            "return document.readyState === 'complete'"
            " && document.documentElement.dataset.replaced === undefined"
            " && document.getElementById('form-error') !== null"))
        error_line = driver.find_element(By.ID, "form-error").text
        check("结束日期早于开始日期" in error_line, f"the export's refusal says {error_line!r}")
        check(driver.find_elements(By.ID, "filters") and driver.find_elements(By.ID, "schools"),
              "the refusal does not show the form again")
        check("{" not in driver.find_element(By.TAG_NAME, "main").text.split("\n")[0],
              "the refusal shows JSON")

        # Schools with any record of a verdict, a second, named filter: the
        # fixed school is among them, and its page count and export agree.
        load(BASE + "/admin/", "schools")
        Select(driver.find_element(By.ID, "filter-verdict")).select_by_value("fake_ip")
        submit_filters()
        check("verdict=fake_ip" in driver.current_url, f"filtered at {driver.current_url}")
        names = school_names(driver, By)
        check(names == [FAKE], f"filtered by fake_ip the table shows {names}")
        Select(driver.find_element(By.ID, "filter-verdict")).select_by_value("cross_carrier")
        submit_filters()
        check(FIXED in school_names(driver, By), "the school fixed since is not among those that had 跨运营商")
        summary = driver.find_element(By.ID, "summary").text
        check(summary.startswith("共 5 所学校，12 条跨运营商记录。"), f"the summary says {summary!r}")
        csv_href = driver.find_element(By.ID, "nav-csv").get_attribute("href")
        check("verdict=cross_carrier" in csv_href, f"the CSV link is {csv_href}")
        lines = fetch_csv(csv_href, cookies)
        header = lines[0]
        check("学校" in header and "判定" in header and "探测所用 DNS" in header,
              f"the CSV header is {header}")
        verdicts = {line[header.index("判定")] for line in lines[1:]}
        check(verdicts == {"跨运营商"}, f"the filtered CSV has the verdicts {verdicts}")
        # 城西 4, 新桥 3, 南山 1, the hostile name 1, 东湖's 3 of last month.
        check(len(lines) - 1 == 12, f"the filtered CSV has {len(lines) - 1} records")
        # Search by name, with a space-free Chinese query.
        search = driver.find_element(By.ID, "filter-search")
        Select(driver.find_element(By.ID, "filter-verdict")).select_by_value("")
        search.clear()
        search.send_keys("城西")
        submit_filters()
        names = school_names(driver, By)
        check(names == [CROSS], f"searching 城西 the table shows {names}")

        # The help page.
        driver.find_element(By.ID, "nav-help").click()
        navigating.until(lambda d: d.find_elements(By.ID, "help-title"))
        help_text = driver.find_element(By.TAG_NAME, "main").text
        for words in ["跨运营商", "虚假地址", "探测失败", "无法判断", "地址不一致", "归类名称",
                      "探测所用 DNS", "北京时间"]:
            check(words in help_text, f"the help page does not explain {words}")
        shoot("help")

        # The cross-carrier school: its nameserver, timeline and advice.
        load(BASE + "/admin/", "schools")
        driver.find_element(By.LINK_TEXT, CROSS).click()
        navigating.until(lambda d: d.find_elements(By.ID, "nameservers"))
        rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                for tr in driver.find_elements(By.CSS_SELECTOR, "table#nameservers tbody tr")]
        check(rows == [["10.1.0.1", "内网", "4", "4"]], f"the nameserver table shows {rows}")
        check(driver.find_elements(By.CSS_SELECTOR, "svg#verdict-timeline rect.v-cross"),
              "the timeline has no cross-carrier bar")
        check(len(driver.find_elements(By.CSS_SELECTOR, "svg#verdict-timeline rect")) >= 90,
              "the timeline has fewer than 90 days")
        advice = driver.find_element(By.ID, "advice").text
        check("学校自己的 DNS 服务器 10.1.0.1（内网）" in advice and "上游" in advice
              and "电信" in advice, f"the advice says {advice!r}")
        shoot("school")
        school_url = driver.current_url

        # Every bad state has its advice; the latest record's nameserver is
        # the one named, the older usual one only after it.
        for name, words in [(FAKE, ["代理软件", "198.18.0.0/15"]),
                            (FAILED, ["没有收到 DNS 应答"]),
                            (MOVED, ["10.1.0.1（内网）", "此前多数记录经 198.51.100.117"])]:
            load(BASE + "/admin/?q=" + urllib.parse.quote(name), "schools")
            driver.find_element(By.CSS_SELECTOR, "table#schools td.school a").click()
            navigating.until(lambda d: d.find_elements(By.ID, "nameservers"))
            found = driver.find_elements(By.ID, "advice")
            check(found, f"{name}'s page has no advice")
            for word in words:
                check(word in found[0].text, f"{name}'s advice says {found[0].text!r}")
            if name == MOVED:
                text = found[0].text
                check(text.index("10.1.0.1") < text.index("198.51.100.117"),
                      f"the older nameserver is named first: {text!r}")

        # A record of it: the interfaces as a table, the probe's nameserver marked.
        driver.find_element(By.CSS_SELECTOR, "table#records a").click()
        navigating.until(lambda d: d.find_elements(By.ID, "interfaces"))
        interfaces = driver.find_elements(By.CSS_SELECTOR, "table#interfaces tbody tr")
        check(len(interfaces) == 2, f"{len(interfaces)} interface rows")
        cells = [td.text for td in interfaces[0].find_elements(By.TAG_NAME, "td")]
        check(cells[0].startswith("en0") and cells[1] == "192.168.1.23", f"first row {cells}")
        probe = driver.find_elements(By.CSS_SELECTOR, "table#interfaces span.ns.probe")
        check(len(probe) == 1 and "10.1.0.1（内网）" in probe[0].text,
              f"the probe's nameserver is marked {[p.text for p in probe]}")
        check("8.8.8.8（未知）" in cells[2], f"the nameservers are labelled {cells[2]!r}")
        check(re.search(r"\+08:00", driver.find_element(By.ID, "record").text),
              "the record's time has no offset")
        record_url = driver.current_url
        shoot("record")

        # The fake address on the record page.
        load(BASE + "/admin/?q=" + urllib.parse.quote(FAKE), "schools")
        driver.find_element(By.CSS_SELECTOR, "table#schools td.school a").click()
        navigating.until(lambda d: d.find_elements(By.ID, "records"))
        driver.find_element(By.CSS_SELECTOR, "table#records a").click()
        navigating.until(lambda d: d.find_elements(By.ID, "answers"))
        answers = driver.find_element(By.ID, "answers").text
        check("198.18.0.5（代理软件的虚假地址）" in answers, f"the answers show {answers!r}")
        check("移动" not in driver.find_element(By.ID, "record").text.split("探测结果")[1],
              "the fake address is shown with a carrier")

        # The hostile school's own page and record page, still text, no dialog.
        load(BASE + "/admin/?q=" + urllib.parse.quote(HOSTILE), "schools")
        driver.find_element(By.CSS_SELECTOR, "table#schools td.school a").click()
        heading = wait.until(ec.presence_of_element_located((By.ID, "school-name")))
        check(heading.text.startswith(HOSTILE), f"school page heading {heading.text!r}")
        no_dialog("the school page")
        driver.find_element(By.CSS_SELECTOR, "table#records a").click()
        wait.until(ec.presence_of_element_located((By.ID, "routes")))
        no_dialog("the record page")
        check(driver.find_elements(By.TAG_NAME, "img") == [], "an <img> element on the record page")

        # A phone: every page fits, each school's name and badge are in view,
        # the chart's text is at least 12 px.
        set_size(390, 844)
        # The notifications of the bad schools are listed (their target
        # refuses, so they wait for a retry).
        end = time.monotonic() + 20
        load(BASE + "/admin/", "schools")
        while not driver.find_elements(By.ID, "notifications-table"):
            check(time.monotonic() < end, "no notification is listed")
            time.sleep(0.5)
            load(BASE + "/admin/", "schools")
        fits_viewport("the overview")
        # The filters fold behind one button; it opens them.
        check(not driver.find_element(By.ID, "filters").is_displayed(),
              "the filters take the phone's first screen")
        button = driver.find_element(By.ID, "fold-button")
        check(button.is_displayed(), "no button for the filters")
        button.click()
        check(driver.find_element(By.ID, "filters").is_displayed(), "the button does not open them")
        check(driver.find_element(By.ID, "export").is_displayed(), "the export stays folded")
        fits_viewport("the overview with its filters open")
        # The notifications are cards as the schools are: no header row, the
        # change on one line.
        check(not driver.find_element(By.CSS_SELECTOR, "table#notifications-table thead")
              .is_displayed(), "the notifications keep a header row on a phone")
        for change in driver.find_elements(By.CSS_SELECTOR, "table#notifications-table td.change"):
            heights = driver.execute_script(
                "return [...arguments[0].querySelectorAll('.nowrap')]"
                ".map(e => e.getClientRects().length)", change)
            check(all(h == 1 for h in heights), f"a verdict breaks over lines: {change.text!r}")
        for cell in driver.find_elements(By.CSS_SELECTOR, "table#schools td.school")[:33]:
            badge = cell.find_element(By.CSS_SELECTOR, ".badge")
            right = driver.execute_script(
                "return arguments[0].getBoundingClientRect().right", badge)
            check(badge.is_displayed() and right <= 390, f"a badge is out of view: {cell.text}")
        sizes = driver.execute_script(
            "return [...document.querySelectorAll('svg#verdict-chart text')]"
            ".map(t => t.getBoundingClientRect().height)")
        check(sizes and min(sizes) >= 12, f"the chart's text is {sizes} px high")
        shoot("overview")
        for name, url, ready in [("school", school_url, "nameservers"),
                                 ("record", record_url, "interfaces"),
                                 ("help", BASE + "/admin/help", "help-title")]:
            load(url, ready)
            fits_viewport(f"the {name} page")
            shoot(name)

        # Nothing the policy refused (inline style or script) along the way.
        refused = [e["message"] for e in driver.get_log("browser")
                   if "Content Security Policy" in e["message"]]
        check(not refused, f"the page broke its own policy: {refused}")

        # Logout ends the session: the overview leads to the login again.
        set_size(1366, 900)
        load(BASE + "/admin/", "schools")
        driver.find_element(By.ID, "logout").click()
        wait.until(ec.url_to_be(BASE + "/admin/login"))
        driver.get(BASE + "/admin/")
        wait.until(ec.url_to_be(BASE + "/admin/login"))
        check(driver.find_elements(By.ID, "schools") == [], "the table shows after logout")
    finally:
        browser.quit()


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
        added = subprocess.run([args.server, "add-admin", "admin", "--database", database, "--create"],
                               input=PASSWORD + "\n", text=True, capture_output=True,
                               timeout=60)
        check(added.returncode == 0, f"add-admin: {added.stderr}")
        log = open(os.path.join(work, "server.log"), "w")
        # A notification target that refuses, so that the list holds rows.
        serve = [args.server, "serve", "--plain-http", "--listen", f"127.0.0.1:{PORT}",
                 "--database", database, "--carriers", carriers, "--submit-rate", "0",
                 "--notify", "http://127.0.0.1:9/hooks/netcheck", "--notify-retry-seconds", "3600"]
        server = subprocess.Popen(serve, stdout=subprocess.DEVNULL, stderr=log)
        wait_for_port(server)
        for rec in RECORDS:
            submit(rec)
        # Some records belong to last month: move them there with the
        # server stopped, then serve the same database to the browser.
        server.send_signal(signal.SIGTERM)
        check(server.wait(timeout=30) == 0, "netcheck-server did not stop cleanly")
        backdate(os.path.join(work, "records.db"))
        server = subprocess.Popen(serve, stdout=subprocess.DEVNULL, stderr=log)
        wait_for_port(server)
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

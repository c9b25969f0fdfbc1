"""Headless Chromium under chromedriver for the page tests, started one way.

A test makes a Browser(work, artifacts, prefix), uses its driver, and quits
it when done. Chromium keeps its profile in WORK/chromium and chromedriver
logs to WORK/chromedriver.log; screenshots go to ARTIFACTS as
PREFIX-NAME-WIDTH.png.
"""

import os

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
    "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--disable-default-apps", "--window-size=1366,900", "--lang=zh-CN",
]

# The elements past the viewport's left or right edge, and the page itself
# when it scrolls sideways; elements inside a box matching arguments[0],
# which scrolls on its own, count as that box.
TOO_WIDE = """
    const width = document.documentElement.clientWidth;
    const out = [];
    if (document.documentElement.scrollWidth > width) out.push('page ' +
        document.documentElement.scrollWidth);
    for (const e of document.body.querySelectorAll('*')) {
      if (e.closest(arguments[0]) && !e.matches(arguments[0])) continue;
      const r = e.getBoundingClientRect();
      if (r.width > 0 && (r.right > width + 1 || r.left < -1))
        out.push(e.tagName + (e.id ? '#' + e.id : '') + ' ' + Math.round(r.left) + '..'
                 + Math.round(r.right));
    }
    return out.slice(0, 8);"""


class Browser:
    def __init__(self, work, artifacts, prefix):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in FLAGS + [f"--user-data-dir={work}/chromium"]:
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service("/usr/bin/chromedriver",
                          log_path=os.path.join(work, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(30)
        # While a page is being replaced, chromedriver may answer a question
        # about the old one with a generic error instead of "stale element";
        # such a moment only means "not yet".
        self.navigating = WebDriverWait(self.driver, 15,
                                        ignored_exceptions=(WebDriverException,))
        self.artifacts = artifacts
        self.prefix = prefix

    def mark_document(self):
        """Marks the document shown, so that wait_for_new_page knows it."""
        try:
            self.driver.execute_script("document.documentElement.dataset.replaced = 'no'")
        except WebDriverException:
            pass

    def wait_for_new_page(self, ready_id):
        """Waits until a document without the mark is loaded and holds the element."""
        self.navigating.until(lambda d: d.execute_script(
            "return document.readyState === 'complete'"
            " && document.documentElement.dataset.replaced === undefined"
            f" && document.getElementById('{ready_id}') !== null"))

    def load(self, url, ready_id):
        self.mark_document()
        self.driver.get(url)
        self.wait_for_new_page(ready_id)

    def set_size(self, width, height):
        self.driver.set_window_size(width, height)
        # The window's inner width is what the layout sees.
        inner = self.driver.execute_script("return window.innerWidth")
        if inner != width:
            self.driver.set_window_size(width + (width - inner), height)

    def too_wide(self, own_scroller):
        """What reaches past the viewport; inside own_scroller (a selector) counts as it."""
        return self.driver.execute_script(TOO_WIDE, own_scroller)

    def shoot(self, name):
        """Saves a screenshot; returns its path, or None when Chromium gave none."""
        os.makedirs(self.artifacts, exist_ok=True)
        width = self.driver.execute_script("return window.innerWidth")
        shot = os.path.join(self.artifacts, f"{self.prefix}-{name}-{width}.png")
        if not self.driver.save_screenshot(shot):
            return None
        print(f"screenshot: {shot}")
        return shot

    def quit(self):
        self.driver.quit()

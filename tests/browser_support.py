"""Tests in a real browser: Debian's chromium driven by Playwright through its executable.

Where no chromium (or no Playwright) is found the browser tests skip, unless
RESOLUTION_SEARCH_BROWSER_TESTS=required (CI sets it), which makes that a failure.
"""

import contextlib
import os
import shutil

import pytest

CHROMIUM = os.environ.get("RESOLUTION_SEARCH_CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
REQUIRED = os.environ.get("RESOLUTION_SEARCH_BROWSER_TESTS") == "required"


def _unavailable(reason):
    if REQUIRED:
        pytest.fail("browser tests are required here, but %s" % reason)
    pytest.skip(reason)


@pytest.fixture(scope="module")
def browser():
    """One headless chromium for the tests of a module."""
    if not os.access(CHROMIUM, os.X_OK):
        _unavailable("no chromium at %s" % CHROMIUM)
    try:
        from playwright.sync_api import sync_playwright
    except ImportError:
        _unavailable("playwright is not installed")
    with sync_playwright() as playwright:
        launched = playwright.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        try:
            yield launched
        finally:
            launched.close()


class Visit:
    """A page of the browser and what it did: every request made, every script error and dialog."""

    def __init__(self, page):
        self.page = page
        self.requests = []
        self.errors = []
        self.dialogs = []
        page.on("request", lambda request: self.requests.append(request.url))
        page.on("pageerror", lambda error: self.errors.append(str(error)))
        page.on("console", lambda message: self.errors.append(message.text) if message.type == "error" else None)
        page.on("dialog", lambda dialog: (self.dialogs.append(dialog.message), dialog.dismiss()))


@contextlib.contextmanager
def visit(browser, url, offline=True):
    """A fresh page at ``url``; ``offline``: with the network cut off."""
    context = browser.new_context(offline=offline)
    try:
        page = context.new_page()
        page.set_default_timeout(5000)
        seen = Visit(page)
        page.goto(url)
        yield seen
    finally:
        context.close()

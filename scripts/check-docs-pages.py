#!/usr/bin/env python3
"""Open built pages of the documentation in headless Chromium, as a reader sees them.

For each page: every image has loaded (naturalWidth > 0), every internal link
points to a built file (and to an element of it, when the link has a
fragment), and a screenshot goes to docs/_build/screenshots/. The browser is
driven over the DevTools protocol on a pipe (--remote-debugging-pipe), so
nothing beyond the standard library and Debian's `chromium` is needed.

    python3 scripts/check-docs-pages.py [HTML_DIR]   # default docs/_build/html
"""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from html.parser import HTMLParser
from pathlib import Path
from typing import Any
from urllib.parse import unquote, urlsplit

ROOT = Path(__file__).resolve().parent.parent
# Each page, and whether it must show figures.
PAGES = {
    "index.html": True,  # the home page
    "getting_started.html": True,
    "installation.html": False,
    "faq.html": False,
    "glossary.html": False,
    "citing.html": False,
    "user_guide/coded_tables.html": True,
    "user_guide/ordered.html": True,
    "user_guide/scaling.html": False,
    "user_guide/groups.html": True,  # a user-guide page with a figure made at build time
    "user_guide/code_positions.html": True,
    "user_guide/paths.html": True,
    "gallery/plot_groups.html": True,  # a gallery example
    "gallery/plot_following.html": True,
    "api/modeling.html": False,  # an API page
    "api/vexa.html": False,
}
TIMEOUT = 60.0

# What the page holds once it has loaded: its images and its links.
PROBE = """(() => ({
  images: Array.from(document.images).map(i => ({src: i.src, complete: i.complete,
                                                   width: i.naturalWidth})),
  links: Array.from(document.querySelectorAll('a[href]')).map(a => a.href),
  height: document.documentElement.scrollHeight,
}))()"""


class Browser:
    """Headless Chromium driven by DevTools protocol messages over a pipe."""

    def __init__(self, binary: str) -> None:
        to_chrome_r, self._to_chrome = os.pipe()
        self._from_chrome, from_chrome_w = os.pipe()
        self._profile = tempfile.mkdtemp(prefix="vexa-docs-chromium-")
        args = [
            binary,
            "--headless",
            "--remote-debugging-pipe",
            "--no-sandbox",  # CI runs as root, where the sandbox cannot start
            "--disable-gpu",
            "--no-first-run",
            "--allow-file-access-from-files",
            f"--user-data-dir={self._profile}",
            "--hide-scrollbars",
        ]

        def fds() -> None:  # Chromium reads commands on fd 3 and writes replies to fd 4
            high_r, high_w = os.dup(to_chrome_r) + 100, os.dup(from_chrome_w) + 100
            os.dup2(to_chrome_r, high_r)
            os.dup2(from_chrome_w, high_w)
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        self._proc = subprocess.Popen(
            args,
            preexec_fn=fds,
            # The child keeps fds 3 and 4 (set by fds(), which runs before the others close).
            pass_fds=(3, 4),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self._buffer = b""
        self._next_id = 0
        self.events: list[dict[str, Any]] = []

    def _read(self, deadline: float) -> dict[str, Any]:
        while b"\0" not in self._buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no reply from Chromium")
            chunk = os.read(self._from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed the pipe")
            self._buffer += chunk
        message, _, self._buffer = self._buffer.partition(b"\0")
        return dict(json.loads(message))

    def call(self, method: str, session: str | None = None, **params: Any) -> dict[str, Any]:
        self._next_id += 1
        message: dict[str, Any] = {"id": self._next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self._to_chrome, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + TIMEOUT
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self._next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return dict(reply.get("result", {}))
            self.events.append(reply)

    def wait_for(self, event: str, session: str) -> None:
        deadline = time.monotonic() + TIMEOUT
        while True:
            for e in self.events:
                if e.get("method") == event and e.get("sessionId") == session:
                    self.events.remove(e)
                    return
            self.events.append(self._read(deadline))

    def close(self) -> None:
        try:
            self.call("Browser.close")
        except (RuntimeError, TimeoutError, OSError):
            pass
        try:
            self._proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._proc.kill()
        shutil.rmtree(self._profile, ignore_errors=True)


class _Ids(HTMLParser):
    """The id and name attributes of a page: the targets of its fragments."""

    def __init__(self) -> None:
        super().__init__()
        self.ids: set[str] = set()

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.ids.update(v for k, v in attrs if k in ("id", "name") and v)


def _ids(path: Path, cache: dict[Path, set[str]]) -> set[str]:
    if path not in cache:
        parser = _Ids()
        parser.feed(path.read_text(encoding="utf-8"))
        cache[path] = parser.ids
    return cache[path]


def broken_links(links: list[str], html: Path, cache: dict[Path, set[str]]) -> list[str]:
    """The internal links (file: URLs inside the site) that lead nowhere."""
    broken = []
    for link in links:
        url = urlsplit(link)
        if url.scheme != "file":
            continue  # external links are not followed: the check needs no network
        target = Path(unquote(url.path))
        if target.is_dir():
            target = target / "index.html"
        if not target.is_file() or html.resolve() not in target.resolve().parents:
            broken.append(link)
        elif url.fragment and target.suffix == ".html":
            if unquote(url.fragment) not in _ids(target, cache):
                broken.append(link)
    return broken


def check_page(
    browser: Browser, html: Path, page: str, shots: Path, cache: dict[Path, set[str]]
) -> list[str]:
    """Load one page; return what is wrong with it (empty when all is well)."""
    target = browser.call("Target.createTarget", url="about:blank")["targetId"]
    session = browser.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
    browser.call("Page.enable", session)
    browser.call(
        "Emulation.setDeviceMetricsOverride",
        session,
        width=1280,
        height=900,
        deviceScaleFactor=1,
        mobile=False,
    )
    browser.call("Page.navigate", session, url=(html / page).resolve().as_uri())
    browser.wait_for("Page.loadEventFired", session)
    found = browser.call("Runtime.evaluate", session, expression=PROBE, returnByValue=True)
    state = found["result"]["value"]
    problems = [f"image not loaded: {i['src']}" for i in state["images"] if i["width"] <= 0]
    if PAGES[page] and not state["images"]:
        problems.append("no images on the page")
    problems += [f"broken link: {link}" for link in broken_links(state["links"], html, cache)]
    height = min(int(state["height"]), 6000)
    shot = browser.call(
        "Page.captureScreenshot",
        session,
        format="png",
        captureBeyondViewport=True,
        clip={"x": 0, "y": 0, "width": 1280, "height": height, "scale": 1},
    )
    name = re.sub(r"[^A-Za-z0-9]+", "-", page.removesuffix(".html")) + ".png"
    (shots / name).write_bytes(base64.b64decode(shot["data"]))
    browser.call("Target.closeTarget", targetId=target)
    print(f"{page}: {len(state['images'])} images, {len(state['links'])} links, screenshot {name}")
    return [f"{page}: {p}" for p in problems]


def main(argv: list[str]) -> int:
    html = Path(argv[0]) if argv else ROOT / "docs" / "_build" / "html"
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    if binary is None:
        print("check-docs-pages: chromium not found (scripts/docs-setup.sh installs it)")
        return 2
    shots = html.parent / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    browser = Browser(binary)
    problems: list[str] = []
    try:
        browser.call("Target.setDiscoverTargets", discover=False)
        cache: dict[Path, set[str]] = {}
        for page in PAGES:
            problems += check_page(browser, html, page, shots, cache)
    finally:
        browser.close()
    for p in problems:
        print(p)
    bad = {p.split(":")[0] for p in problems}
    print(f"check-docs-pages: {len(PAGES)} pages checked, {len(bad)} with problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Drives the real kavrel window through WebKitGTK's WebDriver.

    with App(kavrel, args=["--demo"], env={"XDG_DATA_HOME": tmp}) as app:
        app.title()                                  # the document's title
        app.invoke("list_units")                     # through window.kavrelBridge
        app.screenshot("window.png")

The driver (WebKitWebDriver) starts the executable itself, with exactly the given arguments, and
adds WEBKIT_INSPECTOR_SERVER to its environment. It needs a display: run under `xvfb-run -a`.
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

DRIVER = "WebKitWebDriver"
SESSION_LIMIT = 20  # seconds for the app to start and the driver to attach
CALL_LIMIT = 20
# How the WebDriver protocol marks an element reference.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


# What the driver answers a script that was still running when its page unloaded ("Callback was
# not called before the unload event"): during a navigation, the page it asked is not there yet.
NO_SUCH_FRAME = "no such frame"


class DriverError(Exception):
    def __init__(self, text, error=None):
        super().__init__(text)
        self.error = error  # the driver's error code, where it gave one


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare_sanitizers(env):
    """In the sanitizer build (ASAN_OPTIONS set), makes the app write its reports into a new
    folder, which it gives; nothing otherwise."""
    if "ASAN_OPTIONS" not in env:
        return None
    folder = tempfile.mkdtemp(prefix="kavrel-asan-")
    env["ASAN_OPTIONS"] += f":log_path={folder}/report"
    # LeakSanitizer's scan of thread-local storage crashes on a thread of the window's
    # libraries, so it is left out; what those libraries keep for good is suppressed.
    supp = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
    env["LSAN_OPTIONS"] = f"use_tls=0:print_suppressions=0:suppressions={supp}"
    return folder


def check_sanitizer_reports(folder):
    if not folder:
        return
    reports = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), errors="replace") as f:
            reports.append(f.read())
    shutil.rmtree(folder, ignore_errors=True)
    if reports:
        raise DriverError("the sanitizers reported:\n" + "\n".join(reports)[:20000])


def group_members(group):
    """The processes of a process group, its leader left out."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != group:
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[2]) == group and fields[0] != "Z":
                    members.append(int(entry))
            except (OSError, IndexError):
                pass
    return members


def process_tree(root):
    """The pid and every descendant's."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(parent, []).append(int(entry))
            except OSError:
                pass
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


class App:
    def __init__(self, binary, args=(), env=None):
        self.binary = os.path.abspath(binary)
        self.args = list(args)
        self.env = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.driver = None
        self.session = None
        self.base = None
        self.log_path = None
        self.report_dir = None

    # -- life -----------------------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.report_dir = prepare_sanitizers(self.env)
        self.log_file = open(os.devnull, "wb") if not os.environ.get("KAVREL_TEST_LOG") else None
        # The port was free a moment ago; another test's listener may have taken it since, and
        # the driver then ends at once. A few fresh ports get past that.
        for attempt in range(3):
            port = free_port()
            self.base = f"http://127.0.0.1:{port}"
            self.driver = subprocess.Popen(
                [DRIVER, f"--port={port}", "--host=127.0.0.1"],
                env=self.env,
                stdout=self.log_file,
                stderr=self.log_file,
                start_new_session=True,  # its own process group, so that the app goes with it
            )
            try:
                self._wait_for_driver()
                break
            except DriverError:
                if self.driver.poll() is None or attempt == 2:
                    raise
        capabilities = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": self.binary, "args": self.args}
                }
            }
        }
        # A session that cannot start hangs without a word: the limit is ours.
        reply = self._call("POST", "/session", capabilities, limit=SESSION_LIMIT)
        self.session = reply["sessionId"]

    def stop(self, end_session=True):
        if self.session and end_session:
            try:
                self._call("DELETE", f"/session/{self.session}", limit=10)
            except Exception:
                pass
        self.session = None
        if self.driver:
            # The app ends by itself once its session is gone; let it finish (and, in the
            # sanitizer build, write its report) before the rest of the group is ended.
            deadline = time.monotonic() + 30
            while group_members(self.driver.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            try:
                os.killpg(self.driver.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.driver.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.driver.pid, signal.SIGKILL)
                self.driver.wait()
            self.driver = None
        if self.log_file:
            self.log_file.close()
            self.log_file = None
        check_sanitizer_reports(self.report_dir)
        self.report_dir = None

    def _wait_for_driver(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                self._call("GET", "/status", limit=2)
                return
            except (urllib.error.URLError, ConnectionError, DriverError):
                if self.driver.poll() is not None:
                    raise DriverError("WebKitWebDriver ended at start")
                time.sleep(0.05)
        raise DriverError("WebKitWebDriver did not answer")

    def _call(self, method, path, body=None, limit=CALL_LIMIT):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            self.base + path, data=data, method=method,
            headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(request, timeout=limit) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            try:
                error = json.loads(text)["value"]["error"]
            except (ValueError, KeyError, TypeError):
                error = None
            raise DriverError(f"{method} {path}: {e.code} {text}", error)
        except socket.timeout:
            raise DriverError(f"{method} {path}: no answer within {limit} s")

    def _session(self, method, path, body=None, limit=CALL_LIMIT):
        return self._call(method, f"/session/{self.session}{path}", body, limit)

    # -- the window -----------------------------------------------------------------------------

    def title(self):
        return self._session("GET", "/title")

    def window_rect(self):
        return self._session("GET", "/window/rect")

    def set_window_rect(self, width, height):
        return self._session("POST", "/window/rect", {"width": width, "height": height})

    def script(self, source, *args):
        """Runs a function body in the page and gives what it returns."""
        return self._session("POST", "/execute/sync", {"script": source, "args": list(args)})

    def script_async(self, source, *args):
        """Runs a function body whose last argument is a callback; gives what it is called with."""
        return self._session("POST", "/execute/async", {"script": source, "args": list(args)})

    def wait_until(self, source, limit=10, *args):
        """Waits until the function body returns something true; gives it. A wait may span a
        navigation: a look that the page's unloading cut short is asked again, as not yet true."""
        deadline = time.monotonic() + limit
        while True:
            try:
                value, why = self.script(source, *args), "still false"
            except DriverError as e:
                if e.error != NO_SUCH_FRAME:
                    raise
                value, why = None, str(e)
            if value:
                return value
            if time.monotonic() > deadline:
                raise DriverError(f"{why} after {limit} s: {source}")
            time.sleep(0.05)

    def invoke(self, command, args=None):
        """Calls a command through the bridge: {"ok": result} or {"err": text}."""
        return self.script_async(
            """
            const [command, args, done] = arguments;
            window.kavrelBridge.invoke(command, args === null ? undefined : args).then(
                (result) => done({ok: result}),
                (error) => done({err: error}));
            """, command, args)

    # -- the page, as a user works it --------------------------------------------------------------

    def element(self, css, limit=10):
        """The first element that matches, once there is one."""
        deadline = time.monotonic() + limit
        while True:
            try:
                reply = self._session("POST", "/element", {"using": "css selector", "value": css})
                return next(iter(reply.values()))
            except DriverError:
                if time.monotonic() > deadline:
                    raise DriverError(f"no element {css} within {limit} s")
                time.sleep(0.05)

    def at_rest(self, element, limit=10):
        """Waits until no animation carries the element along any more. The drawer slides in
        when it opens; on a loaded machine the driver may read a button's place while the slide
        is still under way and click there once it has ended: beside the button."""
        self.script_async("""
            const [el, limit, done] = arguments;
            const moving = document.getAnimations().filter((a) => {
                const target = a.effect?.target;
                return target instanceof Element && target.contains(el) &&
                    a.effect.getTiming().iterations !== Infinity && a.playState !== 'finished';
            });
            const ended = Promise.all(moving.map((a) => a.finished.catch(() => null)));
            Promise.race([ended, new Promise((r) => setTimeout(r, limit))]).then(() => done(true));
            """, {ELEMENT: element}, limit * 1000)

    def on_element(self, css, action):
        """Does `action` with the element, scrolled into the middle of its view as a user would
        (the driver does not scroll a panel of the page that scrolls by itself) and at rest. The
        page may redraw the element meanwhile: then it is found again."""
        for attempt in range(5):
            element = self.element(css)
            try:
                self.script("arguments[0].scrollIntoView({block: 'center'});", {ELEMENT: element})
                self.at_rest(element)
                return action(element)
            except DriverError as e:
                if "stale element reference" not in str(e) or attempt == 4:
                    raise
                time.sleep(0.05)

    def click(self, css):
        self.on_element(css, lambda e: self._session("POST", f"/element/{e}/click", {}))

    def type(self, css, text):
        """Empties a field and types into it, key by key."""
        def typing(element):
            self._session("POST", f"/element/{element}/clear", {})
            self._session("POST", f"/element/{element}/value", {"text": text})
        self.on_element(css, typing)

    def press(self, css, keys):
        """Sends keys to the element, as a user typing with it focused: a Tab moves on from it."""
        self.on_element(css, lambda e: self._session("POST", f"/element/{e}/value", {"text": keys}))

    def screenshot(self, path):
        # Two animation frames first, so that what was just changed is painted.
        self.script_async("const done = arguments[0];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        png = base64.b64decode(self._session("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return png

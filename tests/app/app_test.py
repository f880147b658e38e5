"""The real app in its real window, driven through WebKitGTK's WebDriver under Xvfb.

    xvfb-run -a python3 app_test.py --kavrel build/gui/kavrel --probe build/tests/kavrel_app_probe \
        --out build/tests/app CASE

Each CASE is one CTest test. The probe is the real window, page and bridge with a command table
of the test's own (tests/app/probe.cpp). Exit status 77 means skipped.
"""

import argparse
import ctypes
import http.server
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import App, check_sanitizer_reports, prepare_sanitizers, process_tree  # noqa: E402

TITLE = "Kavrel Pro Configurator by Sarnoth Ltd \u2014 www.sarnoth.example"
SKIP = 77


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def equal(got, expected, what):
    check(got == expected, f"{what}: got {got!r}, expected {expected!r}")


# -- helpers --------------------------------------------------------------------------------------


class LoopbackServer:
    """A real HTTP server on 127.0.0.1 that counts what reaches it."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                body = b"window.__foreign = 1;"
                self.send_response(200)
                self.send_header("Content-Type", "text/javascript")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def until(test, limit):
    """Whether test() comes true within limit seconds; it is asked again every 50 ms."""
    deadline = time.monotonic() + limit
    while not test():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def window_round_trip(app):
    """Returns once the page's timers that are due have run, and then the ones they set, and the
    window has answered a request sent after them. What the page asks of its window (a navigation
    to decide, a closing) goes the same way as the request and is handled before it on the
    window's main loop, which decides each at once: once the answer is here, so is every decision
    on what the page asked before. (Taking back an urgency mark the window lacks changes nothing;
    the window answers it on its main loop at once.)"""
    app.script_async("""
        const done = arguments[0];
        setTimeout(() => setTimeout(
            () => window.kavrelBridge.requestAttention(null).then(done, done), 0), 0);
    """)


def x_windows():
    """Ids of the top-level windows of the display."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip().startswith("0x")]


def x_props(window):
    return subprocess.run(["xprop", "-id", window], capture_output=True, text=True).stdout


def app_window(pid=None):
    """The id and xprop text of our window: the one whose UTF-8 title is the app's and, where
    `pid` is given, that process's (and not a window of an app before it that the display has not
    yet let go)."""
    for window in x_windows():
        props = x_props(window)
        if f'_NET_WM_NAME(UTF8_STRING) = "{TITLE}"' in props and \
                (pid is None or f"_NET_WM_PID(CARDINAL) = {pid}\n" in props):
            return window, props
    return None, ""


class XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p),
                ("resource", ctypes.c_ulong), ("serial", ctypes.c_ulong),
                ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(XErrorEvent))
REVERT_TO_POINTER_ROOT = 1
CURRENT_TIME = 0


def x_focus(window):
    """Gives the keyboard focus to a window of the display (its id), or with 0 to none, as a
    user's click or a window manager would; returns once the X server has done so."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # At an X error libX11 would end the test there and then: it is noted instead.
    errors = []
    noted = X_ERROR_HANDLER(lambda display, event: errors.append(event.contents.error_code) or 0)
    x.XSetErrorHandler(noted)
    display = x.XOpenDisplay(None)
    try:
        check(display, "cannot open the display")
        x.XSetInputFocus(display, window, REVERT_TO_POINTER_ROOT, CURRENT_TIME)
        x.XSync(display, False)
    finally:
        if display:
            x.XCloseDisplay(display)
        x.XSetErrorHandler(None)
    equal(errors, [], f"X errors when giving window {window:#x} the focus")


def png_size_and_pixel(png, x, y):
    """Width, height and the (r, g, b) of one pixel of an 8-bit RGB or RGBA PNG."""
    check(png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", data)
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    check(depth == 8 and colour in (2, 6) and interlace == 0, f"unexpected PNG form {header}")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for row in range(height):
        kind = raw[row * (stride + 1)]
        line = bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 0xFF
        rows.append(line)
        previous = line
        if row == y:
            break
    pixel = rows[y][x * channels:x * channels + 3]
    return width, height, tuple(pixel)


def listening_inodes():
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":  # LISTEN
                    inodes.add(fields[9])
    return inodes


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


# -- cases ----------------------------------------------------------------------------------------


def web_process(root):
    """The pid of the web process of the app that is or runs under process `root`."""
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return pid
        except OSError:
            continue
    raise AssertionError("the app has no web process")


def web_process_environment(app):
    """The environment the app's web process started with."""
    with open(f"/proc/{web_process(app.driver.pid)}/environ", "rb") as f:
        pairs = f.read().split(b"\0")
    return dict(p.decode(errors="replace").split("=", 1) for p in pairs if b"=" in p)


def web_process_threads(app):
    """The names of the web process's threads (the kernel keeps 15 characters of each)."""
    pid = web_process(app.driver.pid)
    names = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            continue
    return names


def has_gpu():
    try:
        return any(n.startswith("renderD") for n in os.listdir("/dev/dri"))
    except OSError:
        return False


def case_window(opts):
    with App(opts.kavrel, env={"LP_NUM_THREADS": None}) as app:
        equal(app.title(), TITLE, "the page's title")
        # Where Mesa draws the page in software, it draws on the web process's own thread.
        equal(web_process_environment(app).get("LP_NUM_THREADS"), "0",
              "software rasteriser threads")
        if not has_gpu():
            # Without a GPU the page is painted where it changed, without compositing the whole
            # window in software OpenGL every frame: no thread composites or paints in OpenGL.
            app.script_async("const done = arguments[0];"
                             "requestAnimationFrame(() => requestAnimationFrame(() => done()))")
            threads = web_process_threads(app)
            gl = sorted(t for t in threads if re.search("Compositor|GPU|llvmpipe", t))
            equal(gl, [], f"compositing threads among {sorted(threads)}")
        equal(app.script("return [innerWidth, innerHeight]"), [1360, 860], "inner size at start")
        rect = app.window_rect()
        equal((rect["width"], rect["height"]), (1360, 860), "window size at start")
        window, props = app_window()
        check(window, "no X window carries the app's title")
        check('WM_CLASS(STRING) = "kavrel"' in props, f"window class: {props}")
        check('WM_WINDOW_ROLE(STRING) = "main"' in props, f"window role: {props}")
        check("program specified minimum size: 980 by 620" in props, f"minimum size: {props}")
        check("Icon (32 x 32)" in props, f"window icon: {props}")
        # Smaller than the minimum is refused; larger sizes are free.
        for asked, got in (((500, 300), (980, 620)), ((1100, 700), (1100, 700)),
                           ((979, 900), (980, 900))):
            rect = app.set_window_rect(*asked)
            equal((rect["width"], rect["height"]), got, f"window size after asking for {asked}")
            # The page hears of a new size a little later than the window has it.
            app.wait_until(f"return innerWidth === {got[0]} && innerHeight === {got[1]}", 5)
    # A value the user chose stays.
    with App(opts.kavrel, env={"LP_NUM_THREADS": "3"}) as app:
        equal(web_process_environment(app).get("LP_NUM_THREADS"), "3",
              "software rasteriser threads the user chose")


def case_bridge(opts):
    with App(opts.kavrel) as app:
        equal(app.invoke("list_unit"), {"err": "Command list_unit not found"}, "unknown command")
        equal(app.invoke("list_unit", {"id": "x"}), {"err": "Command list_unit not found"},
              "unknown command with arguments")
        shape = app.script("""
            const b = window.kavrelBridge;
            const before = window.kavrelBridge;
            try { window.kavrelBridge = null; } catch (e) {}
            try { b.invoke = null; } catch (e) {}
            return [Object.keys(b).sort(), Object.isFrozen(b), window.kavrelBridge === before,
                    typeof b.invoke];
        """)
        equal(shape, [["invoke", "listen", "requestAttention"], True, True, "function"],
              "the bridge object")
        refusals = app.script_async("""
            const done = arguments[0];
            const b = window.kavrelBridge;
            const text = (p) => p.then((v) => ["resolved", typeof v], (e) => ["rejected", e]);
            Promise.all([
                text(b.invoke("x", {big: 1n})),
                text(b.listen("unit", "not a function")),
                text(b.listen("unit", () => {})),
                text(b.requestAttention("loud")),
                text(b.requestAttention("critical")),
                text(b.requestAttention("informational")),
                text(b.requestAttention(null)),
                text(b.requestAttention(1n)),
                text(b.requestAttention("a\\u0001\\n")),
            ]).then(done);
        """)
        equal(refusals[0][0], "rejected", "arguments that are no JSON")
        check(refusals[0][1].startswith("invalid args for command x: "), refusals[0])
        equal(refusals[1], ["rejected", "listen needs a handler function"], "listen without handler")
        equal(refusals[2], ["resolved", "function"], "listen resolves to an unsubscribe function")
        equal(refusals[3], ["rejected", 'unknown kind of attention: "loud"'], "attention kind")
        equal(refusals[4:7], [["resolved", "object"]] * 3, "attention requests")
        equal(refusals[7][0], "rejected", "a kind that is no JSON")
        check(refusals[7][1].startswith("invalid kind of attention: "), refusals[7])
        # Control characters come back escaped, in an answer the page can read.
        equal(refusals[8], ["rejected", 'unknown kind of attention: "a\\u0001\\n"'],
              "attention kind with control characters")
        # A call longer than the app takes (1048576 bytes of UTF-8) is refused by the bridge, in
        # the app's words, before it leaves the page; one at the limit reaches the app. The call
        # around an address takes 27 bytes; U+00E9 takes two bytes, U+20AC three, U+1F600 four.
        too_long = "the page sent a call longer than 1048576 bytes"
        room = 1048576 - 27
        rows = [
            ("'x'.repeat(room)", "is not an IP address"),
            ("'x'.repeat(room + 1)", too_long),
            ("'x' + '\\u00e9'.repeat((room - 1) / 2)", "is not an IP address"),
            ("'xx' + '\\u00e9'.repeat((room - 1) / 2)", too_long),
            ("'x' + '\\u{1F600}'.repeat((room - 1) / 4)", "is not an IP address"),
            ("'xx' + '\\u{1F600}'.repeat((room - 1) / 4)", too_long),
            ("'\\u20ac'.repeat(room / 3 + 1)", too_long),
            ("'x'.repeat(100000000)", too_long),
        ]
        for address, words in rows:
            got = app.script_async(f"""
                const [room, done] = arguments;
                window.kavrelBridge.invoke("add_unit", {{address: {address}}}).then(
                    (r) => done(["resolved", r]), (e) => done(["rejected", e.slice(-60)]));
            """, room)
            equal(got[0], "rejected", address)
            check(got[1].endswith(words), f"{address}: {got[1]!r}")
        equal(app.script_async("window.kavrelBridge.requestAttention('x'.repeat(2000000))"
                               ".catch(arguments[0])"), too_long, "a long kind of attention")


def case_attention(opts):
    with App(opts.kavrel) as app:
        window, _ = app_window()
        check(window, "no X window carries the app's title")

        def urgent():
            return "urgency hint bit is set" in x_props(window)

        def ask(kind):
            # The window answers once it has decided and, if it sets the mark, has handed it to
            # its display connection. The answer reaches the driver through the window's main
            # loop, which flushes that connection each time round before it waits: by the time
            # the driver has the answer, a mark asked for is at the X server.
            app.script_async("const [kind, done] = arguments;"
                             "window.kavrelBridge.requestAttention(kind).then(done);", kind)

        # The page hears of the focus after the window has: once the page has, so has the
        # window.
        x_focus(int(window, 16))
        app.wait_until("return document.hasFocus()")
        # The mark is only for a window in the background: none may come.
        ask("critical")
        check(not urgent(), "urgency hint on a focused window")

        # In the background: the focus taken away from the window, as another window would.
        x_focus(0)
        app.wait_until("return !document.hasFocus()")
        ask("critical")
        check(until(urgent, 5), "no urgency hint on a window in the background")
        ask(None)
        check(until(lambda: not urgent(), 5), "urgency hint taken back")
        # The mark goes when the user comes back to the window.
        ask("informational")
        check(until(urgent, 5), "no urgency hint for information in the background")
        x_focus(int(window, 16))
        check(until(lambda: not urgent(), 5), "urgency hint on the window given the focus")


def case_probe(opts):
    with tempfile.TemporaryDirectory() as state, \
            App(opts.probe, env={"XDG_STATE_HOME": state}) as app:
        # Key order and every JSON type survive the round trip both ways.
        sent = json.loads('{"z": 1, "a": [true, null, 2.5, "\\u00e9\\u2014\\ud83d\\ude00"], "m": {"y": {}, "b": []}}')
        got = app.script_async("""
            const done = arguments[1];
            window.kavrelBridge.invoke("echo", arguments[0]).then(
                (r) => done([JSON.stringify(r), Object.keys(r)]), (e) => done(["rejected", e]));
        """, sent)
        equal(got[1], ["z", "a", "m"], "key order of the result")
        equal(json.loads(got[0]), sent, "the result")
        # Answers come in the order the commands finish, from the task threads. (A task that
        # finishes at once may well overtake a call made after it: the gaps leave room.)
        order = app.script_async("""
            const done = arguments[0];
            const b = window.kavrelBridge, order = [];
            const note = (p) => p.then((v) => order.push(v));
            Promise.all([note(b.invoke("later", {ms: 700, value: "slow"})),
                         note(b.invoke("later", {ms: 200, value: "fast"})),
                         note(b.invoke("echo"))]).then(() => done(order));
        """)
        equal(order, [{}, "fast", "slow"], "answers in the order they finish")
        rows = [
            ("fail", {"text": "unknown unit 10.0.0.5:10001"}, {"err": "unknown unit 10.0.0.5:10001"}),
            ("drop", None, {"err": "command drop ended without an answer"}),
            ("odd_text", None, {"ok": {"name": "bad \ufffd byte"}}),
            ("log_dir", None, {"ok": os.path.join(state, "kavrel")}),
            ("Echo", None, {"err": "Command Echo not found"}),
        ]
        for command, args, expected in rows:
            equal(app.invoke(command, args), expected, command)
        check(os.path.isdir(os.path.join(state, "kavrel")), "the log folder is made")

        # Events pushed from a worker thread reach the page in order, keys in their order.
        events = app.script_async("""
            const done = arguments[0];
            const b = window.kavrelBridge, seen = [];
            b.listen("tick", (e) => seen.push([Object.keys(e), e.event, JSON.stringify(e.payload)]))
             .then((unlisten) => b.invoke("emit", {count: 200}).then(() => {
                 const wait = () => seen.length >= 200 ? (unlisten(), done(seen))
                                                       : setTimeout(wait, 10);
                 wait();
             }));
        """)
        equal(len(events), 200, "events received")
        for n, (keys, name, payload) in enumerate(events):
            equal(keys, ["event", "payload"], "event object")
            equal(name, "tick", "event name")
            equal(payload, f'{{"z":"last written first","n":{n},"a":{{"y":1,"b":2}}}}', "payload")
        # Unsubscribed, other events still arrive; text that is not UTF-8 arrives replaced. A
        # handler subscribed after the one taken away is handed each event right after it would
        # have been: once that handler has the last tick, the one taken away has missed them all.
        late = app.script_async("""
            const done = arguments[0];
            const b = window.kavrelBridge, seen = [];
            let ticks = 0;
            b.listen("odd", (e) => seen.push(e.payload.name));
            b.listen("tick", () => seen.push("tick after unlisten elsewhere"))
             .then((unlisten) => {
                 unlisten();
                 return b.listen("tick", () => ++ticks === 3 && done(seen));
             })
             .then(() => b.invoke("odd_text"))
             .then(() => b.invoke("emit", {count: 3}));
        """)
        equal(late, ["bad \ufffd byte"], "events after unlisten")


def case_policy(opts):
    server = LoopbackServer()
    try:
        with App(opts.kavrel) as app:
            result = app.script_async("""
                const [origin, done] = arguments;
                window.testViolations = [];
                document.addEventListener("securitypolicyviolation",
                                          (e) => window.testViolations.push(e.violatedDirective));
                const outcome = {};
                const s = document.createElement("script");
                s.textContent = "window.__inline = 1;";
                document.head.appendChild(s);
                outcome.inline = window.__inline === undefined ? "refused" : "ran";
                try { eval("1"); outcome.eval = "ran"; } catch (e) { outcome.eval = "refused"; }
                const el = document.createElement("div");
                el.setAttribute("style", "color: rgb(1, 2, 3)");
                document.body.appendChild(el);
                outcome.style = getComputedStyle(el).color;
                const load = (tag, src) => new Promise((resolve) => {
                    const e = document.createElement(tag);
                    e.onload = () => resolve("loaded");
                    e.onerror = () => resolve("refused");
                    e.src = src;
                    document.body.appendChild(e);
                });
                Promise.all([
                    fetch(origin + "/fetch").then(() => "fetched", () => "refused"),
                    load("script", origin + "/script.js"),
                    load("img", origin + "/image.png"),
                    load("img", "data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw=="),
                    fetch("index.html").then((r) => r.headers.get("content-security-policy"),
                                             (e) => "fetch of own page failed: " + e),
                ]).then(([f, script, img, data, header]) => {
                    Object.assign(outcome, {fetch: f, script, img, data, header});
                    done(outcome);
                });
            """, server.origin)
            equal(result["inline"], "refused", "inline script")
            equal(result["eval"], "refused", "eval")
            equal(result["style"], "rgb(1, 2, 3)", "inline style attribute")
            equal(result["fetch"], "refused", "fetch from a foreign origin")
            equal(result["script"], "refused", "script from a foreign origin")
            equal(result["img"], "refused", "image from a foreign origin")
            equal(result["data"], "loaded", "image as inline data")
            equal(result["header"], "default-src 'self' kavrel-ipc:; style-src 'self' "
                  "'unsafe-inline'; img-src 'self' data:", "policy header")
            # The page hears of each refusal from a task of its own, after the refusal.
            def reported():
                return sorted(set(app.script("return window.testViolations")))

            refused = ["connect-src", "img-src", "script-src", "script-src-elem"]
            check(until(lambda: reported() == refused, 10),
                  f"refusals reported: {reported()}, expected {refused}")
            equal(server.hits, [], "requests that reached the foreign origin")
    finally:
        server.close()


def case_navigation(opts):
    server = LoopbackServer()
    try:
        with App(opts.kavrel) as app:
            app.script("""
                const origin = arguments[0];
                const a = document.createElement("a");
                a.href = origin + "/link"; a.id = "out"; a.textContent = "out";
                document.body.appendChild(a);
                window.__opened = window.open(origin + "/popup");
                a.click();
                const b = document.createElement("a");
                b.href = origin + "/blank"; b.target = "_blank"; document.body.appendChild(b);
                b.click();
                setTimeout(() => { location.href = origin + "/away"; }, 0);
                const f = document.createElement("iframe");
                f.src = "about:blank#x"; document.body.appendChild(f);
            """, server.origin)
            # The page has asked for each way out, the one its timer takes included, once the
            # window has answered a request sent after them: each way out has been refused or
            # let through by then.
            window_round_trip(app)
            equal(app.script("return [location.href, window.__opened === null]"),
                  ["kavrel://app/index.html", True], "still on the app's page")
            # Nor may a script close the window. (Moving and resizing cannot be tried here:
            # WebKit lets a script do both only in a window under automation, for the driver's
            # sake; elsewhere it merely notes the wish, which the window never acts on.) The page
            # hands the closing to its window from a task of its own; a window that closed would
            # never answer the request that follows it.
            app.script("window.close();")
            window_round_trip(app)
            equal(app.script("return location.href"), "kavrel://app/index.html",
                  "the page after a script closed the window")
            equal(server.hits, [], "requests that reached the foreign origin")
            # Inside the app, navigation works. The wait's first look starts the navigation and
            # is still running when the page unloads, as any look may be on a loaded machine.
            app.wait_until("""
                if (location.search !== '?x=1') {
                    location.href = 'kavrel://app/index.html?x=1';
                    return new Promise(() => {});
                }
                return !!window.kavrelBridge;""")
            equal(app.invoke("list_unit"), {"err": "Command list_unit not found"},
                  "the bridge after a navigation")
    finally:
        server.close()


def case_storage(opts):
    os.umask(0o022)
    with tempfile.TemporaryDirectory() as data:
        os.makedirs(os.path.join(data, "kavrel"), mode=0o755)
        env = {"XDG_DATA_HOME": data, "XDG_CACHE_HOME": os.path.join(data, "cache")}
        with App(opts.kavrel, env=env) as app:
            app.script("localStorage.setItem('kavrel.sound', 'true');"
                       "localStorage.setItem('kavrel.units', '[\"10.0.0.5\"]');")
        check(os.path.isdir(os.path.join(data, "kavrel", "webview")), "the data folder is made")
        with App(opts.kavrel, env=env) as app:
            equal(app.script("return [localStorage.getItem('kavrel.sound'),"
                             " localStorage.getItem('kavrel.units')]"),
                  ["true", '["10.0.0.5"]'], "local storage after a restart")
        with tempfile.TemporaryDirectory() as other:
            with App(opts.kavrel, env={"XDG_DATA_HOME": other}) as app:
                equal(app.script("return localStorage.length"), 0, "another user's storage")
        # Under the usual umask the folders are the user's alone, and tightened when they were not.
        for folder in (os.path.join(data, "kavrel"), os.path.join(data, "kavrel", "webview"),
                       os.path.join(data, "cache", "kavrel"),
                       os.path.join(data, "cache", "kavrel", "webview")):
            equal(oct(os.stat(folder).st_mode & 0o777), oct(0o700), f"mode of {folder}")
    # Something in the data folder's place that the app cannot use: the page says what to do
    # about it, and the log says it once.
    def a_file(data):
        open(os.path.join(data, "kavrel"), "w").close()
        return f"{data}/kavrel is a file, not a folder. Move that file away, then restart Kavrel."

    def a_link_to_nowhere(data):
        os.symlink(os.path.join(data, "nowhere"), os.path.join(data, "kavrel"))
        return (f"{data}/kavrel is a link to {data}/nowhere, which does not exist. Make that "
                f"folder, or remove the link, then restart Kavrel.")

    for in_the_way in (a_file, a_link_to_nowhere):
        with tempfile.TemporaryDirectory() as data:
            why = ("Saved setups, remembered units and settings will be lost when Kavrel closes. "
                   + in_the_way(data))
            env = {"XDG_DATA_HOME": data, "XDG_STATE_HOME": os.path.join(data, "state"),
                   "XDG_CACHE_HOME": os.path.join(data, "cache")}
            with App(opts.kavrel, env=env) as app:
                shown = app.wait_until("const bar = document.querySelector('#storage-bar');"
                                       "return !bar.hidden && bar.textContent", 10)
                check(why in shown, f"the page's notice: {shown!r}")
            # Written before the window shows.
            out, _, _ = run_app(opts, dict(env, NO_COLOR="1"), None)
            equal(out.count(why), 1, f"the warning in the log: {out!r}")
            equal(oct(os.stat(os.path.join(data, "state", "kavrel")).st_mode & 0o777),
                  oct(0o700), "mode of the log folder")


def case_automation(opts):
    """Started by anyone but the driver, the app offers no way in for automation."""

    def no_listening_sockets(app):
        # Every process of the app is up once its page has loaded, the web process that loaded
        # it among them (web_process() fails where there is none).
        web_process(app.pid)
        listening = listening_inodes()
        for pid in process_tree(app.pid):
            equal(socket_inodes(pid) & listening, set(), f"listening sockets of process {pid}")

    with tempfile.TemporaryDirectory() as data:
        _, status, errors = run_app(opts, {"XDG_DATA_HOME": data, "KAVREL_LOG": "debug"},
                                    "page loaded", while_running=no_listening_sockets)
    # A polite stop ends the app with status 0.
    equal(status, 0, f"exit status after SIGTERM (standard error {errors!r})")


def run_app(opts, env_changes, ready, limit=20, while_running=None):
    """Runs the app itself (no driver) until it is ready, within `limit` seconds: until its
    standard output shows the text `ready` or, where `ready` is None, until its window is on the
    display. Then calls `while_running(app)`, if given, and stops the app politely. Gives its
    output, its exit status and its standard error."""
    env = dict(os.environ)
    env.pop("WEBKIT_INSPECTOR_SERVER", None)
    env.update(env_changes)
    for name in [k for k, v in env_changes.items() if v is None]:
        env.pop(name, None)
    reports = prepare_sanitizers(env)
    # Standard error goes to a file: a pipe nobody reads could stall the app.
    errors = tempfile.TemporaryFile()

    def error_text():
        errors.seek(0)
        return errors.read().decode(errors="replace")

    app = subprocess.Popen([opts.kavrel], env=env, stdout=subprocess.PIPE,
                           stderr=errors, start_new_session=True)
    out = b""
    try:
        os.set_blocking(app.stdout.fileno(), False)

        def is_ready():
            nonlocal out
            out += app.stdout.read() or b""
            if app.poll() is not None:
                raise AssertionError(f"the app ended with status {app.returncode}: output "
                                     f"{out!r}, standard error {error_text()!r}")
            return ready.encode() in out if ready else app_window(app.pid)[0] is not None

        check(until(is_ready, limit),
              f"the app did not show {ready or 'its window'!r} within {limit} s: output {out!r}, "
              f"standard error {error_text()!r}")
        if while_running:
            while_running(app)
        app.send_signal(signal.SIGTERM)
        status = app.wait(10)
        out += app.stdout.read() or b""
    finally:
        if app.poll() is None:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()
    check_sanitizer_reports(reports)
    return out.decode(errors="replace"), status, error_text()


def case_log(opts):
    """The app's log: standard output, time, level, target; KAVREL_LOG and NO_COLOR."""
    line = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\x1b\[[0-9;]*m)?DEBUG"
                      r"(\x1b\[[0-9;]*m)? kavrel: window built$", re.M)
    rows = [
        # KAVREL_LOG, NO_COLOR, lines shown, coloured
        ("debug", "", True, True),
        ("warn,kavrel=debug", "1", True, False),
        ("nonsense;;", None, False, False),
        (None, "1", False, False),
    ]
    for log, no_color, shown, coloured in rows:
        # Where nothing is to be shown, the app is stopped once its window is on the display:
        # the debug line looked for is written out before the window is shown, so by then a
        # filter that let it through has let it into the pipe. The page's debug line comes
        # later, but from the same target at the same level.
        out, status, errors = run_app(opts, {"KAVREL_LOG": log, "NO_COLOR": no_color},
                                      "page loaded" if shown else None)
        what = f"KAVREL_LOG={log!r} NO_COLOR={no_color!r}"
        equal(status, 0, f"exit status ({what}; standard error {errors!r})")
        found = line.search(out)
        equal(bool(found), shown, f"the debug line ({what}): {out!r}")
        if found:
            equal(bool(found.group(1)), coloured, f"colour ({what}): {out!r}")
        if not shown:
            equal(out, "", f"output ({what})")


def case_screenshot(opts):
    os.makedirs(opts.out, exist_ok=True)
    path = os.path.join(opts.out, "window.png")
    with App(opts.kavrel, args=["--demo"]) as app:
        app.wait_until("return document.readyState === 'complete'")
        png = app.screenshot(path)
    width, height, corner = png_size_and_pixel(png, 1350, 850)
    equal((width, height), (1360, 860), "screenshot size")
    equal(corner, (0x1D, 0x22, 0x27), "background colour")
    print(f"screenshot: {path}")


DEMO_NAMES = ["Stage left", "Wedge 1", "Wedge 2", "Balcony repeater", "Drum riser", "FOH rack",
              "Spare"]


def seven_online(app, limit=15):
    """The demo's units through the bridge, once list_units answers seven online ones."""
    return app.wait_until(
        "return window.kavrelBridge.invoke('list_units').then((units) =>"
        " units.length === 7 && units.every((u) => u.online) ? units : null);", limit)


def case_demo(opts):
    with App(opts.kavrel, args=["--demo"]) as app:
        units = seven_online(app)
        equal(sorted(u["name"] for u in units), sorted(DEMO_NAMES), "the demo's units")
        for unit in units:
            check(unit["id"].startswith("127.0.0.1:"), f"a demo unit off loopback: {unit['id']}")
            equal(unit["demo"], True, f"demo flag of {unit['name']}")
        equal([u["id"] for u in units], sorted(u["id"] for u in units), "units in id order")
        # A refusal of the command table reaches the page as its text.
        equal(app.invoke("find_units", {"seconds": "3"}),
              {"err": 'invalid args `seconds` for command `find_units`: '
                      'invalid type: string "3", expected f64'}, "a mistyped argument")
        equal(app.invoke("apply", {"action": {"type": "identify"}}),
              {"err": "invalid args `id` for command `apply`: "
                      "command apply missing required key id"}, "a missing argument")


def case_demo_events(opts):
    """Events pushed from the back end's threads reach the page: the demo stopped and started
    again through the bridge, heard as seven removals and seven new units coming online."""
    with App(opts.kavrel, args=["--demo"]) as app:
        before = {u["id"] for u in seven_online(app)}
        # A command's answer can overtake events sent before it: a view of an old unit may come
        # after stop_demo has answered, so the new units are told apart by their ids.
        heard = app.script_async("""
            const old = new Set(arguments[0]), done = arguments[1];
            const b = window.kavrelBridge, removed = new Set(), online = new Map();
            let restarted = false;
            const finish = () => {
                if (restarted && removed.size === 7 && online.size === 7) {
                    done({removed: [...removed], online: [...online.entries()]});
                }
            };
            Promise.all([
                b.listen("unit-removed", (e) => { removed.add(e.payload); finish(); }),
                b.listen("unit", (e) => {
                    if (e.payload.online && !old.has(e.payload.id)) {
                        online.set(e.payload.id, e.payload.name);
                    }
                    finish();
                }),
            ]).then(() => b.invoke("stop_demo"))
              .then(() => b.invoke("start_demo"))
              .then(() => { restarted = true; finish(); }, (e) => done({error: e}));
        """, sorted(before))
        check("error" not in heard, f"stopping and starting the demo: {heard}")
        equal(set(heard["removed"]), before, "units removed")
        online = dict(heard["online"])
        equal(sorted(online.values()), sorted(DEMO_NAMES), "units online again, on new ports")


def unit_named(app, name):
    """The unit's view as list_units answers it now."""
    units = app.invoke("list_units")["ok"]
    return next(u for u in units if u["name"] == name)


# The focused element's ring (2 px, 2 px away), and where something it is drawn within cuts it:
# a box that clips what overflows it, or a box whose rendering is skipped out of view.
RING_CUTS = """
    const el = document.activeElement, style = getComputedStyle(el);
    const grow = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
    if (!el.matches('.tx:focus-visible') || style.outlineStyle !== 'solid' || grow !== 4)
        return [`${el.className} ${el.matches(':focus-visible')} ${style.outlineStyle} ${grow}`];
    const r = el.getBoundingClientRect(), cuts = [];
    for (let at = el.parentElement; at; at = at.parentElement) {
        const s = getComputedStyle(at);
        const clips = s.overflowX !== 'visible' || s.overflowY !== 'visible' ||
            s.contentVisibility === 'auto' || /paint|strict|content/.test(s.contain);
        if (!clips)
            continue;
        const b = at.getBoundingClientRect();
        if (r.left - grow < b.left + parseFloat(s.borderLeftWidth) ||
            r.top - grow < b.top + parseFloat(s.borderTopWidth) ||
            r.right + grow > b.right - parseFloat(s.borderRightWidth) ||
            r.bottom + grow > b.bottom - parseFloat(s.borderBottomWidth))
            cuts.push(at.className || at.tagName);
    }
    return cuts;
"""


def case_page(opts):
    """The real page in the real window with the demo, worked as a user works it: the board,
    a receiver's delay, linking the spare receiver to the drum riser, a new name, a Wi-Fi scan."""
    os.makedirs(opts.out, exist_ok=True)
    shots = []

    def shot(app, name):
        path = os.path.join(opts.out, f"page-{name}.png")
        app.screenshot(path)
        shots.append(path)

    def open_unit(app, unit_id):
        # The drawer is drawn on the next frame: until then it still holds the unit open before,
        # whose fields the next step would find and type into.
        app.click(f'#board [data-id="{unit_id}"]')
        app.wait_until(f"return document.querySelector('#drawer').dataset.showing === 'unit:{unit_id}'")

    with tempfile.TemporaryDirectory() as data, \
            App(opts.kavrel, args=["--demo"], env={"XDG_DATA_HOME": data}) as app:
        ids = {u["name"]: u["id"] for u in seven_online(app)}
        strips = app.wait_until("""
            const units = [...document.querySelectorAll('#board [data-id]')];
            const online = units.filter((e) => !/--offline/.test(e.className));
            return online.length === 7 ?
                units.map((e) => e.querySelector('.strip__name, .tx__name').textContent) : null;""")
        equal(sorted(strips), sorted(DEMO_NAMES), "units on the board, all online")
        shot(app, "board")

        # A lane that skips its rendering out of view clips what it holds to its own box, which
        # reaches past the frame it draws so that the transmitter button's focus ring fits; WebKit
        # would count a box reaching past the board's as overflow and scroll the board sideways.
        overflow = app.script("const b = document.querySelector('#board');"
                              "return b.scrollWidth - b.clientWidth")
        equal(overflow, 0, "the board's sideways overflow")
        app.script("const tx = document.querySelector('#board .tx');"
                   "const all = [...document.querySelectorAll('button')]"
                   "    .filter((b) => b.tabIndex >= 0 && b.getClientRects().length > 0);"
                   "all[all.indexOf(tx) - 1].dataset.before = '';")
        app.press("[data-before]", "\ue004")
        cuts = app.script(RING_CUTS)
        equal(cuts, [], "what cuts the focused transmitter's ring")

        # A receiver's delay, typed in milliseconds.
        open_unit(app, ids["Wedge 1"])
        app.type('#drawer [data-key="delay"]', "10")
        # A toast lasts 3.5 s, which a loaded machine can let pass between two looks: every
        # toast shown is kept as it appears.
        app.script("""
            window.testToasts = [];
            new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach(
                (n) => window.testToasts.push(n.textContent))))
                .observe(document.querySelector('#toasts'), {childList: true});""")
        app.click('#drawer [data-key="delay-set"]')
        toasts = app.wait_until("return window.testToasts.length ? window.testToasts : null", 30)
        equal(toasts, ["Delay set to 10 ms"], "toasts after setting the delay")
        app.wait_until("return window.kavrelBridge.invoke('list_units').then((units) => units"
                       f".find((u) => u.id === '{ids['Wedge 1']}').delay.samples === 480)")
        shot(app, "delay")

        # The spare receiver, not linked yet, linked to the drum riser from its drawer.
        equal(unit_named(app, "Spare")["link"], "none", "the spare before linking")
        open_unit(app, ids["Drum riser"])
        app.click(f'#drawer [data-key="pick-{ids["Spare"]}"]')
        app.wait_until("""return document.querySelector('#drawer [data-key="link"]')
                                  ?.textContent === 'Link 1 unit'""")
        app.click('#drawer [data-key="link"]')
        note = app.wait_until("""
            const linking = [...document.querySelectorAll('#drawer .section')]
                .find((s) => s.querySelector('.section__title')?.textContent === 'Linking');
            const note = linking?.querySelector('.section__note')?.textContent;
            return note && !note.startsWith('Linking.') ? note : null;""", 30)
        equal(note, "Linked Spare.", "what the drawer says after linking")
        app.wait_until("return window.kavrelBridge.invoke('list_units').then((units) => units"
                       f".find((u) => u.id === '{ids['Spare']}').link === 'linked')", 15)
        shot(app, "linked")

        # A new name, typed into the drawer and committed with Enter. The spare's strip moves into
        # the drum riser's lane when the page hears of the link: it is clicked where it has come to.
        app.wait_until(f"""return document.querySelector('#board [data-id="{ids["Spare"]}"]')
                           ?.closest('.lane')?.querySelector('.tx')?.dataset.id === '{ids["Drum riser"]}'""")
        open_unit(app, ids["Spare"])
        app.type('#drawer [data-key="name"]', "Side fill\ue007")
        app.wait_until("return window.kavrelBridge.invoke('list_units').then((units) => units"
                       f".find((u) => u.id === '{ids['Spare']}').name === 'Side fill')", 15)
        spare = f'#board [data-id="{ids["Spare"]}"] .strip__name'
        app.wait_until(f"return document.querySelector('{spare}').textContent === 'Side fill'")
        shot(app, "renamed")

        # The networks the unit's Wi-Fi module sees, scanned from its drawer; one picked.
        app.click('#drawer [data-key="wifi-add"]')
        app.click('#drawer [data-key="wifi-scan"]')
        seen = app.wait_until("""
            const names = [...document.querySelectorAll('#drawer .nearby > span:first-child')]
                .map((e) => e.textContent);
            return names.length ? names : null;""", 15)
        scanned = app.invoke("wifi_scan", {"id": ids["Spare"]})["ok"]
        equal(sorted(seen), sorted(n["ssid"] for n in scanned), "networks the drawer lists")
        app.click('#drawer [data-key="wifi-near-0"]')
        app.wait_until("return document.querySelector('#drawer [data-key=\"wifi-ssid\"]').value"
                       f" === {json.dumps(seen[0])}")
        shot(app, "wifi-scan")
    for path in shots:
        print(f"screenshot: {path}")


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavrel", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--out", default=".")
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("skipped: no display (run under xvfb-run -a)")
        return SKIP
    started = time.monotonic()
    CASES[opts.case](opts)
    print(f"{opts.case}: passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())

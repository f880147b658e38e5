"""The desktop app under Xvfb: how soon it answers, and what it costs when idle.

    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" python3 bench/app.py --kavrel build/gui/kavrel \
        [--runs 5] [--idle 30] [--demo]

Figures, each the median of the runs where there are several:
- page loaded: from the process's start until the page's load event;
- bridge answers: from the process's start until a call through window.kavrelBridge has come
  back (an upper bound: the WebDriver attaches first, and the call goes as soon as it can);
- seven units online (with --demo, once the back end answers list_units): from the process's
  start until list_units answers seven online units;
- idle: CPU of the app and its web process together over --idle seconds, in % of one core, and
  their resident memory together (the network process is shown apart).

With --find N..., a search that hears N answers, one N at a time, each in an app of its own:

    xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" python3 bench/app.py \
        --find-app build/bench/bench_app_find --find 1000 2000 10000

bench_app_find is the app's window, page and command table whose searches go only to a host on
127.0.0.1 answering each with N answers from addresses of its own in 127.100.0.0/16. The bench
presses Find units on the page and gives, from the press:
- find_units answered: when the page was told (its toast appeared);
- list_units after: how long list_units then takes, timed in the page;
- on the board: when the page shows a strip for every unit that list_units gives;
- slowest answer: the slowest of the cheap calls (update_status through the bridge, timed from
  here, so that a busy page counts too) made one after another from the press until 10 s after
  the board is full, and when it ended; also the slowest timed in the page alone;
- memory: the peak of the app's and its web process's resident memory together, sampled every
  100 ms, and the sum of their own peaks (VmHWM).
"""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
from webdriver import App, process_tree  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
SETTLE = 5  # seconds between the last answer and the idle measurement


def stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, so utime (14) is fields[11], stime [12], starttime [19].
    return {"ppid": int(fields[1]), "cpu": int(fields[11]) + int(fields[12]),
            "start": int(fields[19])}


def name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def app_processes(driver_pid, app_name="kavrel"):
    """The app and its WebKit helpers, by role."""
    roles = {}
    for pid in process_tree(driver_pid):
        try:
            comm = name(pid)
        except OSError:
            continue
        if comm == app_name[:15]:
            roles["app"] = pid
        elif comm.startswith("WebKitWebProces"):
            roles["web"] = pid
        elif comm.startswith("WebKitNetworkPr"):
            roles["network"] = pid
    return roles


def epoch_ms_of_start(pid):
    """When the process started, on the clock the page's Date.now() reads."""
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return (time.time() - (uptime - stat(pid)["start"] / TICKS)) * 1000


def one_run(opts, idle):
    args = ["--demo"] if opts.demo else []
    with App(opts.kavrel, args=args) as app:
        roles = app_processes(app.driver.pid)
        started = epoch_ms_of_start(roles["app"])
        answered = app.script_async("""
            const done = arguments[0];
            window.kavrelBridge.invoke("list_unit").then(() => done(Date.now()),
                                                        () => done(Date.now()));
        """)
        loaded = app.script("return performance.timing.loadEventEnd")
        figures = {"page loaded": loaded - started, "bridge answers": answered - started}
        units = app.invoke("list_units")
        if opts.demo and "ok" in units:
            online = app.wait_until(
                "return window.kavrelBridge.invoke('list_units').then((units) =>"
                " units.length === 7 && units.every((u) => u.online) ? Date.now() : null);", 30)
            figures["seven units online"] = online - started
        if idle:
            # Start-up work (the software renderer compiling its shaders) is not idling.
            time.sleep(SETTLE)
            roles = app_processes(app.driver.pid)
            before = {role: stat(pid)["cpu"] for role, pid in roles.items()}
            time.sleep(idle)
            after = {role: stat(pid)["cpu"] for role, pid in roles.items()}
            used = {role: (after[role] - before[role]) / TICKS / idle * 100 for role in before}
            rss = {role: rss_kib(pid) / 1024 for role, pid in roles.items()}
            figures["idle CPU app + web (% of one core)"] = used["app"] + used.get("web", 0)
            figures["idle CPU app alone (% of one core)"] = used["app"]
            figures["idle CPU network (% of one core)"] = used.get("network", 0)
            figures["RSS app + web (MiB)"] = rss["app"] + rss.get("web", 0)
            figures["RSS app alone (MiB)"] = rss["app"]
            figures["RSS network (MiB)"] = rss.get("network", 0)
        return figures


AFTER_FULL = 10  # seconds of cheap calls after the board is full
FIND_LIMIT = 300  # seconds for the search to answer and the board to fill, whatever N


class MemorySampler(threading.Thread):
    """The resident memory of the app and its web process together, every 100 ms, and its peak."""

    def __init__(self, driver_pid, app_name):
        super().__init__(daemon=True)
        self.driver_pid, self.app_name = driver_pid, app_name
        self.peak_kib, self.last_kib = 0, 0
        self.hwm_kib = {}
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.1):
            roles = app_processes(self.driver_pid, self.app_name)
            total = 0
            for role in ("app", "web"):
                if role in roles:
                    try:
                        total += rss_kib(roles[role])
                        self.hwm_kib[role] = status_kib(roles[role], "VmHWM")
                    except OSError:
                        pass
            self.last_kib = total
            self.peak_kib = max(self.peak_kib, total)

    def stop(self):
        self.stopping.set()
        self.join()


# Marks in the page when its toast comes: the page's answer to the press.
WATCH_TOASTS = """
    window.__bench = {toast: null, text: null};
    new MutationObserver(() => {
        const t = document.querySelector('#toasts .toast');
        if (t && window.__bench.toast === null) {
            window.__bench.toast = Date.now();
            window.__bench.text = t.textContent;
        }
    }).observe(document.querySelector('#toasts'), {childList: true});
    return Date.now();
"""

# One cheap call, timed in the page; with what the bench follows.
CHEAP_CALL = """
    const done = arguments[0];
    const t0 = performance.now();
    const report = () => done({
        ms: performance.now() - t0, now: Date.now(), toast: window.__bench.toast,
        text: window.__bench.text, strips: document.querySelectorAll('#board .strip').length});
    window.kavrelBridge.invoke("update_status").then(report, report);
"""

TIMED_LIST = """
    const done = arguments[0];
    const t0 = performance.now();
    window.kavrelBridge.invoke("list_units").then(
        (units) => done({ms: performance.now() - t0, count: units.length}),
        (error) => done({ms: performance.now() - t0, error: String(error)}));
"""


def find_run(opts, n):
    app_name = os.path.basename(opts.find_app)
    with tempfile.TemporaryDirectory(prefix="kavrel-bench-") as data, \
            App(opts.find_app, args=[str(n)], env={"XDG_DATA_HOME": data}) as app:
        app.wait_until("return document.readyState === 'complete' && !!window.kavrelBridge", 20)
        app.element("#find-btn")
        memory = MemorySampler(app.driver.pid, app_name)
        memory.start()
        try:
            pressed = app.script(WATCH_TOASTS)
            app.click("#find-btn")
            slowest_ms, slowest_at, slowest_page_ms, calls = 0.0, 0.0, 0.0, 0
            answered = listed = full = None
            text, listing, strips = "", None, 0
            while True:
                t0 = time.monotonic()
                seen = app.script_async(CHEAP_CALL)
                if (time.monotonic() - t0) * 1000 > slowest_ms:
                    slowest_ms = (time.monotonic() - t0) * 1000
                    slowest_at = seen["now"] - pressed
                slowest_page_ms = max(slowest_page_ms, seen["ms"])
                calls += 1
                strips = seen["strips"]
                if answered is None and seen["toast"] is not None:
                    answered, text = seen["toast"] - pressed, seen["text"]
                    listing = app.script_async(TIMED_LIST)
                    listed = listing["ms"]
                if full is None and answered is not None and strips >= listing.get("count", 0):
                    full = seen["now"] - pressed
                if full is not None and seen["now"] - pressed > full + AFTER_FULL * 1000:
                    break
                if seen["now"] - pressed > FIND_LIMIT * 1000:
                    break
        finally:
            memory.stop()
        return {
            "N": n, "toast": text, "find_units answered (s)": answered and answered / 1000,
            "list_units after (s)": listed and listed / 1000,
            "units listed": listing and listing.get("count"), "strips": strips,
            "on the board (s)": full and full / 1000,
            "slowest cheap call (s)": slowest_ms / 1000, "its end (s)": slowest_at / 1000,
            "slowest in the page (s)": slowest_page_ms / 1000, "calls": calls,
            "peak RSS app + web (MiB)": memory.peak_kib / 1024,
            "VmHWM app + web (MiB)": sum(memory.hwm_kib.values()) / 1024,
            "VmHWM app (MiB)": memory.hwm_kib.get("app", 0) / 1024,
            "VmHWM web (MiB)": memory.hwm_kib.get("web", 0) / 1024,
        }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavrel")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=30)
    parser.add_argument("--demo", action="store_true")
    parser.add_argument("--find", type=int, nargs="+", metavar="N")
    parser.add_argument("--find-app", default=os.path.join("build", "bench", "bench_app_find"))
    opts = parser.parse_args()
    if opts.find:
        opts.find_app = os.path.abspath(opts.find_app)
        for n in opts.find:
            figures = find_run(opts, n)
            print("  ".join(f"{key}: {value:.2f}" if isinstance(value, float)
                            else f"{key}: {value}" for key, value in figures.items()),
                  flush=True)
        return 0
    if not opts.kavrel:
        parser.error("--kavrel is needed")
    opts.kavrel = os.path.abspath(opts.kavrel)
    runs = [one_run(opts, 0) for _ in range(opts.runs - 1)]
    runs.append(one_run(opts, opts.idle))
    for key in runs[-1]:
        values = [run[key] for run in runs if key in run]
        unit = "" if "(" in key else " ms"
        print(f"{key:40} {statistics.median(values):8.1f}{unit}"
              f"   (runs: {', '.join(f'{v:.0f}' for v in values)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

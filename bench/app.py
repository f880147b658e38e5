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
"""

import argparse
import os
import statistics
import sys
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


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def app_processes(driver_pid):
    """The app and its WebKit helpers, by role."""
    roles = {}
    for pid in process_tree(driver_pid):
        try:
            comm = name(pid)
        except OSError:
            continue
        if comm == "kavrel":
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavrel", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=30)
    parser.add_argument("--demo", action="store_true")
    opts = parser.parse_args()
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

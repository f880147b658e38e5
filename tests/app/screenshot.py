"""Opens the app under the display it is given, lets it run a few seconds and saves a
screenshot of its window.

    xvfb-run -a python3 tests/app/screenshot.py --kavrel build/gui/kavrel --out window.png --demo
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import App  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kavrel", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seconds", type=float, default=3)
    parser.add_argument("--demo", action="store_true")
    opts = parser.parse_args()
    with App(opts.kavrel, args=["--demo"] if opts.demo else []) as app:
        time.sleep(opts.seconds)
        app.screenshot(opts.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())

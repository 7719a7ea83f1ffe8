"""Takes a picture of the management window: starts the test desktop, runs the program in a
temporary program folder with a small configuration, waits for its main window and writes a PNG.

    python3 tests/e2e/screenshot.py build/bin/MervaneMS docs/main-window.png
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import mvdesktop  # noqa: E402
import mvharness  # noqa: E402

WINDOW_NAME = "Mervane Mail Server"


def prepare_folder(binary):
    """A program folder with the binary and a configuration on free loopback ports."""
    folder = tempfile.mkdtemp(prefix="mervane-screenshot-")
    shutil.copy(binary, os.path.join(folder, os.path.basename(binary)))
    config = mvharness.default_config(folder, mvharness.free_port(), mvharness.free_port(),
                                      extra_accounts=("ivanova", "petrov", "sidorova"))
    with open(os.path.join(folder, "MervaneMS.cfg"), "wb") as f:
        f.write(config)
    return folder


def take(binary, output, window_name=WINDOW_NAME, timeout=30, settle=1.5):
    folder = prepare_folder(binary)
    try:
        with mvdesktop.Desktop() as desk:
            program = desk.launch([os.path.join(folder, os.path.basename(binary))], cwd=folder)
            try:
                window = desk.wait_window("^" + window_name + "$", timeout=timeout)
                mvdesktop.wait_until(lambda: desk.is_viewable(window), timeout, "the window on the screen")
                # Let the log lines and lists of a fresh start paint.
                time.sleep(settle)
                if program.poll() is not None:
                    raise AssertionError(f"the program ended with {program.returncode}")
                os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
                desk.screenshot(output, window=window, frame=True)
            except BaseException:
                sys.stderr.write(desk.program_output()[-4000:] + "\n")
                raise
            finally:
                desk.stop_program(program)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return output


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default="build/bin/MervaneMS")
    parser.add_argument("output", nargs="?", default="docs/main-window.png")
    parser.add_argument("--window-name", default=WINDOW_NAME, help="title of the window to take")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        parser.error(f"{args.binary} is not an executable program; build it first")
    missing = mvdesktop.missing_tools()
    if missing:
        parser.error("desktop tools missing: " + ", ".join(missing) + " (scripts/install-desktop.sh)")
    try:
        print(take(args.binary, args.output, args.window_name, args.timeout))
    except AssertionError as error:
        sys.exit(f"screenshot: {error} (the program's output is above)")


if __name__ == "__main__":
    main()

"""Takes pictures of the management window: starts the test desktop, runs the program in a
temporary program folder with a small office's configuration (a few accounts, a scheduled task),
and writes PNGs of the main window, of the domain editor and of the task form that the scheduler
editor's "Добавить..." opens.

    python3 tests/e2e/screenshot.py build/bin/MervaneMS docs/main-window.png
    (the other two go beside it: docs/domain-editor.png, docs/task-form.png; --main-only skips them)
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


PEOPLE = (("Иванова Мария", "ivanova"), ("Петров Сергей", "petrov"), ("Сидорова Анна", "sidorova"),
          ("Бухгалтерия", "buh"))
WEEKDAYS = (True,) * 5 + (False,) * 2


def office_task(name, time_from, time_to, period):
    """A periodic send-and-receive task on weekdays, as the scheduler stores it."""
    h = mvharness
    return h.record_set(
        h.b(1, True), h.s(2, name), h.b(3, True), h.b(4, True), h.i32(5, time_from), h.i32(6, time_to),
        h.i32(7, period), h.i32(8, 0), h.i32(9, 0), h.i32(10, 0), h.s(11, ""),
        *[h.b(12 + n, day) for n, day in enumerate(WEEKDAYS)],
        h.b(19, False), h.b(20, False), h.b(21, False), h.s(22, ""), h.b(23, False), h.b(24, False))


def office_config(folder):
    h = mvharness
    hour = 3600 * 1000
    accounts = [h.account("Администратор", "postmaster", h.PASSWORD, "Mail/Mailbox/postmaster/")]
    accounts += [h.account(full, box, h.PASSWORD, f"Mail/Mailbox/{box}/") for full, box in PEOPLE]
    scheduler = h.component(10, h.record(1, office_task("Рабочий день", 8 * hour, 19 * hour, hour)), h.b(2, True))
    return h.config_file(
        domain=(h.s(1, h.DOMAIN), h.s(2, "postmaster")),
        smtp=(h.i32(1, h.free_port()), h.i32(2, 30000), h.b(3, True)),
        pop3=(h.i32(1, h.free_port()), h.i32(2, 30000)),
        accounts=accounts,
        extra_records=[scheduler])


def prepare_folder(binary):
    """A program folder with the binary and a configuration on free loopback ports."""
    folder = tempfile.mkdtemp(prefix="mervane-screenshot-")
    shutil.copy(binary, os.path.join(folder, os.path.basename(binary)))
    config = office_config(folder)
    with open(os.path.join(folder, "MervaneMS.cfg"), "wb") as f:
        f.write(config)
    return folder


def set_text(accessible, value):
    """Writes into an edit box through its accessible editable text, as a screen reader can."""
    if not accessible.get_editable_text_iface().set_text_contents(value):
        raise AssertionError(f"cannot write {value!r} into {mvdesktop.describe(accessible)}")


def open_form(desk, app, program, node_text, form_name, title, timeout):
    """Double clicks a node of the configuration tree; returns (form, its window by title)."""
    tree = mvdesktop.wait_widget(app, description="trvConfig", showing=True, timeout=timeout)
    node = mvdesktop.wait_until(lambda: (mvdesktop.find_all(tree, lambda n: n.get_name() == node_text) or [None])[0],
                                timeout, f"the node {node_text!r}")
    desk.click_widget(node, repeat=2)
    form = mvdesktop.wait_widget(app, description=form_name, showing=True, timeout=timeout)
    return form, desk.wait_window(title, timeout=timeout)


def close_form(form, timeout):
    mvdesktop.press(mvdesktop.wait_widget(form, description="btnCancel", showing=True, timeout=timeout))
    mvdesktop.wait_until(lambda: not mvdesktop.is_showing(form), timeout, "the form closed")


def take_editors(desk, program, domain_output, task_output, timeout, settle):
    app = mvdesktop.find_application("MervaneMS", timeout=timeout)
    domain, window = open_form(desk, app, program, "Домен", "TfrmDomain", "^Свойства: Домен$", timeout)
    time.sleep(settle)
    desk.screenshot(domain_output, window=window, frame=True)
    close_form(domain, timeout)

    scheduler, _ = open_form(desk, app, program, "Планировщик", "TfrmScheduler", "^Свойства: Планировщик$", timeout)
    mvdesktop.press(mvdesktop.wait_widget(scheduler, description="btnAdd", showing=True, timeout=timeout))
    task = mvdesktop.wait_widget(app, description="TfrmSchedule", showing=True, timeout=timeout)
    window = desk.wait_window("^Свойства: Задание", timeout=timeout)
    mvdesktop.press(mvdesktop.wait_widget(task, description="rbtOnce", showing=True, timeout=timeout))
    set_text(mvdesktop.wait_widget(task, description="edtAt", showing=True, timeout=timeout), "18:30")
    time.sleep(settle)
    desk.screenshot(task_output, window=window, frame=True)
    close_form(task, timeout)
    close_form(scheduler, timeout)


def take(binary, output, window_name=WINDOW_NAME, timeout=30, settle=1.5, domain_output=None, task_output=None):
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
                if domain_output and task_output:
                    for path in (domain_output, task_output):
                        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
                    take_editors(desk, program, domain_output, task_output, timeout, settle)
            except BaseException:
                sys.stderr.write(desk.program_output()[-4000:] + "\n")
                raise
            finally:
                desk.stop_program(program)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return [path for path in (output, domain_output, task_output) if path]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default="build/bin/MervaneMS")
    parser.add_argument("output", nargs="?", default="docs/main-window.png")
    parser.add_argument("--window-name", default=WINDOW_NAME, help="title of the window to take")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--main-only", action="store_true", help="only the main window, no editors")
    args = parser.parse_args()
    beside = os.path.dirname(args.output)
    editors = {} if args.main_only else {"domain_output": os.path.join(beside, "domain-editor.png"),
                                         "task_output": os.path.join(beside, "task-form.png")}
    if not os.access(args.binary, os.X_OK):
        parser.error(f"{args.binary} is not an executable program; build it first")
    missing = mvdesktop.missing_tools()
    if missing:
        parser.error("desktop tools missing: " + ", ".join(missing) + " (scripts/install-desktop.sh)")
    try:
        print("\n".join(take(args.binary, args.output, args.window_name, args.timeout, **editors)))
    except AssertionError as error:
        sys.exit(f"screenshot: {error} (the program's output is above)")


if __name__ == "__main__":
    main()

"""A private desktop for end-to-end tests of the window programs: an X server (Xvfb), a window
manager (openbox), a D-Bus session with the accessibility bus, and an XEmbed tray host (trayer).

Tests drive the program as a person would: xdotool for clicks and keys, the accessibility bus to find
controls and read their state, ImageMagick for screenshots. Every process started here runs in a
process group of its own and is stopped and reaped by Desktop.stop(); every wait is bounded.

The accessibility library keeps its bus connection for the life of the process, so a test process
uses one desktop with accessibility (start it in setUpModule, stop it in tearDownModule); desktops
made with accessibility=False (xdotool and screenshots only) may come and go.
"""

import ctypes
import ctypes.util
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from mvharness import unavailable

TOOLS = ("Xvfb", "openbox", "trayer", "dbus-daemon", "dbus-send", "xdotool", "xwininfo", "xprop", "import")
AT_SPI_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def missing_tools():
    """The tools of the desktop that are not installed, by name."""
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if not os.access(AT_SPI_LAUNCHER, os.X_OK):
        missing.append(AT_SPI_LAUNCHER)
    if _atspi() is None:
        missing.append("python3-gi with gir1.2-atspi-2.0")
    return missing


def require_desktop():
    """Skips (or, with MV_REQUIRE_PEERS=1, fails) the test when a tool of the desktop is missing."""
    missing = missing_tools()
    if missing:
        unavailable("desktop tools missing: " + ", ".join(missing))


_ATSPI = []


def _atspi():
    """The Atspi module, or None. A Python outside the system's (pyenv, venv) does not see the
    system's gi package; the system folder is added as a fallback."""
    if _ATSPI:
        return _ATSPI[0]
    module = None
    for attempt in range(2):
        try:
            import warnings

            import gi

            # The system's gi under another Python build warns about its importer; harmless.
            warnings.filterwarnings("ignore", category=ImportWarning, module="importlib._bootstrap")

            gi.require_version("Atspi", "2.0")
            from gi.repository import Atspi

            module = Atspi
            break
        except (ImportError, ValueError):
            folder = "/usr/lib/python3/dist-packages"
            if attempt or folder in sys.path or not os.path.isdir(folder):
                break
            sys.path.append(folder)
            sys.modules.pop("gi", None)
    _ATSPI.append(module)
    return module


def wait_until(predicate, timeout=10.0, what="condition", interval=0.05):
    """Calls predicate until it returns a true value and returns that value; raises AssertionError
    naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


# ---- X11 selection owner (for the tray host), through libX11 ----


class _X11:
    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def selection_owner(self, display, name):
        handle = self.lib.XOpenDisplay(display.encode())
        if not handle:
            return 0
        try:
            atom = self.lib.XInternAtom(handle, name.encode(), 0)
            return self.lib.XGetSelectionOwner(handle, atom)
        finally:
            self.lib.XCloseDisplay(handle)


# ---- the desktop ----

_SESSION_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Desktop:
    """Xvfb + openbox + private D-Bus session with the AT-SPI bus + trayer. Use as a context manager
    or call start() and stop()."""

    def __init__(self, size="1280x800x24", window_manager=True, tray=True, accessibility=True):
        self.size = size
        self.accessibility = accessibility
        self.window_manager = window_manager
        self.tray = tray
        self.folder = None
        self.display = None
        self.bus_address = None
        self.processes = []  # (name, Popen), stopped in reverse order

    # -- start and stop --

    def start(self, timeout=20):
        require_desktop()
        if self.accessibility:
            if _DESKTOPS:
                raise RuntimeError("one desktop with accessibility per test process: the library keeps its bus")
            _DESKTOPS.append(self)
        _become_subreaper()
        self.folder = tempfile.mkdtemp(prefix="mervane-desktop-")
        try:
            self._start_x(timeout)
            self._start_session_bus(timeout)
            self._start_accessibility_bus(timeout)
            if self.window_manager:
                self._spawn("openbox", ["openbox", "--sm-disable"])
                wait_until(self._window_manager_running, timeout, "the window manager")
            if self.tray:
                self._spawn("trayer", ["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                       "--height", "24", "--SetDockType", "true", "--transparent", "false"])
                wait_until(lambda: self.tray_host_window(), timeout, "the tray host")
            if self.accessibility:
                self._connect_accessibility()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self, timeout=5):
        """Stops everything started here (process groups: TERM, then KILL after `timeout`), reaps it and
        removes the desktop's folder."""
        sessions = {process.pid for _, process in self.processes}
        for name, process in reversed(self.processes):
            _stop_group(process, timeout)
        self.processes = []
        _stop_sessions(sessions, timeout)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, name, argv, env=None, **kwargs):
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        try:
            process = subprocess.Popen(argv, env=env or self.env(), stdin=subprocess.DEVNULL,
                                       stdout=kwargs.pop("stdout", log), stderr=log, cwd=self.folder,
                                       start_new_session=True, **kwargs)
        finally:
            log.close()
        self.processes.append((name, process))
        return process

    def _start_x(self, timeout):
        read_end, write_end = os.pipe()
        try:
            self._spawn("Xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.size,
                                 "-nolisten", "tcp", "-noreset", "+extension", "RANDR"],
                        env=dict(os.environ), pass_fds=(write_end,))
            os.close(write_end)
            write_end = None
            number = _read_line(read_end, timeout, "the X server's display number")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.display = ":" + number

    def _start_session_bus(self, timeout):
        config = os.path.join(self.folder, "session.conf")
        with open(config, "w") as f:
            f.write(_SESSION_BUS_CONFIG.format(folder=self.folder))
        process = self._spawn("dbus-daemon", ["dbus-daemon", "--config-file=" + config, "--nofork",
                                              "--print-address=1"], stdout=subprocess.PIPE)
        self.bus_address = _read_line(process.stdout.fileno(), timeout, "the session bus address")
        process.stdout.close()

    def _start_accessibility_bus(self, timeout):
        self._spawn("at-spi-bus-launcher", [AT_SPI_LAUNCHER, "--launch-immediately"])
        wait_until(self._accessibility_bus_running, timeout, "the accessibility bus")

    def _bus_call(self, *args):
        result = subprocess.run(["dbus-send", "--session", "--print-reply", *args], env=self.env(),
                                capture_output=True, text=True, timeout=5)
        return result.stdout if result.returncode == 0 else None

    def _accessibility_bus_running(self):
        return self.accessibility_bus_address() is not None

    def accessibility_bus_address(self):
        """The address the accessibility bus launcher hands out on the session bus, or None."""
        reply = self._bus_call("--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")
        found = re.search(r'string "([^"]+)"', reply or "")
        return found.group(1) if found else None

    def session_processes(self):
        """Process ids of everything running in the process groups this desktop started."""
        return [pid for pid, _ in _processes_in_sessions({process.pid for _, process in self.processes})]

    def _window_manager_running(self):
        return "window id #" in self._xprop_root("_NET_SUPPORTING_WM_CHECK")

    def _xprop_root(self, prop):
        result = subprocess.run(["xprop", "-root", prop], env=self.env(), capture_output=True, text=True,
                                timeout=5)
        return result.stdout

    def _connect_accessibility(self):
        # The library reads the session bus from this process's environment at its first call.
        os.environ["DISPLAY"] = self.display
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        _atspi().init()

    # -- what the program under test gets --

    def env(self, base=None):
        """The environment for a program on this desktop: DISPLAY, the private session bus,
        accessibility always on, the X11 platform plugin, and no AT_SPI_BUS_ADDRESS (a Qt 6.4 program
        given one never registers)."""
        env = dict(os.environ if base is None else base)
        for name in ("AT_SPI_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "SESSION_MANAGER"):
            env.pop(name, None)
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env["QT_QPA_PLATFORM"] = "xcb"
        if self.folder:
            env["XDG_RUNTIME_DIR"] = self.folder
        return env

    def run(self, argv, timeout=10, **kwargs):
        """Runs a short command on this desktop and returns its CompletedProcess (text output)."""
        return subprocess.run(argv, env=self.env(), capture_output=True, text=True, timeout=timeout, **kwargs)

    # -- windows (xdotool, xwininfo) --

    def windows(self, name=None, pid=None, visible_only=True, class_name=None):
        """Window ids (ints) by title regex `name`, by process id, or by class, as xdotool searches."""
        argv = ["xdotool", "search"]
        if visible_only:
            argv.append("--onlyvisible")
        if pid is not None:
            argv += ["--pid", str(pid)]
        if class_name is not None:
            argv += ["--class", class_name]
        elif name is not None:
            argv += ["--name", name]
        elif pid is None:
            argv += ["--name", "."]
        result = self.run(argv)
        return [int(line) for line in result.stdout.split()]

    def wait_window(self, name=None, pid=None, timeout=15):
        """The first visible window by title regex or pid, waiting up to `timeout` seconds."""
        what = f"a window named {name!r}" if name is not None else f"a window of process {pid}"
        return wait_until(lambda: (self.windows(name=name, pid=pid) or [None])[0], timeout, what)

    def wait_new_window(self, pid, before, timeout=10):
        """A visible window of the process that is not in `before` (a list taken earlier with
        windows(pid=...)): a pop-up menu, which the accessibility bus does not show, or a dialog."""
        return wait_until(lambda: ([w for w in self.windows(pid=pid) if w not in before] or [None])[0], timeout,
                          f"a new window of process {pid}")

    def window_name(self, window):
        return self.run(["xdotool", "getwindowname", str(window)]).stdout.rstrip("\n")

    def is_viewable(self, window):
        """True when the window is mapped and viewable (shown on the screen)."""
        result = self.run(["xwininfo", "-id", str(window)])
        return "IsViewable" in result.stdout

    def window_geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        text = self.run(["xwininfo", "-id", str(window)]).stdout
        values = {key: int(re.search(pattern + r"\s+(-?\d+)", text).group(1)) for key, pattern in (
            ("x", r"Absolute upper-left X:"), ("y", r"Absolute upper-left Y:"), ("w", r"Width:"),
            ("h", r"Height:"))}
        return values["x"], values["y"], values["w"], values["h"]

    def activate(self, window):
        """Raises and focuses the window (through the window manager)."""
        self.run(["xdotool", "windowactivate", "--sync", str(window)])

    def click(self, x, y, button=1, repeat=1):
        """Clicks at screen coordinates: button 1 left, 2 middle, 3 right; repeat 2 is a double click."""
        self.move_pointer(x, y)
        self.run(["xdotool", "click", "--repeat", str(repeat), "--delay", "80", str(button)])

    def move_pointer(self, x, y):
        """Moves the pointer and waits until the server reports it there. (xdotool's own --sync waits
        forever when the pointer already is at the spot.)"""
        x, y = int(x), int(y)
        self.run(["xdotool", "mousemove", str(x), str(y)])
        wait_until(lambda: self.pointer() == (x, y), 5, f"the pointer at {x},{y}")

    def pointer(self):
        """(x, y) of the pointer on the screen."""
        found = re.search(r"x:(-?\d+) y:(-?\d+)", self.run(["xdotool", "getmouselocation"]).stdout)
        return (int(found.group(1)), int(found.group(2))) if found else None

    def click_widget(self, accessible, button=1, repeat=1):
        """Clicks at the centre of an accessible's screen extents."""
        x, y, w, h = extents(accessible)
        if w <= 0 or h <= 0:
            raise AssertionError(f"{describe(accessible)} has no extents on the screen")
        self.click(x + w // 2, y + h // 2, button, repeat)

    def click_for_new_window(self, accessible, list_windows, button=1, attempts=3, timeout=5,
                             what="a pop-up menu"):
        """Clicks a control until a new window (a pop-up menu) appears among list_windows() and
        returns it. A click that lands while the window manager is still placing the program's
        window is lost, as a person's would be; like a person, this clicks again."""
        for attempt in range(attempts):
            before = list_windows()
            self.click_widget(accessible, button=button)
            try:
                return wait_until(lambda: ([w for w in list_windows() if w not in before] or [None])[0],
                                  timeout, what)
            except AssertionError:
                if attempt == attempts - 1:
                    raise

    def key(self, *keys, window=None):
        """Presses key combinations as xdotool names them ("ctrl+alt+c", "Return", "Escape", "F1");
        with `window`, that window is activated first."""
        if window is not None:
            self.activate(window)
        self.run(["xdotool", "key", "--delay", "60", *keys])

    def type_text(self, text, window=None):
        """Types text into the focused control (with `window`, activated first)."""
        if window is not None:
            self.activate(window)
        self.run(["xdotool", "type", "--delay", "30", "--", text])

    # -- the tray --

    def tray_host_window(self):
        """The window of the tray host that owns the system tray selection, or 0."""
        if self.display is None:
            return 0
        return _X11().selection_owner(self.display, "_NET_SYSTEM_TRAY_S0")

    def tray_icons(self, class_name=None):
        """Ids of the icon windows embedded in the tray host, left to right: trayer's "panel" window
        holds one socket window per icon, and the program's own icon window sits in its socket. With
        `class_name`, only icons whose window class (Qt: the binary's name) is that."""
        icons = []
        for panel in self._children(self.root_window_id(), recursive=True, name="panel"):
            for socket_window in self._children(panel[0]):
                for window, x, _, wm_class in self._children(socket_window[0]):
                    if class_name is None or class_name in wm_class:
                        icons.append((x, window))
        return [window for _, window in sorted(icons)]

    def root_window_id(self):
        return int(re.search(r"Window id: (0x[0-9a-f]+)", self.run(["xwininfo", "-root"]).stdout).group(1), 16)

    _CHILD = re.compile(r"^\s+(0x[0-9a-f]+) (?:\(has no name\)|\"(.*)\"): \((.*)\)\s+\d+x\d+\+-?\d+\+-?\d+"
                        r"\s+\+(-?\d+)\+(-?\d+)\s*$", re.M)

    def _children(self, window, recursive=False, name=None):
        """(id, screen x, screen y, class text) of the window's children (all descendants when
        recursive), only those titled `name` when given."""
        mode = "-tree" if recursive else "-children"
        listing = self.run(["xwininfo", "-id", str(window), mode]).stdout
        return [(int(m.group(1), 16), int(m.group(4)), int(m.group(5)), m.group(3))
                for m in self._CHILD.finditer(listing) if name is None or m.group(2) == name]

    def wait_tray_icon(self, class_name=None, timeout=15):
        """The first tray icon (of the window class, when given), waiting up to `timeout` seconds."""
        what = "a tray icon" + (f" of class {class_name!r}" if class_name else "")
        return wait_until(lambda: (self.tray_icons(class_name) or [None])[0], timeout, what, interval=0.1)

    def click_tray_icon(self, icon, button=1, repeat=1):
        """Clicks in the middle of a tray icon window: double_click_tray_icon and right_click_tray_icon
        are the usual gestures."""
        x, y, w, h = self.window_geometry(icon)
        self.click(x + w // 2, y + h // 2, button, repeat)

    def double_click_tray_icon(self, icon):
        self.click_tray_icon(icon, 1, 2)

    def right_click_tray_icon(self, icon):
        self.click_tray_icon(icon, 3, 1)

    def left_click_tray_icon(self, icon):
        self.click_tray_icon(icon, 1, 1)

    def right_double_click_tray_icon(self, icon):
        self.click_tray_icon(icon, 3, 2)

    def pixel(self, x, y):
        """(r, g, b) of the screen at x, y."""
        result = self.run(["import", "-window", "root", "-crop", f"1x1+{int(x)}+{int(y)}", "-depth", "8", "txt:-"],
                          timeout=30)
        found = re.search(r"#([0-9A-Fa-f]{6})", result.stdout)
        if not found:
            raise AssertionError(f"no pixel at {x},{y}: {result.stdout.strip()} {result.stderr.strip()}")
        value = int(found.group(1), 16)
        return value >> 16, (value >> 8) & 0xFF, value & 0xFF

    def tray_icon_colour(self, icon):
        """(r, g, b) in the middle of a tray icon."""
        x, y, w, h = self.window_geometry(icon)
        return self.pixel(x + w // 2, y + h // 2)

    # -- screenshots --

    def screenshot(self, path, window=None, frame=False):
        """Writes a PNG of the whole screen, or of one window (with `frame`, its title bar and border
        too), with ImageMagick's import."""
        target = "root" if window is None else str(window)
        argv = ["import", "-window", target] + (["-frame"] if frame and window is not None else []) + [path]
        result = self.run(argv, timeout=30)
        if result.returncode != 0:
            raise AssertionError(f"import failed: {result.stderr.strip()}")
        return path

    # -- the program under test --

    def launch(self, argv, cwd=None, env=None, name="program"):
        """Starts a program on this desktop in its own process group; stopped with the desktop unless
        stopped earlier with stop_program. Its output goes to <desktop folder>/<name>.log."""
        log = open(os.path.join(self.folder, name + ".log"), "wb")
        try:
            process = subprocess.Popen(argv, cwd=cwd or self.folder, env=env or self.env(),
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        finally:
            log.close()
        self.processes.append((name, process))
        return process

    def program_output(self, name="program"):
        try:
            with open(os.path.join(self.folder, name + ".log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except (FileNotFoundError, TypeError):
            return ""

    def stop_program(self, process, timeout=10, sig=signal.SIGTERM):
        """Sends `sig` to the program and waits for it; kills its group after `timeout`. Returns its
        exit code."""
        if process.poll() is None:
            try:
                os.kill(process.pid, sig)
                return process.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
            except ProcessLookupError:
                pass
        _stop_group(process, 1)
        self.processes = [(n, p) for n, p in self.processes if p is not process]
        return process.returncode


_DESKTOPS = []


def _become_subreaper():
    """Daemons that the bus launcher forks outlive their parents; as the sub-reaper of our process
    tree this process inherits them, so stop() can reap them instead of leaving zombies behind."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _processes_in_sessions(sessions):
    """(pid, parent pid) of every process whose session is one of `sessions`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ppid, session = int(fields[1]), int(fields[3])
        if session in sessions:
            found.append((int(entry), ppid))
    return found


def _stop_sessions(sessions, timeout):
    """Kills what is left of the sessions we started and reaps those that became our children."""
    deadline = time.monotonic() + timeout
    while True:
        left = _processes_in_sessions(sessions)
        for pid, ppid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            if ppid == os.getpid():
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
        if not left or time.monotonic() >= deadline:
            return
        time.sleep(0.05)


def _read_line(fd, timeout, what):
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(0.0, remaining))
        if not ready:
            raise AssertionError(f"timed out waiting for {what}")
        chunk = os.read(fd, 256)
        if not chunk:
            raise AssertionError(f"no {what}: the process ended")
        data += chunk
    return data.decode().strip()


def _stop_group(process, timeout):
    try:
        pgid = os.getpgid(process.pid)
    except ProcessLookupError:
        pgid = None
    for sig in (signal.SIGTERM, signal.SIGKILL):
        if pgid is not None:
            try:
                os.killpg(pgid, sig)
            except ProcessLookupError:
                pass
        try:
            process.wait(timeout)
            break
        except subprocess.TimeoutExpired:
            continue
    # Children that outlived the leader in the same group.
    if pgid is not None:
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# ---- the accessibility bus ----

MAX_NODES = 5000


def applications():
    """The applications registered on the accessibility bus."""
    Atspi = _atspi()
    desktop = Atspi.get_desktop(0)
    result = []
    for i in range(desktop.get_child_count()):
        child = desktop.get_child_at_index(i)
        if child is not None:
            result.append(child)
    return result


def find_application(name, timeout=20):
    """The application named `name` (Qt: the application name, by default the binary's name), or
    one with a top-level window of that name; waits up to `timeout` seconds for it to register."""

    def lookup():
        for app in applications():
            try:
                if app.get_name() == name:
                    return app
                for i in range(app.get_child_count()):
                    window = app.get_child_at_index(i)
                    if window is not None and window.get_name() == name:
                        return app
            except Exception:
                continue
        return None

    return wait_until(lookup, timeout, f"application {name!r} on the accessibility bus", interval=0.2)


def walk(root, max_nodes=MAX_NODES):
    """The accessibles below root (root included), depth first, at most max_nodes."""
    stack, seen = [root], 0
    while stack and seen < max_nodes:
        node = stack.pop()
        seen += 1
        yield node
        try:
            count = node.get_child_count()
        except Exception:
            continue
        children = []
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except Exception:
                child = None
            if child is not None:
                children.append(child)
        stack.extend(reversed(children))


def find_all(root, predicate, max_nodes=MAX_NODES):
    found = []
    for node in walk(root, max_nodes):
        try:
            if predicate(node):
                found.append(node)
        except Exception:
            continue
    return found


def role_name(accessible):
    """The role as AT-SPI names it: "push button", "check box", "frame", "dialog", "label", ..."""
    return accessible.get_role_name()


def find_by_description(root, description):
    """The accessible whose description is `description` (the window copies each control's objectName
    there), or None."""
    found = find_all(root, lambda node: node.get_description() == description)
    return found[0] if found else None


def find_by_name(root, name, role=None):
    """The accessible named `name` (and of the role, when given: "push button", "check box", ...), or
    None."""
    found = find_all(root, lambda node: node.get_name() == name and (role is None or role_name(node) == role))
    return found[0] if found else None


def wait_widget(root, description=None, name=None, role=None, timeout=10, showing=False):
    """Waits for a control found by description, or by name and role; with `showing`, also for it to
    be on the screen."""

    def lookup():
        node = find_by_description(root, description) if description is not None else find_by_name(root, name, role)
        if node is not None and showing and not is_showing(node):
            return None
        return node

    what = f"control {description or name!r}" + (" on the screen" if showing else "")
    return wait_until(lookup, timeout, what, interval=0.1)


def _has_state(accessible, state_name):
    Atspi = _atspi()
    return accessible.get_state_set().contains(getattr(Atspi.StateType, state_name))


def is_checked(accessible):
    return _has_state(accessible, "CHECKED")


def is_enabled(accessible):
    return _has_state(accessible, "ENABLED")


def is_showing(accessible):
    return _has_state(accessible, "SHOWING")


def is_focused(accessible):
    return _has_state(accessible, "FOCUSED")


def text(accessible):
    """The control's text: its text interface when it has one (edit boxes, labels), else its name."""
    iface = accessible.get_text_iface()
    if iface is not None:
        return iface.get_text(0, iface.get_character_count())
    return accessible.get_name()


def actions(accessible):
    """Names of the control's actions ("Press", "Toggle", "SetFocus", ...)."""
    iface = accessible.get_action_iface()
    if iface is None:
        return []
    return [iface.get_action_name(i) for i in range(iface.get_n_actions())]


def do_action(accessible, name=None):
    """Runs the control's action named `name` (default: its first action, "Press" for a button)."""
    iface = accessible.get_action_iface()
    if iface is None:
        raise AssertionError(f"{describe(accessible)} has no actions")
    names = [iface.get_action_name(i) for i in range(iface.get_n_actions())]
    index = 0 if name is None else names.index(name)
    return iface.do_action(index)


def press(accessible):
    """Presses a button (or toggles a check box) through its action interface, as a screen reader
    would. A modal dialog opened by it does not block this call."""
    names = actions(accessible)
    for name in ("Press", "Toggle", "press", "click"):
        if name in names:
            return do_action(accessible, name)
    return do_action(accessible)


def extents(accessible):
    """(x, y, width, height) of the control on the screen."""
    Atspi = _atspi()
    rect = accessible.get_extents(Atspi.CoordType.SCREEN)
    return rect.x, rect.y, rect.width, rect.height


def describe(accessible):
    try:
        return f"{role_name(accessible)} {accessible.get_name()!r} ({accessible.get_description()!r})"
    except Exception:
        return "<gone>"


def dump(root, max_nodes=400):
    """The tree below root as indented text (role, name, description): for writing and debugging
    tests."""
    lines = []

    def visit(node, depth):
        if len(lines) >= max_nodes:
            return
        lines.append("  " * depth + describe(node))
        try:
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    visit(child, depth + 1)
        except Exception:
            pass

    visit(root, 0)
    return "\n".join(lines)

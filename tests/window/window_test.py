#!/usr/bin/python3
"""The progress window as a user sees it on the X display of the tests.

  window_test.py BUILD_DIR SERVERS_DIR WORK_DIR [SUITE...]

Screenshots come from the display (xwd, converted by ImageMagick) and are checked by pixels;
clicks and keys are real X input (xdotool). Windows programs run under the prefix of tools/test
(WINEPREFIX and DISPLAY come from there), each with its output in files.

WindowStates shows the window through tests/window_states.exe, which hands the reports written
into a file to the Updater's status callback. UpdaterWindow runs Updater.exe in window mode
against the scripted server of the "servers" fixture, whose /files/ answers wait while a
".hold" file lies beside the requested one.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

BUILD, SERVERS, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
SUITES = sys.argv[4:]

# The window's layout, in pixels inside the window. The first line starts at the cursor
# position (10, 10); the lines after it, the bar among them, at the window's padding, 8.
WIDTH, HEIGHT = 400, 110
BAR_LEFT, BAR_WIDTH, BAR_HEIGHT = 8, 380, 25
BAR_PROBE = 340  # a column of the bar that the texts, the labels and the button of these tests leave free
BAR_TOP_ONE_LINE, BAR_TOP_TWO_LINES = 36, 53  # below one text line, or below "Error" and the text
TEXT_TOP, LINE_STEP = 10, 17
BUTTON_INSIDE = (346, 90)  # Close stands at (345, 75): in its left padding, below a bar under two lines
BUTTON_CENTRE = (366, 84)

INERT = (51, 51, 51)  # (0.2, 0.2, 0.2, 1)


def blend(colour, alpha, under):
    return tuple(c * 255 * alpha + u * (1 - alpha) for c, u in zip(colour, under))


# Colours of the dark style over the clear colour (0.45, 0.55, 0.60), as Direct3D blends them.
WINDOW_BG = blend((0.06, 0.06, 0.06), 0.94, (0.45 * 255, 0.55 * 255, 0.60 * 255))
STYLE_BUTTON = blend((0.26, 0.59, 0.98), 0.40, WINDOW_BG)
STYLE_BUTTON_HOVERED = blend((0.26, 0.59, 0.98), 1.0, WINDOW_BG)
STYLE_BUTTON_ACTIVE = blend((0.06, 0.53, 0.98), 1.0, WINDOW_BG)
BAR_FILL = blend((0.90, 0.70, 0.00), 1.0, WINDOW_BG)


def near(pixel, colour, tolerance=3):
    return all(abs(p - c) <= tolerance for p, c in zip(pixel, colour))


class Screen:
    """One screenshot of the whole display."""

    def __init__(self):
        for _ in range(5):
            # xwd fails now and then while a window goes away during its capture
            shot = subprocess.run("xwd -root -display '%s' | convert xwd:- ppm:-" % os.environ["DISPLAY"],
                                  shell=True, capture_output=True)
            if shot.returncode == 0:
                break
            time.sleep(0.1)
        else:
            raise AssertionError("no screenshot: " + shot.stderr.decode(errors="replace"))
        ppm = shot.stdout
        fields, pos = [], 0
        while len(fields) < 4:  # "P6", width, height, maximum; comments may stand between
            while ppm[pos:pos + 1].isspace():
                pos += 1
            if ppm[pos:pos + 1] == b"#":
                pos = ppm.index(b"\n", pos)
                continue
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[pos:end])
            pos = end
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = ppm[pos + 1:]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def row(self, y, x0=0, x1=None):
        x1 = self.width if x1 is None else x1
        return self.data[(y * self.width + x0) * 3:(y * self.width + x1) * 3]

    def drawn_box(self):
        """(x, y, width, height) of everything that is not the bare (black) desktop, or None."""
        rows = [y for y in range(self.height) if self.row(y).strip(b"\0")]
        if not rows:
            return None
        left = min(len(self.row(y)) - len(self.row(y).lstrip(b"\0")) for y in rows) // 3
        right = -(-max(len(self.row(y).rstrip(b"\0")) for y in rows) // 3)
        return left, rows[0], right - left, rows[-1] - rows[0] + 1

    def save(self, path):
        with open(path + ".ppm", "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (self.width, self.height) + self.data)
        subprocess.run(["convert", path + ".ppm", path], check=True)
        os.remove(path + ".ppm")


def expected_origin(screen):
    """The centre rule: half the desktop's right and bottom edges, less half the window."""
    return screen.width // 2 - WIDTH // 2, screen.height // 2 - HEIGHT // 2


class Window:
    """The window's pixels in one screenshot, in window coordinates."""

    def __init__(self, screen, origin):
        self.screen, (self.x, self.y) = screen, origin

    def pixel(self, x, y):
        return self.screen.pixel(self.x + x, self.y + y)

    def rows(self, y0, y1):
        return [self.screen.row(self.y + y, self.x, self.x + WIDTH) for y in range(y0, y1)]

    def image(self):
        return b"".join(self.rows(0, HEIGHT))

    def bar_top(self):
        x = BAR_PROBE
        for y in range(TEXT_TOP, HEIGHT):
            if not near(self.pixel(x, y), WINDOW_BG):
                return y
        return None

    def bar_height(self, top):
        x = BAR_PROBE
        y = top
        while y < HEIGHT and not near(self.pixel(x, y), WINDOW_BG):
            y += 1
        return y - top

    def filled(self, top):
        """Columns of the bar's fill colour, on a row above its label."""
        y = top + 2
        return [x for x in range(BAR_LEFT - 2, BAR_LEFT + BAR_WIDTH + 2) if near(self.pixel(x, y), BAR_FILL)]

    def text_line(self, index):
        """The pixels of a text line from where it starts: 10 for the first, 8 for the rest."""
        top, left = TEXT_TOP + index * LINE_STEP, 10 if index == 0 else 8
        return [row[left * 3:(left + 300) * 3] for row in self.rows(top, top + LINE_STEP - 4)]

    def has_ink(self, rows):
        return any(not near(tuple(r[i:i + 3]), WINDOW_BG) for r in rows for i in range(0, len(r), 3))


def wait_until(condition, seconds, what):
    deadline = time.time() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("timed out after %d s waiting for %s" % (seconds, what))
        time.sleep(0.1)


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True)


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Program:
    """A Windows program under Wine with its standard output and error in files."""

    def __init__(self, folder, args, env=None, child=None):
        self.folder = folder
        self.child = child  # argument 0 of a program that this one starts, which `stop` ends too
        os.makedirs(folder, exist_ok=True)
        self.out_path = os.path.join(folder, "stdout.txt")
        self.err_path = os.path.join(folder, "stderr.txt")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(["wine"] + args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            cwd=folder, env=dict(os.environ, **(env or {})))

    def running(self):
        return self.process.poll() is None

    def wait(self, seconds):
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("the program did not end within %d s" % seconds)

    def stop(self):
        if self.running():
            self.process.kill()
            self.process.wait()
        if self.child:
            # Under Wine a process's Linux command line is its Windows one: the child is the
            # process of this prefix whose argument 0 is the one it was given.
            for pid in os.listdir("/proc"):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        argv = f.read().split(b"\0")
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        ours = ("WINEPREFIX=" + os.environ["WINEPREFIX"]).encode() in f.read().split(b"\0")
                except OSError:
                    continue
                if ours and argv[0] == self.child.encode():
                    os.kill(int(pid), 9)

    def out(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1").replace("\r\n", "\n")

    def err(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1").replace("\r\n", "\n")


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.work = os.path.join(WORK, self.id().split(".")[-1])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.programs = []
        self.shots = 0
        xdotool("mousemove", 0, 0)
        wait_until(lambda: Screen().drawn_box() is None, 20, "a bare desktop before the test")

    def tearDown(self):
        for program in self.programs:
            program.stop()
        xdotool("mousemove", 0, 0)

    def start(self, args, env=None, child=None):
        program = Program(self.work, args, env, child)
        self.programs.append(program)
        return program

    def window(self, screen):
        return Window(screen, expected_origin(screen))

    def keep(self, screen, label):
        """Keeps a screenshot beside the test's files for whoever reads a failure."""
        self.shots += 1
        screen.save(os.path.join(self.work, "%02d-%s.png" % (self.shots, label)))

    def wait_for_window(self, program, previous=None, label="window"):
        """The next screenshot in which the window stands at its place, differs from `previous`
        and has stopped changing."""
        def settled():
            self.assertTrue(program.running(), "the program ended: " + program.err())
            first = Screen()
            if first.drawn_box() != expected_origin(first) + (WIDTH, HEIGHT):
                return None
            image = self.window(first).image()
            if image == previous:
                return None
            second = Screen()
            return second if self.window(second).image() == image else None
        screen = wait_until(settled, 60, label)
        self.keep(screen, label)
        return self.window(screen)

    def assert_loop_ended(self, program):
        # The Linux side's exit status of a Wine process is not always its Windows exit code
        # (now and then a process that ends with threads left is reported as killed), so
        # window_states says when its loop has ended.
        program.wait(20)
        self.assertTrue(program.out().endswith("frame loop ended\n"), program.out())
        self.wait_for_no_window(10)

    def wait_for_no_window(self, seconds):
        wait_until(lambda: Screen().drawn_box() is None, seconds, "the window to go")

    def screen_point(self, window, point):
        return window.x + point[0], window.y + point[1]

    def button_turns(self, colour, what):
        wait_until(lambda: near(self.window(Screen()).pixel(*BUTTON_INSIDE), colour), 20, what)

    def click_final_close(self, window):
        """A real click on Close in the style's colours: the pointer moves onto it, the button
        goes down once Close shows the hover and up once it shows the press."""
        xdotool("mousemove", *self.screen_point(window, BUTTON_CENTRE))
        self.button_turns(STYLE_BUTTON_HOVERED, "Close to show the hover")
        xdotool("mousedown", 1)
        self.button_turns(STYLE_BUTTON_ACTIVE, "Close to show the press")
        xdotool("mouseup", 1)

    def click_inert_close(self, window, program):
        """A real click on the inert Close: dark grey when hovered and held down, and then
        nothing happens."""
        xdotool("mousemove", *self.screen_point(window, BUTTON_CENTRE))
        time.sleep(0.5)
        self.assert_button(self.window(Screen()), INERT)
        xdotool("mousedown", 1)
        time.sleep(0.5)
        self.assert_button(self.window(Screen()), INERT)
        xdotool("mouseup", 1)
        time.sleep(0.5)
        self.assertTrue(program.running(), "a click on the inert Close ended the loop")
        xdotool("mousemove", 0, 0)
        time.sleep(0.3)
        self.assertEqual(self.window(Screen()).image(), window.image())

    def key(self, window, keys):
        # Xvfb's focus follows the pointer: keys reach the window under it.
        x, y = self.screen_point(window, (200, 5))
        xdotool("mousemove", x, y)
        time.sleep(0.2)
        xdotool("key", keys)

    def assert_layout(self, window, lines, fill):
        bar_top = window.bar_top()
        self.assertEqual(bar_top, BAR_TOP_ONE_LINE if lines == 1 else BAR_TOP_TWO_LINES, "text lines above the bar")
        self.assertEqual(window.bar_height(bar_top), BAR_HEIGHT)
        filled = window.filled(bar_top)
        self.assertLessEqual(abs(len(filled) - fill), 1, "filled %d of %d pixels" % (len(filled), BAR_WIDTH))
        if filled:
            self.assertEqual(filled, list(range(BAR_LEFT, BAR_LEFT + len(filled))), "a fill not from the left end")
        self.assertTrue(window.has_ink(window.text_line(0)))

    def assert_button(self, window, colour):
        pixel = window.pixel(*BUTTON_INSIDE)
        self.assertTrue(near(pixel, colour), "Close is %s, not %s" % (pixel, colour))


class WindowStates(WindowTest):
    """Every report the window can show, one after the other in one window."""

    def test_reports_drawn_in_the_window(self):
        state_file = os.path.join(self.work, "state.txt")

        def report(status, percent, text):
            with open(state_file + ".new", "w") as f:
                f.write("%d %d %s\n" % (status, percent, text))
            os.replace(state_file + ".new", state_file)

        program = self.start([os.path.join(BUILD, "tests", "window_states.exe"), wine_path(state_file)])

        # Before the first report: "Preparing...", an empty bar, an inert Close.
        window = self.wait_for_window(program, label="preparing")
        box = window.screen.drawn_box()
        self.assertEqual(box, expected_origin(window.screen) + (WIDTH, HEIGHT))
        self.assertEqual(box[:2], (440, 457), "the centre of the 1280 x 1024 display of tools/test")
        self.assert_layout(window, lines=1, fill=0)
        self.assert_button(window, INERT)

        self.click_inert_close(window, program)

        cases = [
            # status, percent, text, text lines, filled pixels, Close
            (1, 0, "Error", 1, 0, INERT),
            (1, 37, "Download files", 1, round(BAR_WIDTH * 0.37), INERT),
            (1, 100, "Processing files", 1, BAR_WIDTH, INERT),
            (1, 150, "Processing more files", 1, BAR_WIDTH, INERT),
            (5, 100, "Error", 2, BAR_WIDTH, STYLE_BUTTON),
            (5, -1, "Download error", 2, 0, STYLE_BUTTON),
            (4, 100, "Complite", 1, BAR_WIDTH, STYLE_BUTTON),
        ]
        drawn = {}
        previous = window.image()
        for status, percent, text, lines, fill, button in cases:
            with self.subTest(status=status, percent=percent, text=text):
                report(status, percent, text)
                window = self.wait_for_window(program, previous, "status-%d-%d" % (status, percent))
                previous = window.image()
                self.assert_layout(window, lines, fill)
                self.assert_button(window, button)
                drawn[(status, percent)] = window
        self.assertIn("Status 1, Download files, 37\n", program.out())

        # Above 100 the bar is as full as at 100, its label too.
        full, over = drawn[(1, 100)], drawn[(1, 150)]
        self.assertEqual(full.rows(BAR_TOP_ONE_LINE, BAR_TOP_ONE_LINE + BAR_HEIGHT),
                         over.rows(BAR_TOP_ONE_LINE, BAR_TOP_ONE_LINE + BAR_HEIGHT))
        # Failed puts an "Error" line before its text: "Error" twice for the text "Error", and
        # the same first line before "Download error".
        error, download = drawn[(5, 100)], drawn[(5, -1)]
        self.assertEqual(error.text_line(0), error.text_line(1))
        self.assertEqual(download.text_line(0), error.text_line(0))
        self.assertNotEqual(download.text_line(1), error.text_line(1))
        # Without Failed the text "Error" stands alone, as the first line of Failed does.
        self.assertEqual(drawn[(1, 0)].text_line(0), error.text_line(0))

        # Final: Close takes the style's colours, also hovered and pressed, and one click ends
        # the loop.
        self.click_final_close(window)
        self.assert_loop_ended(program)

    def test_warp_draws_when_the_hardware_driver_is_unsupported(self):
        state_file = os.path.join(self.work, "state.txt")
        program = self.start([os.path.join(BUILD, "tests", "window_states.exe"), wine_path(state_file),
                              "--hardware-unsupported"])
        window = self.wait_for_window(program, label="warp")
        self.assert_layout(window, lines=1, fill=0)
        self.assert_button(window, INERT)
        self.assertEqual(program.out(), "driver 1\ndriver 5\n")  # hardware, then WARP
        # Alt+F4 destroys the window, which ends the loop at once, whatever the status.
        self.key(window, "alt+F4")
        self.assert_loop_ended(program)


class UpdaterWindow(WindowTest):
    """Updater.exe in window mode, started as the service starts it."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(SERVERS, "servers.env")) as f:
            self.servers = dict(line.strip().split("=", 1) for line in f)
        self.site = "window/" + self.id().split(".")[-1]
        self.www = os.path.join(SERVERS, "www", self.site)
        shutil.rmtree(self.www, ignore_errors=True)
        self.app = os.path.join(self.work, "app")
        self.temp = os.path.join(self.work, "temp")
        os.makedirs(self.app)
        shutil.copy(os.path.join(BUILD, "tests", "app_versioned.exe"), os.path.join(self.app, "app.exe"))  # 5.6.7.8

    def publish(self, version, files, held=()):
        """The version file under latest/ and the files under the version's folder; requests
        for the names in `held` wait until `release` is called for them."""
        self.write(os.path.join(self.www, "latest", "version.json"),
                   json.dumps({"Version": version, "Files": sorted(files)}))
        for name, content in files.items():
            self.write(os.path.join(self.www, version, name), content)
        for name in held:
            self.write(os.path.join(self.www, name) + ".hold", "")

    def release(self, name):
        os.remove(os.path.join(self.www, name) + ".hold")

    @staticmethod
    def write(path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def start_updater(self, temp=None, env=None):
        config = {
            "server": "http://127.0.0.1:%s/files/%s" % (self.servers["fault_port"], self.site),
            "relativeAppPath": "app.exe", "login": self.servers["user"], "password": self.servers["password"],
            "versionFile": "version.json", "useGUI": 1, "appFolder": wine_path(self.app),
            "tempFolder": wine_path(temp or self.temp),
        }
        encoded = base64.b64encode(json.dumps(config).encode("utf-16-le")).decode()
        # The launcher starts the Updater with exactly the quoted Base64 text as its command line
        # and prints its 32-bit exit code; the Updater's own output goes to updater.txt.
        self.output = os.path.join(self.work, "updater.txt")
        return self.start([os.path.join(BUILD, "bench", "measure_launch.exe"), "--stdout", wine_path(self.output),
                           os.path.join(BUILD, "bin", "Updater.exe"), encoded], env, child=encoded)

    def finish(self, launcher, seconds):
        """The Updater's exit code and its status lines, once it has ended."""
        launcher.wait(seconds)
        fields = dict(f.split("=", 1) for f in launcher.out().split())
        self.assertIn("exit", fields, launcher.err())
        with open(self.output, "rb") as f:
            lines = f.read().decode("latin-1").replace("\r\n", "\n").splitlines()
        return int(fields["exit"]), lines

    def requested(self, name):
        with open(os.path.join(SERVERS, "fault-requests.log")) as log:
            wanted = ("/files/%s/%s" % (self.site, name)).encode().hex()
            return any(json.loads(line)["path"] == wanted for line in log)

    def read(self, *parts):
        with open(os.path.join(*parts)) as f:
            return f.read()

    def test_close_ends_the_loop_only_once_the_status_is_final(self):
        self.publish("5.6.7.8", {}, held=["latest/version.json"])
        launcher = self.start_updater()
        window = self.wait_for_window(launcher, label="preparing")
        self.assert_layout(window, lines=1, fill=0)
        self.assert_button(window, INERT)

        self.click_inert_close(window, launcher)

        # Alt alone opens no window menu: nothing new on the display, and the loop goes on
        # drawing (below, the final status appears).
        self.key(window, "alt")
        time.sleep(0.5)
        xdotool("mousemove", 0, 0)
        time.sleep(0.3)
        after_alt = Screen()
        self.assertEqual(after_alt.drawn_box(), expected_origin(after_alt) + (WIDTH, HEIGHT))
        self.assertEqual(self.window(after_alt).image(), window.image())

        self.release("latest/version.json")
        window = self.wait_for_window(launcher, window.image(), "complete")
        self.assert_layout(window, lines=1, fill=BAR_WIDTH)
        self.assert_button(window, STYLE_BUTTON)
        self.assertTrue(launcher.running(), "the Updater ended without Close")
        self.click_final_close(window)
        code, lines = self.finish(launcher, 20)
        self.assertEqual(code, 0)
        self.assertEqual(lines, ["Status 1, Check version, 0", "Status 4, Complite, 100", "Status 4, Complite, 100"])
        self.wait_for_no_window(10)

    def test_closing_the_window_mid_run_still_completes_the_update(self):
        files = {"one.txt": "1\n", "two.txt": "2\n", "three.txt": "3\n"}
        self.publish("5.6.7.9", files, held=["5.6.7.9/two.txt"])
        launcher = self.start_updater()
        wait_until(lambda: self.requested("5.6.7.9/two.txt"), 60, "the download of two.txt")
        window = self.wait_for_window(launcher, label="downloading")
        self.assert_button(window, INERT)

        self.key(window, "alt+F4")
        self.wait_for_no_window(5)
        # The loop has ended and the GUI library is shut down (it saved its settings), while
        # the process waits for the run.
        wait_until(lambda: os.path.exists(os.path.join(self.work, "imgui.ini")), 10, "imgui.ini")
        time.sleep(1)
        self.assertTrue(launcher.running(), "the Updater ended before its run had returned")
        self.assertFalse(os.path.exists(os.path.join(self.app, "two.txt")))

        self.release("5.6.7.9/two.txt")
        code, lines = self.finish(launcher, 60)
        self.assertEqual(code, 0)
        self.assertEqual(lines[-1], "Status 4, Complite, 100")
        for name, content in files.items():
            self.assertEqual(self.read(self.app, name), content)
        self.assertFalse(os.path.exists(self.temp))

    def test_without_direct3d_the_update_runs_without_the_window(self):
        self.publish("5.6.7.9", {"one.txt": "1\n"})
        overrides = os.environ.get("WINEDLLOVERRIDES", "")
        cases = [
            # Wine's Direct3D without any 3D renderer: no device can be created.
            ("no device", {"WINE_D3D_CONFIG": "renderer=no3d"}, "no usable Direct3D 11 device"),
            # A library that is not there: the window's first call into it would end the process.
            ("no d3d11.dll", {"WINEDLLOVERRIDES": overrides + ";d3d11="}, "d3d11.dll cannot be loaded"),
            ("no d3dcompiler_47.dll", {"WINEDLLOVERRIDES": overrides + ";d3dcompiler_47="},
             "d3dcompiler_47.dll cannot be loaded"),
        ]
        for label, env, message in cases:
            with self.subTest(label):
                if os.path.exists(os.path.join(self.app, "one.txt")):
                    os.remove(os.path.join(self.app, "one.txt"))
                launcher = self.start_updater(env=env)
                code, lines = self.finish(launcher, 60)
                self.assertEqual(code, 0)
                self.assertIn(message, launcher.err())
                self.assertEqual(lines[-1], "Status 4, Complite, 100")
                self.assertEqual(self.read(self.app, "one.txt"), "1\n")
                self.assertFalse(os.path.exists(os.path.join(self.work, "imgui.ini")), "the GUI library was set up")
                self.assertIsNone(Screen().drawn_box())

    def test_failure_escaping_the_run_closes_the_window(self):
        self.publish("5.6.7.9", {"one.txt": "1\n"})
        # The temporary folder cannot be created below a file: the workflow raises.
        self.write(os.path.join(self.work, "blocker"), "a file")
        launcher = self.start_updater(temp=os.path.join(self.work, "blocker", "temp"))
        code, lines = self.finish(launcher, 60)
        self.assertEqual(code, 4)
        self.assertIn("Updater: the update failed:", launcher.err())
        self.assertEqual(lines[-1], "Status 1, Check version, 0")
        self.assertFalse(os.path.exists(os.path.join(self.app, "one.txt")))
        self.assertIsNone(Screen().drawn_box())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + SUITES)

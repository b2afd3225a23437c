"""Restart under the real GTK backend: the process relaunches its own executable after the
clean-up and the relaunched process is the running instance that a later launch activates."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

PROBE = os.environ.get("TESSALINE_RESTART_PROBE",
                       os.path.join(os.path.dirname(__file__), "../../build/tests/restart_probe"))


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def wait_for_lines(path, count, timeout=30):
    deadline = time.monotonic() + timeout
    while len(read_lines(path)) < count and time.monotonic() < deadline:
        time.sleep(0.05)
    return read_lines(path)


def zombie_children(pid):
    """The children of `pid` that ended and were never waited for."""
    zombies = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # "pid (name) state ppid ...": the name may hold spaces, so split after its ")".
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if ppid == str(pid) and state == "Z":
            zombies.append(entry)
    return zombies


class RestartTest(unittest.TestCase):
    def test_restart_relaunches_and_the_new_process_owns_the_instance(self):
        with tempfile.TemporaryDirectory() as home:
            log = os.path.join(home, "probe.log")
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, PROBE_LOG=log, PROBE_STAGE="1")
            env.pop("TESSALINE_STANDALONE", None)
            env.pop("WEBKIT_INSPECTOR_SERVER", None)
            first = subprocess.Popen([PROBE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                lines = wait_for_lines(log, 2)
                self.assertEqual(len(lines), 2, lines)
                pid = str(first.pid)
                self.assertEqual(lines, [f"ready 1 {pid}", f"ready 2 {pid}"],
                                 "the restart did not relaunch in place")
                # The first run's web processes were reaped before the relaunch: the new image
                # would never wait for them.
                self.assertEqual(zombie_children(first.pid), [], "the restart left zombies behind")

                second = subprocess.run([PROBE], env=dict(env, PROBE_STAGE="second"), capture_output=True, timeout=30)
                self.assertEqual(second.returncode, 0, second.stderr[-2000:])
                lines = wait_for_lines(log, 3)
                self.assertEqual(lines[2:], [f"reopen {pid}"], "the relaunched process is not the running instance")
                self.assertEqual(first.wait(30), 0)
            finally:
                if first.poll() is None:
                    first.kill()

    def test_a_restart_after_an_update_runs_the_new_file(self):
        # The new file is renamed over the installed one while the old one runs, as the updater
        # does; the relaunched process must be the new program, not the deleted image.
        with tempfile.TemporaryDirectory() as home:
            log = os.path.join(home, "probe.log")
            installed = os.path.join(home, "bin", "restart_probe")
            update = os.path.join(home, "bin", ".restart_probe.update")
            os.makedirs(os.path.dirname(installed))
            shutil.copy(PROBE, installed)
            shutil.copy(PROBE, update)
            with open(update, "ab") as f:
                f.write(b"\0" * 4096)  # a different program of the same behaviour
            old_size = os.path.getsize(installed)
            new_size = os.path.getsize(update)
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=home, PROBE_LOG=log, PROBE_STAGE="1",
                       PROBE_UPDATE=update, TESSALINE_STANDALONE="1")
            env.pop("WEBKIT_INSPECTOR_SERVER", None)
            first = subprocess.Popen([installed], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                lines = wait_for_lines(log, 4)
                pid = str(first.pid)
                self.assertEqual(lines, [f"image {old_size} {pid}", f"ready 1 {pid}",
                                         f"image {new_size} {pid}", f"ready 2 {pid}"],
                                 "the restart did not run the updated file")
            finally:
                first.terminate()
                first.wait(30)


if __name__ == "__main__":
    unittest.main(verbosity=2)

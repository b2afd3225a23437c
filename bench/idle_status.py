"""Idle cost of the daemon's live status: CPU seconds used by the application's UI process and
all its children (web processes, and the programs it runs, reaped ones included) over a window
of W seconds while the window shows the Agent page, an agent runs under the launchd stand-in
(--agent not-loaded: no agent is loaded) and nothing changes; with the live status on, and
with it off (TESSALINE_BENCH_STATUS_OFF=1, which builds the application without it). Runs
alternate on and off so that a burst of outside load falls on both. Prints "name: value"
lines; idle_status_on_vs_off is the ratio of the medians (goal: no measurable difference)."""
import argparse
import hashlib
import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from e2e_support import INVOKE, boot_out_daemon, private_home, serve, wait_until  # noqa: E402
from webdriver import Session  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def tree_cpu_seconds(root_pid):
    """utime + stime of `root_pid` and its live descendants, plus what each has reaped."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                parents[int(entry)] = int(stat_fields(entry)[1])
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    tree, frontier = {root_pid}, [root_pid]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in tree:
                tree.add(pid)
                frontier.append(pid)
    ticks = 0
    for pid in tree:
        try:
            fields = stat_fields(pid)
        except (FileNotFoundError, ProcessLookupError):
            continue
        # fields[11..14]: utime stime cutime cstime
        ticks += sum(int(v) for v in fields[11:15])
    return ticks / TICK


def app_pid(binary, home):
    """The application's process: runs `binary` with this run's HOME."""
    real = os.path.realpath(binary)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != real:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    return int(entry)
        except (FileNotFoundError, PermissionError, ProcessLookupError):
            continue
    return None


def one_run(binary, stub, live, window, agent):
    root, home, env = private_home("tessaline-bench-idle-")
    if not live:
        env["TESSALINE_BENCH_STATUS_OFF"] = "1"

    server = serve(lambda path: stub)
    session = Session(binary, env=env)
    launchctl = os.path.join(os.path.dirname(binary), "launchctl")
    try:
        session.wait_for("return typeof window.tessaline === 'object'")
        url = f"http://127.0.0.1:{server.server_address[1]}/tessaline-agentd"
        answer = session.execute_async(INVOKE, "install_or_update_daemon",
                                       {"downloadUrl": url, "sha256": hashlib.sha256(stub).hexdigest()})
        if "ok" not in answer:
            raise RuntimeError(f"install failed: {answer}")
        if not wait_until(lambda: session.execute_async(INVOKE, "check_daemon_status")["ok"].get("pid")):
            raise RuntimeError("the agent did not start")
        if agent == "not-loaded":
            # No agent to watch: the live status asks launchd at its polling rate.
            boot_out_daemon(env, launchctl)
        session.click(session.find('[data-testid="nav-agent"]'))
        pid = app_pid(binary, home)
        if pid is None:
            raise RuntimeError("application process not found")
        time.sleep(5)  # the page settles
        before = tree_cpu_seconds(pid)
        time.sleep(window)
        return tree_cpu_seconds(pid) - before
    finally:
        session.close()
        server.shutdown()
        boot_out_daemon(env, launchctl)
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--stub", required=True)
    parser.add_argument("--runs", type=int, default=3, help="runs of each side")
    parser.add_argument("--window", type=float, default=60.0, help="seconds measured per run")
    parser.add_argument("--agent", choices=["running", "not-loaded"], default="running",
                        help="an agent runs (watched by its pidfd), or none is loaded (launchd polled)")
    args = parser.parse_args()
    with open(args.stub, "rb") as f:
        stub = f.read()
    on, off = [], []
    for _ in range(args.runs):
        on.append(one_run(args.binary, stub, True, args.window, args.agent))
        off.append(one_run(args.binary, stub, False, args.window, args.agent))
        print(f"run: on {on[-1]:.3f} s, off {off[-1]:.3f} s", flush=True)
    print(f"idle_cpu_status_on_s: {statistics.median(on):.3f}  (runs: {', '.join(f'{v:.3f}' for v in on)})")
    print(f"idle_cpu_status_off_s: {statistics.median(off):.3f}  (runs: {', '.join(f'{v:.3f}' for v in off)})")
    print(f"agent: {args.agent}, window: {args.window:.0f} s, runs of each side: {args.runs}")
    print(f"idle_status_on_vs_off: {statistics.median(on) / statistics.median(off):.3f}")


if __name__ == "__main__":
    main()

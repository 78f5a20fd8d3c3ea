#!/usr/bin/env python3
"""Kill -9 of the host under load, ten times, then retry everything.

8 clients submit 300 conversions (the fake engine, 200 ms each) to the test host; the host is
killed with SIGKILL at random moments 10 times and started again on the same data directory.
Then every job that did not end ready is retried until all have ended. Prints jobs submitted /
ready / failed / lost / stuck, engines found running without their host (orphans), and the
final host's descriptors and RSS before and after its load, as ratios to that same host idle.
Target: 0 lost, 0 stuck, 0 orphans, descriptors back to idle (ratio 1.00).

    bench/faults/run.py [BUILD_DIR]     (default: build)
Its scratch folder is made under TMPDIR (default /tmp) and removed at the end.
"""
import os
import random
import shutil
import signal
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "lib"))
from test_host import TestHost, load_average, prepare, smoke, usable_processors  # noqa: E402
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
JOBS, CLIENTS, KILLS = (20, 2, 2) if smoke() else (300, 8, 10)
ENDED = {"ready", "failed", "cancelled", "interrupted"}

host_bin, engine, work, source, env = prepare(BUILD, "vaxo-faults-", FAKE_ENGINE_OUTPUT="file", FAKE_ENGINE_SLEEP_MS="200")


class Host(TestHost):
    def __init__(self):
        super().__init__(host_bin, env)

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def engines_running():
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe") == engine:
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()
                if state[0] not in ("Z", "X"):
                    found.append((int(pid), int(state[1])))
        except OSError:
            pass
    return found


def wait_until(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


lock = threading.Lock()
host = Host()
submitted = []
remaining = [JOBS]


def client():
    while True:
        with lock:
            if remaining[0] == 0:
                return
            remaining[0] -= 1
            current = host
        while True:
            try:
                job = current.call("submit_conversion", {"request": {"input": source, "to": "glb"}})
                with lock:
                    submitted.append(job["job_id"])
                break
            except Exception:
                time.sleep(0.05)  # the host is being killed or restarted: submit again to the new one
                with lock:
                    current = host


orphans = 0
try:
    clients = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in clients:
        t.start()
    for _ in range(KILLS):
        time.sleep(random.uniform(0.2, 1.2))
        with lock:
            old = host
            old.proc.send_signal(signal.SIGKILL)
            old.proc.wait()
            # An engine of the killed host still running a moment later is an orphan. No other host
            # runs now, so every engine is the killed host's. Its engines are reparented as it dies,
            # before the kill signal the host armed in them has been handled, so they are judged by
            # whether they still run after the moment, not by their parent.
            wait_until(lambda: not engines_running(), 2)
            orphans += len(engines_running())
            host = Host()
    for t in clients:
        t.join()

    # The last host: idle figures, then the retry of everything.
    wait_until(lambda: all(host.call("get_job", {"jobId": j})["status"] in ENDED for j in submitted[-20:]), 60)
    idle_fds, idle_rss = host.descriptors(), host.rss_kib()
    deadline = time.monotonic() + 300
    final = {}
    while time.monotonic() < deadline:
        pending = False
        for job_id in submitted:
            job = host.call("get_job", {"jobId": job_id})
            final[job_id] = job["status"] if job else None
            if job and job["status"] in ("failed", "cancelled", "interrupted"):
                host.call("retry_job", {"jobId": job_id})
                pending = True
            elif job and job["status"] not in ENDED:
                pending = True
        if not pending:
            break
        time.sleep(0.5)
    wait_until(lambda: not engines_running(), 10)
    time.sleep(1)
    after_fds, after_rss = host.descriptors(), host.rss_kib()
    orphans += len(engines_running())
    statuses = list(final.values())
    print(f"jobs submitted {len(submitted)} of {JOBS}, ready {statuses.count('ready')}, "
          f"failed {statuses.count('failed') + statuses.count('cancelled') + statuses.count('interrupted')}, "
          f"lost {statuses.count(None)}, stuck {len([s for s in statuses if s not in ENDED and s is not None])} "
          f"(after {KILLS} kills -9 and one retry of everything; target 0 lost, 0 stuck)")
    print(f"orphan engines found: {orphans} (target 0)")
    print(f"load average {load_average()} on {usable_processors()}")
    print(f"descriptors of the last host: idle {idle_fds}, after its load {after_fds}, "
          f"ratio {after_fds / idle_fds:.2f} (target 1.00)")
    print(f"RSS of the last host: idle {idle_rss / 1024:.1f} MiB, after its load {after_rss / 1024:.1f} MiB, "
          f"ratio {after_rss / idle_rss:.2f}")
finally:
    host.stop()
    shutil.rmtree(work, ignore_errors=True)

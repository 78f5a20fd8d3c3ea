#!/usr/bin/env python3
"""Submit -> ready through the test host, beside its floor, one job at a time.

The host runs the C++ fake engine that exits at once (its output a file). The figure is the time
from sending submit_conversion to the get_job answer that first says ready, the client asking again
as soon as an answer comes. Beside it, interleaved round by round in the same run:
  floor        the same engine run alone (started and reaped from here, with a request like the
               host's, in a fresh folder) plus two command round trips (get_job of an ended job);
  sound floor  the floor plus the two synced commits a host must make whatever it does (the
               accepted job before its answer, the ready state with its artifact), each a small
               write and fdatasync on the same file system.
Target: <= 1.5x the floor. Medians of ROUNDS (default 200) with quartiles, and the load average.

    bench/jobs/host_road.py [BUILD_DIR]     (default: build; ROUNDS=N in the environment)
Its scratch folder is made under TMPDIR (default /tmp) and removed at the end.
"""
import json
import os
import shutil
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "lib"))
from test_host import TestHost, load_average, prepare, smoke, usable_processors  # noqa: E402
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
ROUNDS = int(os.environ.get("ROUNDS", "3" if smoke() else "200"))

host_bin, engine, work, source, env = prepare(BUILD, "vaxo-host-road-", FAKE_ENGINE_OUTPUT="file")


def submit_to_ready(host):
    start = time.perf_counter()
    job = host.call("submit_conversion", {"request": {"input": source, "to": "glb", "overwrite": True}})
    asks = 0
    while True:
        asks += 1
        state = host.call("get_job", {"jobId": job["job_id"]})
        if state["status"] == "ready":
            return time.perf_counter() - start, asks, job["job_id"]
        if state["status"] in ("failed", "cancelled", "interrupted"):
            raise SystemExit(f"job ended {state['status']}: {state.get('message', '')}")


def engine_alone(round_number):
    folder = os.path.join(work, "floor", str(round_number))
    os.makedirs(os.path.join(folder, "output"))
    request = os.path.join(folder, "request.json")
    with open(request, "w") as f:
        json.dump({"input": {"path": source, "format": "obj"},
                   "output": {"path": os.path.join(folder, "output", "model.glb"), "format": "glb"}}, f)
    start = time.perf_counter()
    pid = os.posix_spawn(engine, [engine, "convert", "--request", request, "--result",
                                  os.path.join(folder, "result.json")], env)
    os.waitpid(pid, 0)
    return time.perf_counter() - start


def round_trip(host, job_id):
    start = time.perf_counter()
    host.call("get_job", {"jobId": job_id})
    return time.perf_counter() - start


def synced_commit(fd):
    start = time.perf_counter()
    os.pwrite(fd, b"x" * 512, 0)
    os.fdatasync(fd)
    return time.perf_counter() - start


def quartiles(values):
    ordered = sorted(values)
    pick = lambda q: ordered[min(len(ordered) - 1, int(q * (len(ordered) - 1) + 0.5))]
    return pick(0.5), pick(0.25), pick(0.75)


def show(name, values, host_values=None):
    """One figure's median and quartiles; beside a floor, the host's median over it."""
    median, low, high = quartiles(values)
    text = f"  {name:<34} {median * 1000:7.2f} ms (quartiles {low * 1000:.2f}-{high * 1000:.2f})"
    if host_values:
        text += f"   host / this {quartiles(host_values)[0] / median:.2f}"
    print(text)


host = TestHost(host_bin, env)
try:
    sync_file = os.open(os.path.join(work, "sync-probe"), os.O_RDWR | os.O_CREAT, 0o600)
    _, _, ended_job = submit_to_ready(host)  # warm-up: the store, the worker pool, the engine's pages
    engine_alone(-1)
    values_host, engines, trips, syncs, floors, sound_floors, asks_all = [], [], [], [], [], [], []
    for n in range(ROUNDS):
        seconds, asks, ended_job = submit_to_ready(host)
        values_host.append(seconds)
        asks_all.append(asks)
        engines.append(engine_alone(n))
        trips.append(round_trip(host, ended_job) + round_trip(host, ended_job))
        syncs.append(synced_commit(sync_file) + synced_commit(sync_file))
        floors.append(engines[-1] + trips[-1])
        sound_floors.append(floors[-1] + syncs[-1])
    os.close(sync_file)
    print(f"submit -> ready through the test host, one job at a time on the fake engine "
          f"({ROUNDS} interleaved rounds; load average {load_average()} on {usable_processors()})")
    show("host: submit, get_job until ready", values_host)
    show("engine alone", engines)
    show("2 round trips (get_job)", trips)
    show("2 synced commits", syncs)
    show("floor: engine + 2 round trips", floors, values_host)
    show("sound floor: + 2 synced commits", sound_floors, values_host)
    print(f"  get_job asks per job: median {quartiles(asks_all)[0]}; target host / floor <= 1.5")
finally:
    host.stop()
    shutil.rmtree(work, ignore_errors=True)

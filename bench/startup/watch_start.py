#!/usr/bin/env python3
"""Watches one start of a window for bench/startup/session.sh and prints its figures on one line.

    watch_start.py OUT_FILE PID QUIET_MS LIMIT_S

The program (PID) was started with the window probe, which writes "PROBE-SHOWN <ms>" to OUT_FILE
once the window is mapped and its page has loaded. From then on the processor time of the program
and every process below it (its web and network processes, and the children it has waited for,
such as the engine's manifest run) is sampled every 10 ms from /proc.

How the page is known to have settled: the first moment after it was shown from which the whole
tree of processes then used at most one clock tick (10 ms) of processor time over the next QUIET_MS
of wall time, i.e. at most 10 / QUIET_MS of one core. The same rule counts every window, the
application and the reference windows alike, so the work a page goes on doing after its load has
finished (the application's catalogue, its ready line, the first frames of its graph) is counted,
and an idle window's trickle is not.

A tree that waits for a processor gets no ticks either: on a machine busy enough to hold all of a
window's processes off the processors for QUIET_MS, the page would be taken as settled too early.

Prints: shown ms, then processor ms in all, own, web, network at the shown window; settled ms
(wall time from the start), then processor ms in all, own, web, network at that moment; 1 if the
tree never went quiet within LIMIT_S seconds (the settled figures are then those of the last
sample), else 0; and 1 if the web process runs with the DMA-BUF renderer turned off, else 0.
"""
import os
import sys
import time

HZ = os.sysconf("SC_CLK_TCK")
PERIOD_S = 0.01


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return found


def descendants(pid):
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += children(p)
    return seen


def ticks_by_role(pid):
    """Clock ticks of the tree under pid: (own, web, network); own counts waited children too."""
    own = web = net = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        used = sum(int(v) for v in fields[11:15])  # utime, stime, cutime, cstime
        if comm.startswith("WebKitWebProces"):
            web += used
        elif comm.startswith("WebKitNetworkPr"):
            net += used
        else:
            own += used
    return own, web, net


def dmabuf_renderer_off(pid):
    """Whether the tree's web process was started with WEBKIT_DISABLE_DMABUF_RENDERER set."""
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{p}/environ", "rb") as f:
                return int(any(v.startswith(b"WEBKIT_DISABLE_DMABUF_RENDERER=") and v != b"WEBKIT_DISABLE_DMABUF_RENDERER=0"
                               for v in f.read().split(b"\0")))
        except OSError:
            continue
    return 0


def as_ms(ticks):
    return " ".join(f"{1000 * t / HZ:.0f}" for t in (sum(ticks), *ticks))


def main():
    out_file, pid, quiet_ms, limit_s = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    start = time.monotonic()
    shown_ms = None
    while shown_ms is None:
        if time.monotonic() - start > limit_s:
            sys.exit(f"no PROBE-SHOWN from {pid} within {limit_s:.0f} s")
        with open(out_file) as f:
            for line in f:
                if line.startswith("PROBE-SHOWN "):
                    shown_ms = float(line.split()[1])
        if shown_ms is None:
            time.sleep(0.005)
    shown_at = time.monotonic()
    shown = ticks_by_role(pid)
    renderer = dmabuf_renderer_off(pid)
    # (seconds since shown, ticks); the first entry is the shown window itself.
    history = [(0.0, shown)]
    first = 0  # the oldest sample that may still start a quiet span
    while True:
        time.sleep(PERIOD_S)
        now = time.monotonic() - shown_at
        history.append((now, ticks_by_role(pid)))
        while first + 1 < len(history) and history[first + 1][0] <= now - quiet_ms / 1000:
            first += 1
        since, at_start = history[first]
        if now - since >= quiet_ms / 1000 and sum(history[-1][1]) - sum(at_start) <= 1:
            print(f"{shown_ms:.1f} {as_ms(shown)} {shown_ms + 1000 * since:.1f} {as_ms(at_start)} 0 {renderer}")
            return
        if time.monotonic() - start > limit_s:
            print(f"{shown_ms:.1f} {as_ms(shown)} {shown_ms + 1000 * now:.1f} {as_ms(history[-1][1])} 1 {renderer}")
            return


if __name__ == "__main__":
    main()

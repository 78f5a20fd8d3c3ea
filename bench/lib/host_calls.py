#!/usr/bin/env python3
"""System calls of one process's own threads in an `strace -f` log, between two marker calls.

The benchmark marks its batch with write(-1, "batch begins", ...) and write(-1, "batch ends",
...) (each fails at once and does nothing). Child processes are left out from their clone on
(before their exec as well as after), so the engines count for nothing; so do the marking
thread's sleeps and processor-time clock reads (the benchmark's own wait loop and timing).

    host_calls.py LOG RUNS [TOP]   prints "calls_per_run" and, with TOP, the TOP commonest calls
    host_calls.py LOG RUNS --store prints "wal_pages wal_writes file_pages" per run: the pages
                                   written to SQLite write-ahead logs (writes of a page, not the
                                   small frame headers beside them), every write to those logs,
                                   and the pages checkpoints wrote into the database files (the
                                   log strace -y wrote, which names each call's file)
"""
import collections
import re
import sys

CALL = re.compile(r'^(\d+)\s+([a-z_0-9]+)\(')
RESUMED_CLONE = re.compile(r'^(\d+)\s+<\.\.\. (clone3?) resumed>')


# A write to a file strace -y named: pwrite64(5</path/x.sqlite3-wal>, "...", 4096, 1234) (its size
# before its offset), or write(5</path/x>, "...", 4096).
FILE_WRITE = re.compile(r'^\d+\s+(pwrite64|write)\(\d+<([^>]*)>, .*?, (\d+)(, \d+)?(\)| <unfinished)')
# The smallest write counted as a page: a frame header is 24 bytes, the log's header 32.
PAGE_BYTES = 512


def store_writes(line, counts):
    m = FILE_WRITE.match(line)
    if not m:
        return
    path, size = m.group(2), int(m.group(3))
    if m.group(1) == 'pwrite64' and not m.group(4):
        return  # not the whole call on this line
    if path.endswith('-wal'):
        counts['wal_writes'] += 1
        counts['wal_pages'] += size >= PAGE_BYTES
    elif path.endswith('.sqlite3') and size >= PAGE_BYTES:
        counts['file_pages'] += 1


def main():
    log, runs = sys.argv[1], int(sys.argv[2])
    store = len(sys.argv) > 3 and sys.argv[3] == '--store'
    top = int(sys.argv[3]) if len(sys.argv) > 3 and not store else 0
    lines = open(log, errors='replace').read().splitlines()
    # Who is a thread of the process: clones with CLONE_THREAD, followed from the first pid.
    edges, thread_clone = [], {}
    first = None
    for line in lines:
        m = re.match(r'^(\d+)\s+(.*)$', line)
        if not m:
            continue
        pid, rest = int(m.group(1)), m.group(2)
        first = pid if first is None else first
        if re.match(r'clone3?\(', rest):
            if rest.endswith('<unfinished ...>'):
                thread_clone[pid] = 'CLONE_THREAD' in rest
                continue
            child = re.search(r'= (\d+)', rest)
            if child:
                edges.append((pid, int(child.group(1)), 'CLONE_THREAD' in rest))
        elif RESUMED_CLONE.match(line):
            child = re.search(r'= (\d+)', rest)
            if child:
                edges.append((pid, int(child.group(1)), thread_clone.get(pid, False)))
    threads, grown = {first}, True
    while grown:
        grown = False
        for parent, child, is_thread in edges:
            if is_thread and parent in threads and child not in threads:
                threads.add(child)
                grown = True
    counts, writes, inside, marker = collections.Counter(), collections.Counter(), False, None
    for line in lines:
        m = CALL.match(line)
        if not m or int(m.group(1)) not in threads:
            continue
        pid, name = int(m.group(1)), m.group(2)
        if name == 'write' and '"batch begins"' in line:
            inside, marker = True, pid
            continue
        if name == 'write' and '"batch ends"' in line:
            inside = False
            continue
        if inside and not (pid == marker and name in ('clock_nanosleep', 'clock_gettime')):
            counts[name] += 1
            if name in ('pwrite64', 'write'):
                store_writes(line, writes)
    if store:
        print('%.1f %.1f %.1f' % (writes['wal_pages'] / runs, writes['wal_writes'] / runs, writes['file_pages'] / runs))
        return
    print('%.1f' % (sum(counts.values()) / runs))
    for name, count in counts.most_common(top):
        print('  %-18s %6.2f' % (name, count / runs))


if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Per-thread processor time of the launchers a command starts.

    launcher_threads.py [--files N] -- COMMAND...

Runs COMMAND (e.g. qv_road_bench --benchmark_filter=BM_LauncherManyFiles)
and samples /proc every 20 ms for processes named Gatehouse. For each
launcher it prints, per thread, the processor time (user + system), the
voluntary and forced context switches and the nice value; with --files,
each divided by N as well. The download session's thread is the one a nice
step below the main thread's. A thread's last sample before it ends is what
counts (up to 20 ms of its time may be missed).
"""
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def sample(seen):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "Gatehouse":
                    continue
            for tid in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                cpu = (int(fields[11]) + int(fields[12])) / TICK
                nice = int(fields[16])
                switches = {}
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt", "nonvoluntary_ctxt")):
                            key, value = line.split(":")
                            switches[key] = int(value)
                seen[(int(pid), int(tid))] = (cpu, nice, switches.get("voluntary_ctxt_switches", 0),
                                              switches.get("nonvoluntary_ctxt_switches", 0))
        except (FileNotFoundError, ProcessLookupError, IndexError, ValueError):
            continue


def main():
    args = sys.argv[1:]
    files = 0
    if args[:1] == ["--files"]:
        files = int(args[1])
        args = args[2:]
    if args[:1] == ["--"]:
        args = args[1:]
    seen = {}
    child = subprocess.Popen(args)
    while child.poll() is None:
        sample(seen)
        time.sleep(0.02)
    by_process = {}
    for (pid, tid), values in seen.items():
        by_process.setdefault(pid, []).append((tid, values))
    for pid, threads in sorted(by_process.items()):
        total = sum(values[0] for _, values in threads)
        if total < 0.05:
            continue  # a launcher that patched nothing
        main_nice = next((values[1] for tid, values in threads if tid == pid), 0)
        print(f"Gatehouse {pid}: {total * 1000:.0f} ms")
        for tid, (cpu, nice, voluntary, forced) in sorted(threads):
            role = "main" if tid == pid else ("session" if nice == main_nice + 1 else "")
            line = f"  {tid:>7} {role:8} nice {nice:3} cpu {cpu * 1000:7.0f} ms  switches {voluntary}/{forced}"
            if files:
                line += f"  per file: {cpu * 1e6 / files:6.0f} us, switches {voluntary / files:.1f}/{forced / files:.2f}"
            print(line)
    return child.returncode


if __name__ == "__main__":
    sys.exit(main())

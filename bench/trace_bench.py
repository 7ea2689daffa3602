#!/usr/bin/env python3
"""Stack trace benchmark: what entries with stack traces cost the exporter in memory.

Starts build/mirt-mediasim with one virtual host whose application list always fails (a
status fault), so that every scrape of the exporter logs one "unable to fetch apps" error
entry, with its stack trace. Per binary it reads the exporter's private memory
(Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) idle after start, after the first
traced entry and after --entries of them, and the same of a twin started with
log.DisableStacktrace (the same scrapes without traces: what the scrapes cost by themselves).
The binaries:

- the test build (build/mirt-exporter, its debug information inside);
- the packaged binary, stripped (the names of its functions kept in .gnu_debugdata), alone;
- the packaged binary with its debug file, found through its debug link in .debug/ beside it
  (installed, the same file lies under /usr/lib/debug/.build-id/).

Each is run twice: with the shared libraries as this machine has them (pages that another
process maps too are not private) and with copies of its own (glibc aside), as on a host
where nothing else uses them. The package is built with cpack into a temporary folder unless
--package names an unpacked one (tests/packaging/package_test.sh build).

Every figure is reported, none asserted (tests/packaging/traces_test.py asserts the bounds).
Run: make bench-traces (builds first; the table goes to bench/RESULTS-traces.md).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_bench import Bench, machine, smaps_kib  # noqa: E402

GOAL_KIB = {"without debug symbols": 1024, "with debug symbols": 4096}
FAILING = "path=/v1/vhosts/vhost-1/apps,kind=status,status=500"
# The start-up logger's form, without its thinning (which would leave entries out), so that
# the twins differ only in their traces.
LOG = {"MIRT_E_LOG__ENCODING": "json", "MIRT_E_LOG__OUTPUTPATHS": "stderr",
       "MIRT_E_LOG__ENCODERCONFIG__MESSAGEKEY": "msg",
       "MIRT_E_LOG__ENCODERCONFIG__LEVELKEY": "level",
       "MIRT_E_LOG__ENCODERCONFIG__STACKTRACEKEY": "stacktrace"}


def scrape(url):
    try:
        with urllib.request.urlopen(url + "/metrics", timeout=30) as answer:
            answer.read()
    except urllib.error.HTTPError as e:
        e.read()


def traced_entries(log_path):
    with open(log_path, errors="replace") as f:
        return sum(1 for line in f if '"unable to fetch apps"' in line and '"stacktrace"' in line)


def measure(bench, binary, api, entries, alone, traces):
    """Private memory in KiB: idle, after 1 and after `entries` scrapes, each logging one
    entry (with its trace when `traces`)."""
    settings = {**LOG, "MIRT_E_LOG__DISABLESTACKTRACE": "false" if traces else "true"}
    if alone:
        # The copy takes the debug file found through the debug link along.
        copy = bench.private_copy(binary)
        debug = os.path.join(os.path.dirname(binary), ".debug")
        if os.path.isdir(debug):
            shutil.copytree(debug, os.path.join(os.path.dirname(copy), ".debug"))
        binary = copy
        settings["LD_LIBRARY_PATH"] = os.path.dirname(copy)
    exporter, url = bench.start_exporter(api, build=os.path.dirname(binary), settings=settings)
    try:
        figures = [smaps_kib(exporter.pid)["private"]]
        for n in range(entries):
            scrape(url)
            if n == 0 or n == entries - 1:
                figures.append(smaps_kib(exporter.pid)["private"])
        if traces and traced_entries(bench.exporter_log.name) != entries:
            raise RuntimeError(f"expected {entries} traced entries in {bench.exporter_log.name}")
        return figures
    finally:
        exporter.terminate()
        exporter.wait(10)
        bench.procs.remove(exporter)


def unpacked_package(build, folder):
    """Builds the packages into `folder` as the packaging tests do; gives `folder`."""
    script = os.path.join(os.path.dirname(__file__), "..", "tests", "packaging", "package_test.sh")
    subprocess.run([script, "build", os.path.join(build, "CPackConfig.cmake"), folder],
                   check=True, stdout=subprocess.DEVNULL)
    return folder


def binaries(build, package, folder):
    """(name, goal, path to a mirt-exporter in a folder of its own)."""
    out = []
    test_build = os.path.join(folder, "test-build")
    os.mkdir(test_build)
    shutil.copy(os.path.join(build, "mirt-exporter"), test_build)
    out.append(("test build", "with debug symbols", os.path.join(test_build, "mirt-exporter")))

    stripped = os.path.join(folder, "package")
    os.mkdir(stripped)
    shutil.copy(os.path.join(package, "root/usr/bin/mirt-exporter"), stripped)
    out.append(("package", "without debug symbols", os.path.join(stripped, "mirt-exporter")))

    debug = os.path.join(folder, "package-debug")
    os.makedirs(os.path.join(debug, ".debug"))
    shutil.copy(os.path.join(package, "root/usr/bin/mirt-exporter"), debug)
    build_ids = os.path.join(package, "debug-root/usr/lib/debug/.build-id")
    [debug_file] = [os.path.join(d, f) for d, _, fs in os.walk(build_ids) for f in fs]
    shutil.copy(debug_file, os.path.join(debug, ".debug"))
    out.append(("package + debug file", "with debug symbols", os.path.join(debug, "mirt-exporter")))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--package", help="an unpacked package folder (package_test.sh build)")
    p.add_argument("--entries", type=int, default=100, help="traced entries per exporter")
    p.add_argument("--out", help="write the Markdown table here as well")
    args = p.parse_args()

    bench = Bench(args)
    folder = tempfile.mkdtemp(prefix="mirt-trace-bench-")
    rows = []
    try:
        package = args.package or unpacked_package(args.build, os.path.join(folder, "pkg"))
        api = bench.start_simulator((1, 1, 1, 0), "--fault", FAILING)
        for name, goal, binary in binaries(args.build, package, folder):
            for alone in (False, True):
                on = measure(bench, binary, api, args.entries, alone, traces=True)
                off = measure(bench, binary, api, args.entries, alone, traces=False)
                rows.append((name, "own copies" if alone else "shared", goal, on, off))
                print(name, "alone" if alone else "shared", on, off, file=sys.stderr)
    finally:
        bench.stop_all()
        shutil.rmtree(folder, ignore_errors=True)

    n = args.entries
    lines = [
        "# Stack traces: private memory",
        "",
        f"{machine()}. `bench/trace_bench.py --entries {n}`: one \"unable to fetch apps\" "
        "error entry per scrape; private memory is Private_Clean + Private_Dirty of "
        "/proc/PID/smaps_rollup, in KiB. \"Traces off\" is the same exporter with "
        "`log.DisableStacktrace`: what the scrapes cost by themselves (their threads' "
        "allocations, the connections). The traces' share is the growth with traces less "
        "the growth without. The goal: within 1 MiB without debug symbols, 4 MiB with them.",
        "",
        f"| binary | libraries | idle | after 1 entry | after {n} | traces off: idle, 1, {n} "
        f"| after {n} − idle | traces' share | goal |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for name, libraries, goal, on, off in rows:
        share = (on[2] - on[0]) - (off[2] - off[0])
        verdict = "met" if share <= GOAL_KIB[goal] else "missed"
        lines.append(f"| {name} | {libraries} | {on[0]} | {on[1]} | {on[2]} | "
                     f"{off[0]}, {off[1]}, {off[2]} | {on[2] - on[0]} | {share} | "
                     f"{GOAL_KIB[goal]} ({goal}): {verdict} |")
    lines += [
        "",
        "After each trace that looked up new frames, the symboliser gives back what libdw "
        "built and hands the pages of the files it read, and of its libraries' code, back to "
        "the kernel (MADV_PAGEOUT); with copies of their own those libraries' pages were "
        "private from the start, so the traces' share there can come out near zero or below.",
    ]
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Benchmarks of a complete unconditional update run in a sandbox installation
(scripts/qvt_sandbox.py: recording stand-ins for docker/sudo/crontab, the real 7z,
cp and rm, the update-service stand-in on 127.0.0.1 over HTTPS).

  memory  peak memory of the run with a 1, 64 and 256 MiB package, beside `curl -o`
          of the same package from the same stand-in. Target: flat in package size.
  swap    the swap window (stack-down call returning -> stack-up starting, from the
          stand-ins' recorded call times) for staged trees of 1, 64 and 256 MiB (files
          of 64 KiB), beside a bare `cp -r` + `rm -rf` of the same tree. The staged
          entries are renamed into place, so the window stays flat in the package size
          and well under the bare copy.
  cpu     the program's own CPU time (user + system, children excluded) for a full
          deploy with the fixed wait before the probes set to 0, beside `curl -o` of
          the same package, both trusting a copy of the system's CA store (folder, as
          in production, and bundle) with the test CA laid in. Targets (folder): <= 30
          ms with the demo package; with a 64 MiB package no more than curl -o.

Usage: bench/deploy_bench.py [memory|swap|cpu ...] [--sizes 1,64,256] [--repeat N]
Builds build/release (or $QVT_BUILD_DIR) first when its tools are missing.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
import qvt_sandbox  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def spawn(argv, env):
    return os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)])


def own_cpu_seconds(pid):
    """CPU time of an ended, not yet reaped process, without its children's: the
    scheduler's nanosecond count of its (single) thread, or else utime + stime in
    clock ticks."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (FileNotFoundError, IndexError, ValueError):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def measure(argv, env):
    """Runs argv; returns (status, own peak RSS in KiB, own CPU seconds).

    The peak is the process's own VmHWM, polled while it runs (it only grows, so the
    last reading before it ends is its peak); the children it starts (7z, cp, ...) are
    not in it. The CPU time is read from /proc while the ended process is still a
    zombie: its own user and system time, without its children's."""
    pid = spawn(argv, env)
    own_peak = 0
    while True:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        own_peak = max(own_peak, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass
        info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is not None:
            break
        time.sleep(0.002)
    own_cpu = own_cpu_seconds(pid)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), own_peak, own_cpu


def bench_memory(tools, sizes):
    print("== peak memory (KiB, own VmHWM): full unconditional run vs curl -o of the same package")
    print(f"{'package':>10} {'run VmHWM':>10} {'curl -o VmHWM':>14}")
    rows = []
    for mib in sizes:
        work = tempfile.mkdtemp(prefix="qvt-bench-mem-")
        try:
            package = qvt_sandbox.make_package(os.path.join(work, "server.zip"),
                                               extra_files=[("frontend/blob.bin", mib << 20)])
            with qvt_sandbox.SandboxInstall(tools, package, prefix="qvt-bench-") as sb:
                sb.start_service()
                status, own, _ = measure(sb.entry_command(), sb.environment())
                if status != 0:
                    raise SystemExit(f"run failed with status {status}: see {sb.install}/logs.txt")
                body = json.dumps({"number": "4711", "apikey": "demo-api-key", "target": "server"})
                curl = [shutil.which("curl"), "-s", "--cacert", os.path.join(sb.service, "ca.pem"),
                        "--connect-to", f"api.{qvt_sandbox.DOMAIN}:443:127.0.0.1:{sb.port}",
                        "-H", "Content-Type: application/json", "-d", body, "-o", os.path.join(work, "curl.zip"),
                        f"https://api.{qvt_sandbox.DOMAIN}/replace_container_files"]
                _, curl_own, _ = measure(curl, sb.environment())
                if os.path.getsize(os.path.join(work, "curl.zip")) != os.path.getsize(package):
                    raise SystemExit("curl did not fetch the whole package")
        finally:
            shutil.rmtree(work, ignore_errors=True)
        rows.append((mib, own, curl_own))
        print(f"{mib:>7} MiB {own:>10} {curl_own:>14}", flush=True)
    return rows


def tree_package(path, files, total_bytes):
    each = total_bytes // files
    extra = [(f"frontend/assets/{i // 100:03d}/file{i:05d}.bin", os.urandom(each)) for i in range(files)]
    return qvt_sandbox.make_package(path, extra_files=extra)


def swap_window(sb):
    calls = sb.calls()
    down = [c for c in calls if c["program"] == "sudo" and c["args"][-1:] == ["down"]][-1]
    up_start = [c for c in calls if c["time"] > down["time"] and c["program"] == "docker"
                and c["args"][:2] == ["network", "create"]][0]
    return up_start["time"] - down["time"]


def bench_swap_size(tools, repeat, files, total):
    work = tempfile.mkdtemp(prefix="qvt-bench-swap-")
    try:
        package = tree_package(os.path.join(work, "server.zip"), files, total)
        first, second, bare = [], [], []
        for _ in range(repeat):
            with qvt_sandbox.SandboxInstall(tools, package, prefix="qvt-bench-") as sb:
                sb.start_service()
                for windows in (first, second):  # into an empty server folder, then over the previous tree
                    open(os.path.join(sb.stub, "calls.jsonl"), "w").close()
                    if sb.run_entry() != 0:
                        raise SystemExit(f"run failed: see {sb.install}/logs.txt")
                    windows.append(swap_window(sb))
                # The bare copy: the same tree (server.zip included, as in the swap), freshly
                # written like the unpacked package, copied into an empty folder.
                staged, dest = os.path.join(sb.root, "bare_staged"), os.path.join(sb.root, "bare_server")
                shutil.copytree(os.path.join(sb.install, "server"), staged, symlinks=True)
                os.makedirs(dest)
                t0 = time.perf_counter()
                subprocess.run(["cp", "-r", staged + "/.", dest + "/"], check=True)
                subprocess.run(["rm", "-rf", staged], check=True)
                bare.append(time.perf_counter() - t0)
        return statistics.median(bare), statistics.median(first), statistics.median(second)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench_swap(tools, repeat, sizes, file_kib=64):
    print(f"== swap window (median of {repeat}; files of {file_kib} KiB): ms, and x the bare cp -r + rm -rf")
    print(f"{'package':>9} {'bare cp -r':>11} {'swap, empty server/':>24} {'swap over previous tree':>28}")
    rows = []
    for mib in sizes:
        total = mib << 20
        files = max(1, total // (file_kib << 10))
        b, first, second = bench_swap_size(tools, repeat, files, total)
        rows.append((mib, b, first, second))
        print(f"{mib:>5} MiB {b * 1000:>9.1f}ms {first * 1000:>12.1f}ms ({first / b:5.2f}x) "
              f"{second * 1000:>16.1f}ms ({second / b:5.2f}x)", flush=True)
    return rows


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_CA_FOLDER = "/etc/ssl/certs"


def test_ca(sb):
    return os.path.join(sb.service, "ca.pem")


def system_store_copy(sb):
    """A copy of the system's CA folder (the store the program uses in production)
    with the stand-in's test CA laid in under its subject hash, as `openssl rehash`
    would."""
    folder = os.path.join(sb.root, "certs")
    subprocess.run(["cp", "-a", SYSTEM_CA_FOLDER + "/.", folder + "/"], check=True)
    shutil.copy(test_ca(sb), os.path.join(folder, "qvt-test-ca.pem"))
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", test_ca(sb)], check=True,
                            capture_output=True, text=True).stdout.strip()
    n = 0
    while os.path.lexists(os.path.join(folder, f"{digest}.{n}")):
        n += 1
    os.symlink("qvt-test-ca.pem", os.path.join(folder, f"{digest}.{n}"))
    return folder


def system_bundle_copy(sb):
    """A copy of the system's CA bundle with the stand-in's test CA appended."""
    path = os.path.join(sb.root, "ca-certificates.crt")
    with open(path, "wb") as out:
        with open(SYSTEM_BUNDLE, "rb") as f:
            out.write(f.read())
        with open(test_ca(sb), "rb") as f:
            out.write(b"\n" + f.read())
    return path


# How the program and curl are told to trust the stand-in: (label, override for the
# program, curl options), each built for one sandbox.
TRUST_STORES = [
    ("system CA folder", lambda sb: (lambda d: ({"ca_file": "", "ca_path": d}, ["--capath", d]))(system_store_copy(sb))),
    ("system CA bundle", lambda sb: (lambda b: ({"ca_file": b}, ["--cacert", b]))(system_bundle_copy(sb))),
]


def curl_download(sb, trust_options, output):
    """`curl -o` of the server package from the stand-in."""
    body = json.dumps({"number": "4711", "apikey": "demo-api-key", "target": "server"})
    return [shutil.which("curl"), "-s", *trust_options,
            "--connect-to", f"api.{qvt_sandbox.DOMAIN}:443:127.0.0.1:{sb.port}",
            "-H", "Content-Type: application/json", "-d", body, "-o", output,
            f"https://api.{qvt_sandbox.DOMAIN}/replace_container_files"]


def bench_cpu(tools, repeat):
    print("== own CPU time of a full deploy (user + system, children excluded, probe wait 0) beside")
    print("   `curl -o` of the same package from the same stand-in, both trusting a copy of the")
    print(f"   system's store with the test CA laid in: the CA folder {SYSTEM_CA_FOLDER} (what the")
    print(f"   program uses in production; curl reads its built-in bundle too) or the bundle {SYSTEM_BUNDLE}")
    # What starting a process linked against libcurl costs on this machine before it
    # does anything: the floor under both columns.
    floors = []
    for argv in ([os.path.join(tools, "sandbox_entry")], [shutil.which("curl"), "--version"]):
        floors.append(statistics.median(measure(argv, dict(os.environ))[2] for _ in range(max(repeat, 5))))
    print(f"   start-up alone: the program's entry exiting at once {floors[0] * 1000:.1f} ms,"
          f" curl --version {floors[1] * 1000:.1f} ms", flush=True)
    work = tempfile.mkdtemp(prefix="qvt-bench-cpu-")
    try:
        results = {}
        for label, size in (("demo package (~1 KiB)", 0), ("64 MiB package", 64 << 20)):
            extra = [("frontend/blob.bin", size)] if size else []
            package = qvt_sandbox.make_package(os.path.join(work, f"p{size}.zip"), extra_files=extra)
            for store, trust in TRUST_STORES:
                runs, curls = [], []
                for _ in range(repeat):
                    with qvt_sandbox.SandboxInstall(tools, package, prefix="qvt-bench-") as sb:
                        sb.start_service()
                        overrides, curl_options = trust(sb)
                        status, _, cpu = measure(sb.entry_command(**overrides), sb.environment())
                        if status != 0:
                            raise SystemExit(f"run failed with status {status}")
                        runs.append(cpu)
                        fetched = os.path.join(sb.root, "curl.zip")
                        status, _, cpu = measure(curl_download(sb, curl_options, fetched), sb.environment())
                        if status != 0 or os.path.getsize(fetched) != os.path.getsize(package):
                            raise SystemExit("curl did not fetch the whole package")
                        curls.append(cpu)
                run, curl = statistics.median(runs), statistics.median(curls)
                results[(label, store)] = (run, curl)
                print(f"{label:>22}, {store}: run median {run * 1000:6.1f} ms (runs: "
                      + ", ".join(f"{v * 1000:.0f}" for v in runs)
                      + f"); curl -o median {curl * 1000:6.1f} ms (runs: "
                      + ", ".join(f"{v * 1000:.0f}" for v in curls) + ")", flush=True)
        return results
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("which", nargs="*", default=["memory", "swap", "cpu"])
    parser.add_argument("--sizes", default="1,64,256")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    tools = qvt_sandbox.build_tools()
    for which in args.which:
        if which == "memory":
            bench_memory(tools, [int(s) for s in args.sizes.split(",")])
        elif which == "swap":
            bench_swap(tools, args.repeat, [int(s) for s in args.sizes.split(",")])
        elif which == "cpu":
            bench_cpu(tools, args.repeat)
        else:
            raise SystemExit(f"unknown benchmark {which}")


if __name__ == "__main__":
    main()

"""What the benchmarks share: the command line, measured children in subprocesses of their own
(with a time limit for rows that may blow up), peak memory, and rows printed side by side."""

import argparse
import json
import os
import subprocess
import sys
import time

# A child runs as `python3 bench_x.py --child NAME JSON` and prints its result as JSON on its
# last line: CHILD_FLAG marks such a command line.
CHILD_FLAG = "--child"


def parse_args(doc, parts, add_arguments=None):
    """The options every benchmark takes (--only, --timeout, --repeat) and its own ones."""
    parser = argparse.ArgumentParser(description=doc,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--only", default=",".join(parts),
                        help=f"comma-separated parts to run, of: {', '.join(parts)} (default: all)")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds a timed child may take before it is stopped (default 60)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each timed child: the fastest is shown with the spread")
    if add_arguments:
        add_arguments(parser)
    args = parser.parse_args()
    args.only = [p.strip() for p in args.only.split(",") if p.strip()]
    unknown = [p for p in args.only if p not in parts]
    if unknown:
        parser.error(f"unknown part(s) {unknown}; choose from {list(parts)}")
    return args


def run_parts(parts, args, *extra):
    """Calls each part named in --only, in the order of parts, with args and extra."""
    for name, part in parts.items():
        if name in args.only:
            part(args, *extra)


def run_child_if_asked(children):
    """In a child (CHILD_FLAG NAME JSON on the command line): runs children[NAME](**JSON), prints
    its result and returns True. Otherwise returns False."""
    if len(sys.argv) < 4 or sys.argv[1] != CHILD_FLAG:
        return False
    result = children[sys.argv[2]](**json.loads(sys.argv[3]))
    print(json.dumps(result))
    return True


def child(script, name, timeout=None, modules=None, **kwargs):
    """children[name](**kwargs) of the script in a fresh interpreter: its result, or
    {"timeout": seconds} when stopped at the limit, or {"error": text} when it failed. With
    `modules`, the child imports our modules from that folder first; its standard error is
    kept in the result under "stderr"."""
    cmd = [sys.executable, script, CHILD_FLAG, name, json.dumps(kwargs)]
    env = None
    if modules:
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([modules] + [p for p in
                                            env.get("PYTHONPATH", "").split(os.pathsep) if p])
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"timeout": timeout}
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    result = json.loads(out.stdout.strip().splitlines()[-1])
    if modules:
        result["stderr"] = out.stderr
    return result


def stage_times_build():
    """A build of our modules in which floodfacet writes its per-stage times to standard error
    (build/stage-times, made or brought up to date by scripts/dev_build.sh); None if it fails."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = os.path.join(root, "build", "stage-times")
    done = subprocess.run(["bash", os.path.join(root, "scripts", "dev_build.sh"), out,
                           "-DFLOODFACET_STAGE_TIMES=ON"], capture_output=True, text=True)
    return out if done.returncode == 0 else None


def measure(script, name, repeat=1, timeout=None, **kwargs):
    """child() up to repeat times (not again after a time-out or failure): the result of the
    fastest run by its "seconds", with "runs" holding the seconds of every run."""
    best, runs = None, []
    for _ in range(max(1, repeat)):
        r = child(script, name, timeout, **kwargs)
        if "seconds" not in r:
            return r
        runs.append(r["seconds"])
        if best is None or r["seconds"] < best["seconds"]:
            best = r
    best["runs"] = runs
    return best


def seconds_text(r):
    """"1.234 s", with the spread of several runs, or "> 60 s (timed out)" or the failure."""
    if "timeout" in r:
        return f"> {r['timeout']:g} s (timed out)"
    if "error" in r:
        return f"failed: {r['error']}"
    runs = r.get("runs", [])
    spread = f" ({min(runs):.3f}-{max(runs):.3f} over {len(runs)})" if len(runs) > 1 else ""
    return f"{r['seconds']:.3f} s{spread}"


def ratio_text(r, base):
    """The time of r over the time of base ("2.50x", "> 12x" after a time-out, "n/a")."""
    if "seconds" not in base or base["seconds"] <= 0:
        return "n/a"
    if "timeout" in r:
        return f"> {r['timeout'] / base['seconds']:.0f}x"
    return f"{r['seconds'] / base['seconds']:.2f}x" if "seconds" in r else "n/a"


def side_by_side(label, base, other, base_name="without far points", other_name="with them"):
    """One row: a measurement beside its baseline, and their ratio."""
    print(f"  {label}: {base_name} {seconds_text(base)}, {other_name} {seconds_text(other)}, "
          f"ratio {ratio_text(other, base)}")


def timed(fn, *args, **kwargs):
    t0 = time.perf_counter()
    out = fn(*args, **kwargs)
    return out, time.perf_counter() - t0


def _status_bytes(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def peak_start():
    """Restarts the peak resident size from the current one (Linux): a token for peak_above,
    whose answer is None where the peak cannot be restarted."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None
    return _status_bytes("VmRSS")


def peak_above(token):
    """Bytes of peak resident size above the size at peak_start() (None if unknown)."""
    return None if token is None else max(0, _status_bytes("VmHWM") - token)


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

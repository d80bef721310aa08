#!/usr/bin/env python3
"""Reconstructs a scene tile by tile on a Dask cluster and merges the tiles into one mesh.

  run_tiles.py SCENE OUT-FOLDER (--tiles N | --max-images M) [options]

1. Kelvane_split cuts the scene into tiles (OUT-FOLDER/tile_NNN/scene.sfm and OUT-FOLDER/manifest.json).
2. Each tile is one job on the cluster: Kelvane_init, then Kelvane_refine, run in the folder the scene's
   image paths are relative to (the manifest's working folder). A job that fails is tried again (--retries).
3. Kelvane_merge joins the tiles' meshes into OUT-FOLDER/merged.ply (or --output), as a job too.

The cluster: --cluster local (default) starts a scheduler and --workers worker processes on this machine,
talking over TCP on the loopback interface; --cluster slurm (or pbs, sge, lsf, htcondor) starts workers as
batch jobs through dask-jobqueue, configured entirely by Dask's configuration (--config FILE or
~/.config/dask/*.yaml: queue, account, cores, memory, walltime, ...); an address (tcp://host:port) or
--scheduler-file connects to a cluster that is already running (for example one deployed on Kubernetes).
Every worker needs the programs (--bin) and the scene's files at the same paths (a shared file system).

Exit status 0 when every tile was reconstructed and merged; 1 when a tile kept failing (the others are
merged and the missing region is named in an "Error: " line) or any other step failed; 2 on a bad command
line.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

JOBQUEUE_SYSTEMS = ("slurm", "pbs", "sge", "lsf", "htcondor", "oar", "moab")


def parse_args(argv):
    p = argparse.ArgumentParser(prog="run_tiles.py", description=__doc__.split("\n")[0])
    p.add_argument("scene", help="the scene file (its image paths are relative to the working folder)")
    p.add_argument("out", help="folder for the tiles, their meshes and the merged mesh")
    size = p.add_mutually_exclusive_group(required=True)
    size.add_argument("--tiles", type=int, help="number of tiles")
    size.add_argument("--max-images", type=int, help="split until no tile is seen by more cameras than this")
    p.add_argument("--overlap", type=float, default=0.1, help="margin of each tile (default 0.1)")
    p.add_argument("--cluster", default="local",
                   help="local, slurm, pbs, sge, lsf, htcondor, or a scheduler address (default local)")
    p.add_argument("--scheduler-file", help="connect to the running scheduler that wrote this file")
    p.add_argument("--config", action="append", default=[],
                   help="a YAML file of Dask configuration (cluster settings), may be repeated")
    p.add_argument("--workers", type=int, default=2, help="worker processes (local) or workers to ask for")
    p.add_argument("--threads", type=int, default=0,
                   help="threads of each job's programs (default: the cores per worker)")
    p.add_argument("--retries", type=int, default=1,
                   help="times a failed tile job is tried again (default 1: at most 2 tries)")
    p.add_argument("--wait", type=float, default=600.0,
                   help="seconds to wait for the first worker (default 600)")
    p.add_argument("--bin", default=os.environ.get("KELVANE_BIN", ""),
                   help="folder of the Kelvane programs (default $KELVANE_BIN, else the PATH)")
    p.add_argument("--level-of-details", type=int, default=0, choices=(0, 1, 2),
                   help="Kelvane_refine's level of details (default 0)")
    p.add_argument("--tolerance", type=float, help="Kelvane_merge's weld tolerance in world units")
    p.add_argument("--output", help="the merged mesh (default OUT/merged.ply)")
    p.add_argument("--assign", help="run tile k on worker number LIST[k] (comma-separated), to check that "
                                    "the result does not depend on where a tile ran")
    return p.parse_args(argv)


def program(bin_dir, name):
    if bin_dir:
        return os.path.join(os.path.abspath(bin_dir), name)
    return shutil.which(name) or name


def run_program(cmd, cwd, log, env):
    """Runs one program with its output appended to log; returns (exit status, seconds, peak memory in KB)."""
    start = time.monotonic()
    with open(log, "ab") as out:
        out.write(("$ " + " ".join(cmd) + "\n").encode())
        out.flush()
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, time.monotonic() - start, usage.ru_maxrss


def last_error(log):
    try:
        with open(log, errors="replace") as f:
            lines = [line.strip() for line in f.read().replace("\r", "\n").split("\n") if line.strip()]
    except OSError:
        return ""
    errors = [line for line in lines if line.startswith("Error: ")]
    return errors[-1] if errors else (lines[-1] if lines else "")


def run_tile(job):
    """One tile's job, on a worker: Kelvane_init then Kelvane_refine. Raises when a program fails."""
    from distributed import get_worker

    worker = get_worker()
    # Unless told, a job uses the cores the worker may run on (a batch job's allocation on a cluster).
    threads = job["threads"] or len(os.sched_getaffinity(0))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    tile_dir = os.path.dirname(job["mesh"])
    log = os.path.join(tile_dir, "log.txt")
    for path in (job["init_mesh"], job["mesh"]):
        if os.path.exists(path):
            os.remove(path)
    steps = [
        [program(job["bin"], "Kelvane_init"), job["scene"], job["init_mesh"]],
        [program(job["bin"], "Kelvane_refine"), job["scene"], job["init_mesh"], job["mesh"], "0",
         str(job["level_of_details"])],
    ]
    seconds, peak_kb, outcome = 0.0, 0, "ok"
    try:
        for cmd in steps:
            status, took, kb = run_program(cmd, job["working_folder"], log, env)
            seconds += took
            peak_kb = max(peak_kb, kb)
            if status != 0:
                outcome = "%s exited with status %d: %s" % (os.path.basename(cmd[0]), status, last_error(log))
                raise RuntimeError(outcome)
            if not os.path.exists(cmd[-1] if cmd is steps[0] else job["mesh"]):
                outcome = "%s wrote no mesh" % os.path.basename(cmd[0])
                raise RuntimeError(outcome)
    except OSError as e:
        outcome = "cannot run %s: %s" % (steps[0][0], e)
        raise RuntimeError(outcome)
    finally:
        with open(os.path.join(tile_dir, "attempts.txt"), "a") as f:
            f.write("worker %s pid %d threads %d seconds %.2f peak_kb %d outcome %s\n"
                    % (worker.name, os.getpid(), threads, seconds, peak_kb, outcome))
    return {"worker": worker.name, "address": worker.address, "seconds": seconds, "peak_kb": peak_kb}


def run_merge(cmd, cwd):
    """The merge, on a worker: Kelvane_merge's exit status and output."""
    proc = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return proc.returncode, proc.stdout.decode(errors="replace")


def start_cluster(args):
    """The cluster and a client connected to it."""
    import dask
    from distributed import Client, LocalCluster

    for path in args.config:
        import yaml

        with open(path) as f:
            dask.config.update(dask.config.config, yaml.safe_load(f) or {}, priority="new")
    if args.scheduler_file:
        return None, Client(scheduler_file=args.scheduler_file)
    if args.cluster == "local":
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", protocol="tcp://", dashboard_address=None)
        return cluster, Client(cluster)
    if args.cluster in JOBQUEUE_SYSTEMS:
        import dask_jobqueue

        names = {"slurm": "SLURMCluster", "pbs": "PBSCluster", "sge": "SGECluster", "lsf": "LSFCluster",
                 "htcondor": "HTCondorCluster", "oar": "OARCluster", "moab": "MoabCluster"}
        cluster = getattr(dask_jobqueue, names[args.cluster])()
        cluster.scale(args.workers)
        return cluster, Client(cluster)
    return None, Client(args.cluster)


def main(argv):
    args = parse_args(argv)
    if (args.tiles is not None and args.tiles < 1) or (args.max_images is not None and args.max_images < 2) \
            or args.workers < 1 or args.retries < 0 or args.threads < 0:
        print("Error: --tiles, --max-images, --workers, --retries and --threads need sensible numbers")
        return 2
    out = os.path.abspath(args.out)
    merged = os.path.abspath(args.output or os.path.join(out, "merged.ply"))

    split = [program(args.bin, "Kelvane_split"), args.scene, out]
    split += ["--tiles", str(args.tiles)] if args.tiles else ["--max-images", str(args.max_images)]
    split += ["--overlap", repr(args.overlap)]
    if subprocess.run(split).returncode != 0:
        print("Error: Kelvane_split failed")
        return 1
    sys.stdout.flush()
    import json

    with open(os.path.join(out, "manifest.json")) as f:
        manifest = json.load(f)
    tiles = manifest["tiles"]
    jobs = []
    for t in tiles:
        job = {"name": t["name"], "working_folder": manifest["working_folder"], "bin": args.bin,
               "threads": args.threads, "level_of_details": args.level_of_details}
        for key in ("scene", "init_mesh", "mesh"):
            job[key] = os.path.join(out, t[key])
        # What an earlier run left must not pass for this run's result.
        for path in (job["init_mesh"], job["mesh"], os.path.join(out, t["name"], "attempts.txt"),
                     os.path.join(out, t["name"], "log.txt")):
            if os.path.exists(path):
                os.remove(path)
        jobs.append(job)

    from distributed import wait

    cluster, client = start_cluster(args)
    try:
        if args.threads == 0 and args.cluster == "local" and not args.scheduler_file:
            for job in jobs:
                job["threads"] = max(1, len(os.sched_getaffinity(0)) // args.workers)
        local = args.cluster == "local" and not args.scheduler_file
        client.wait_for_workers(args.workers if local else 1, timeout=args.wait)
        info = client.scheduler_info()
        workers = sorted(info["workers"].items(), key=lambda item: str(item[1]["name"]))
        pids = client.run(os.getpid)
        print("scheduler %s, %d workers:" % (info["address"], len(workers)))
        for address, w in workers:
            print("  worker %s at %s (process %s)" % (w["name"], address, pids.get(address, "?")))
        sys.stdout.flush()

        assign = None
        if args.assign:
            try:
                assign = [int(x) for x in args.assign.split(",")]
            except ValueError:
                assign = []
            if len(assign) != len(jobs) or any(not 0 <= k < len(workers) for k in assign):
                print("Error: --assign needs one worker number (0 to %d) per tile (%d)" % (len(workers) - 1,
                                                                                        len(jobs)))
                return 2
        futures = []
        for k, job in enumerate(jobs):
            pin = {"workers": [workers[assign[k]][0]], "allow_other_workers": False} if assign else {}
            futures.append(client.submit(run_tile, job, key="tile-" + job["name"], retries=args.retries,
                                         pure=False, **pin))
        start = time.monotonic()
        wait(futures)
        wall = time.monotonic() - start

        failed = []
        for t, job, fut in zip(tiles, jobs, futures):
            attempts_path = os.path.join(out, t["name"], "attempts.txt")
            try:
                with open(attempts_path) as f:
                    attempts = [line.split() for line in f if line.strip()]
            except OSError:
                attempts = []
            if fut.status == "finished":
                r = fut.result()
                print("%s done on worker %s after %d attempt(s): %.1f s, peak memory %.1f MB"
                      % (t["name"], r["worker"], len(attempts), r["seconds"], r["peak_kb"] / 1024.0))
            else:
                reason = str(fut.exception()) if fut.status == "error" else fut.status
                failed.append(t["name"])
                print("Warning: %s failed after %d attempt(s): %s" % (t["name"], len(attempts), reason))
        print("tiles done in %.1f s wall time" % wall)
        sys.stdout.flush()

        merge = [program(args.bin, "Kelvane_merge"), os.path.join(out, "manifest.json"), merged]
        if args.tolerance:
            merge += ["--tolerance", repr(args.tolerance)]
        status, text = client.submit(run_merge, merge, out, key="merge", pure=False).result()
        print(text, end="")
        if status != 0:
            if failed:
                print("Error: %d of %d tiles failed (%s); the others are merged into %s"
                      % (len(failed), len(tiles), ", ".join(failed), merged))
            return 1
        return 0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

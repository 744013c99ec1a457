#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""quillon-level through its page against its command line, on the same files, as a user runs
them: the files uploaded one after another as the page uploads them, levelled on as many jobs
as the command line uses, until every row is done.

For each of ROUNDS rounds (default 3), in turn so that both meet the same load on the machine:
  - the command line's wall time on the folder (its plug-ins' loading included);
  - the server's: from the first upload's first byte to the last file done (its plug-ins were
    loaded before it printed its address, which is timed apart), and the uploads' own time;
  - the CPU seconds each spent, which other work on a shared machine moves far less.
The speed rule: the page's time within 10% of the command line's, plus the uploads.
Then, once: the page's first paint request (GET /), and a one-hour file's results (its row and
its curves: their size and the time to fetch them), unless LONG=0.

Usage: serve_bench.py [BUILD_DIR] (default: build). FILES (default 4) files of MINUTES (default
10) minutes of the reference speech at 44.1 kHz as 24-bit FLAC; JOBS (default: the cores).
Needs what scripts/setup.sh level-bench installs (ffmpeg, numpy, espeak-ng).
"""
import http.client
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import quote

ROOT = Path(__file__).resolve().parents[2]


def make_flac(speech, seconds, path):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-stream_loop", "-1", "-i", speech, "-t", str(seconds), "-ar",
                    "44100", "-af", "aresample=resampler=soxr", "-sample_fmt", "s32", "-c:a", "flac", path], check=True)


class Page:
    """The server, spoken to as the page speaks to it."""

    def __init__(self, level, jobs):
        started = time.monotonic()
        self.proc = subprocess.Popen([level, "--serve", "--no-browser", "--jobs", str(jobs)], stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        self.startup = time.monotonic() - started
        match = re.match(r"Open http://127\.0\.0\.1:(\d+)/#token=(\S+)", line)
        if not match:
            self.proc.kill()
            sys.exit(f"serve_bench: no address from the server: {line!r}")
        self.port, self.token = int(match.group(1)), match.group(2)
        self.headers = {"X-Quillon-Token": self.token, "Origin": f"http://127.0.0.1:{self.port}"}

    def call(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        connection.request(method, path, body=body, headers={**self.headers, **(headers or {})})
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return reply.status, data

    def upload(self, path):
        size = path.stat().st_size
        with open(path, "rb") as f:
            status, data = self.call("PUT", f"/api/uploads?name={quote(path.name)}&size={size}", f,
                                     {"Content-Type": "application/octet-stream", "Content-Length": str(size)})
        if status != 201:
            sys.exit(f"serve_bench: upload of {path.name}: {status} {data[:200]!r}")
        return json.loads(data)["id"]

    def rows(self):
        return json.loads(self.call("GET", "/api/state")[1])["files"]

    def wait_done(self, ids):
        while True:
            rows = {r["id"]: r for r in self.rows() if r["id"] in ids}
            failed = [r for r in rows.values() if r["state"] in ("failed", "cancelled")]
            if failed:
                sys.exit(f"serve_bench: {failed[0]['name']} failed: {failed[0]['error']}")
            if all(r["state"] == "done" for r in rows.values()):
                return rows
            time.sleep(0.05)

    def cpu(self):
        """The server's CPU seconds so far (user and system)."""
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.send_signal(2)
        self.proc.wait(60)


def through_page(level, jobs, files):
    page = Page(level, jobs)
    try:
        started, cpu = time.monotonic(), page.cpu()
        uploading = 0.0
        ids = []
        for f in files:
            t = time.monotonic()
            ids.append(page.upload(f))
            uploading += time.monotonic() - t
        page.wait_done(set(ids))
        return time.monotonic() - started, page.cpu() - cpu, uploading, page.startup
    finally:
        page.stop()


def through_command_line(level, jobs, folder, out):
    shutil.rmtree(out, ignore_errors=True)
    started, before = time.monotonic(), resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([level, "--no-progress", "--jobs", str(jobs), folder, "--out", out], check=True,
                   stdout=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.monotonic() - started, after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def one_hour_results(level, jobs, work, speech):
    hour = work / "hour" / "one-hour.flac"
    hour.parent.mkdir()
    make_flac(speech, 3600, hour)
    page = Page(level, jobs)
    try:
        t = time.monotonic()
        page.call("GET", "/")
        paint = time.monotonic() - t
        file_id = page.upload(hour)
        page.wait_done({file_id})
        t = time.monotonic()
        page.rows()
        status, packed = page.call("GET", f"/api/files/{file_id}/curves", headers={"Accept-Encoding": "gzip"})
        fetch = time.monotonic() - t
        plain = page.call("GET", f"/api/files/{file_id}/curves")[1]
        return paint, len(plain), len(packed), fetch
    finally:
        page.stop()


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    level = build / "tools/quillon-level/quillon-level"
    if not level.is_file():
        sys.exit(f"serve_bench: no {level}; build it first")
    rounds = int(os.environ.get("ROUNDS", "3"))
    count, minutes = int(os.environ.get("FILES", "4")), float(os.environ.get("MINUTES", "10"))
    jobs = int(os.environ.get("JOBS", str(os.cpu_count())))
    work = Path(tempfile.mkdtemp(prefix="quillon-serve-bench-", dir="/var/tmp"))
    try:
        subprocess.run(["/usr/bin/python3", ROOT / "tools/presets/make_material.py", work / "material"], check=True,
                       stdout=subprocess.DEVNULL)
        speech = work / "material/speech.wav"
        folder = work / "in"
        folder.mkdir()
        files = []
        for n in range(count):
            files.append(folder / f"part-{n + 1}.flac")
            make_flac(speech, minutes * 60, files[-1])
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip()
        print(f"quillon-level --serve against the command line, {os.cpu_count()} cores, {jobs} jobs, commit {commit}")
        print(f"{count} files of {minutes:g} minutes (44.1 kHz 24-bit FLAC), {rounds} rounds in turn")
        best = {}
        for r in range(rounds):
            load = open("/proc/loadavg").read().split()[0]
            cli, cli_cpu = through_command_line(level, jobs, folder, work / "out")
            page, page_cpu, uploads, startup = through_page(level, jobs, files)
            print(f"round {r + 1} (load {load}): command line {cli:.2f} s, CPU {cli_cpu:.2f} s; page {page:.2f} s, "
                  f"CPU {page_cpu:.2f} s, of which uploads {uploads:.2f} s (server start {startup:.2f} s)")
            for key, value in (("cli", cli), ("page", page), ("uploads", uploads), ("cli_cpu", cli_cpu),
                               ("page_cpu", page_cpu)):
                best[key] = min(best.get(key, value), value)
        audio = count * minutes * 60
        print(f"best: command line {best['cli']:.2f} s ({audio / best['cli']:.1f}x realtime); page {best['page']:.2f} s "
              f"({audio / best['page']:.1f}x), uploads {best['uploads']:.2f} s")
        print(f"(page - uploads) / command line: {(best['page'] - best['uploads']) / best['cli']:.3f} "
              f"(the rule: at most 1.10); CPU seconds, page / command line: "
              f"{best['page_cpu'] / best['cli_cpu']:.3f} (the command line's include its plug-ins' loading)")
        if os.environ.get("LONG", "1") != "0":
            paint, plain, packed, fetch = one_hour_results(level, jobs, work, speech)
            print(f"GET / {paint * 1000:.1f} ms; a one-hour file's curves: {plain} bytes of JSON, {packed} gzipped; "
                  f"its row and gzipped curves fetched in {fetch * 1000:.1f} ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

"""One run of a command for the benchmarks: prints "wall-seconds peak-KiB
cpu-seconds". Standard output is drained through a pipe, or written to the
file $OUT names. The peak comes from /usr/bin/time, which starts the command
from a process of its own: a child's peak counts the memory it shares with
its parent until it runs the command, and this process's is not small."""
import os
import subprocess
import sys
import tempfile
import time

target = os.environ.get("OUT")
out = open(target, "wb") if target else subprocess.PIPE
with tempfile.NamedTemporaryFile("r") as report:
    start = time.perf_counter()
    child = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", report.name] + sys.argv[1:],
                             stdout=out, stderr=subprocess.DEVNULL)
    if out is subprocess.PIPE:
        while child.stdout.read(1 << 20):
            pass
    child.wait()
    wall = time.perf_counter() - start
    peak, user, system = report.read().split("\n")[-2].split()
print("%.4f %s %.4f" % (wall, peak, float(user) + float(system)))

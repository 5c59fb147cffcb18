"""The limit: `cat` of a file on a pseudo-terminal read straight from the master, no WebSocket.
Usage: python3 raw_pty.py <file>   (prints JSON)"""
import json
import os
import pty
import sys
import time

path = sys.argv[1]
size = os.path.getsize(path)
start = time.perf_counter()
pid, fd = pty.fork()
if pid == 0:
    os.execvp("cat", ["cat", path])
received = 0
while True:
    try:
        chunk = os.read(fd, 1 << 16)
    except OSError:  # EIO once the child has closed its side
        break
    if not chunk:
        break
    received += len(chunk)
seconds = time.perf_counter() - start
os.waitpid(pid, 0)
print(json.dumps({"file_bytes": size, "received_bytes": received, "seconds": seconds, "mb_per_s": size / 1e6 / seconds}))

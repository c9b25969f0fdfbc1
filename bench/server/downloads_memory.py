#!/usr/bin/python3
"""Peak memory of netcheck-server with many downloads in progress at once.

Serves a folder of one package of SIZE bytes (--downloads) on a loopback
port over plain HTTP or TLS, opens N connections that each ask for the
package and then read it slowly (a small receive buffer, a few KiB now and
then), so that every download stays in progress at once (asyncio, so that the
TLS handshakes do not wait for one another), and prints the
server's resident memory at rest, with all N in progress, and its peak
(VmHWM). Every download is read to its end and checked for its length; with --stall
none is read past its head, so that each stays stalled mid-file while the
memory is measured (a file larger than the kernel's socket buffers keeps the
server's piece of each in flight).

usage: downloads_memory.py --server BINARY [--connections 1000] [--size 4194304] [--tls]
"""

import argparse
import hashlib
import json
import os
import resource
import asyncio
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time


def memory(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields["VmRSS"], fields["VmHWM"]


async def download_all(port, name, context, connections, stall):
    """Every download at once, each read a few KiB at a time so that all stay
    in progress together; the body bytes each got, the server's memory once
    all are under way, and the time they took."""
    under_way = 0
    all_under_way = asyncio.Event()
    # Connections are opened 50 at a time: the listen queue holds no more.
    opening = asyncio.Semaphore(50)
    measured = asyncio.Event()

    async def one():
        nonlocal under_way
        async with opening:
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
            sock.setblocking(False)
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
            reader, writer = await asyncio.open_connection(
                sock=sock, ssl=context, server_hostname="localhost" if context else None)
            writer.write(f"GET /download/{name} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                         .encode())
            head = await reader.readuntil(b"\r\n\r\n")
        got = 0
        under_way += 1
        if under_way == connections:
            all_under_way.set()
        # Nothing more is read until every download has begun.
        await all_under_way.wait()
        if stall:
            await measured.wait()
            writer.close()
            return 0
        while True:
            chunk = await reader.read(16384)
            if not chunk:
                break
            got += len(chunk)
            await asyncio.sleep(0.005)
        writer.close()
        return got if head.startswith(b"HTTP/1.1 200") else -1

    started = time.monotonic()
    tasks = [asyncio.create_task(one()) for _ in range(connections)]
    await asyncio.wait_for(all_under_way.wait(), 300)
    await asyncio.sleep(3)
    in_progress = memory(SERVER_PID[0])
    measured.set()
    received = await asyncio.gather(*tasks)
    return received, in_progress, time.monotonic() - started


SERVER_PID = [0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--size", type=int, default=4 * 1024 * 1024)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--stall", action="store_true",
                        help="read no body at all: measure with every download stalled "
                             "mid-file, then close them")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="netcheck-downloads-bench-")
    server = None
    try:
        folder = os.path.join(work, "release")
        os.makedirs(folder)
        data = os.urandom(args.size)
        name = "netcheck-windows-1.0.0.zip"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        entry = {"file": name, "title": "Windows 版", "system": "windows",
                 "architecture": "x86_64", "version": "1.0.0", "size": len(data),
                 "sha256": hashlib.sha256(data).hexdigest(),
                 "server_url": "https://report.example.edu.cn/",
                 "probe_domain": "probe.example.edu.cn", "commit": "bench"}
        with open(os.path.join(folder, "manifest.json"), "w") as f:
            json.dump({"server_url": entry["server_url"], "probe_domain": entry["probe_domain"],
                       "version": "1.0.0", "commit": "bench", "files": [entry]}, f)
        command = [args.server, "serve", "--listen", "127.0.0.1:0", "--threads",
                   str(args.threads), "--database", "sqlite:" + os.path.join(work, "r.db"),
                   "--downloads", folder, "--max-connections-per-address",
                   str(args.connections + 10)]
        context = None
        if args.tls:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
                            "-keyout", os.path.join(work, "key.pem"), "-out",
                            os.path.join(work, "cert.pem"), "-days", "2"],
                           check=True, capture_output=True)
            command += ["--tls-cert", os.path.join(work, "cert.pem"), "--tls-key",
                        os.path.join(work, "key.pem")]
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        else:
            command.append("--plain-http")
        log = open(os.path.join(work, "server.log"), "w+")
        server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=log)
        port = None
        end = time.monotonic() + 30
        while port is None and time.monotonic() < end:
            log.seek(0)
            for line in log:
                if '"event":"listening"' in line:
                    port = int(json.loads(line)["address"].rsplit(":", 1)[1])
            time.sleep(0.05)
        if port is None:
            sys.exit("the server did not listen")
        at_rest = memory(server.pid)
        SERVER_PID[0] = server.pid

        received, in_progress, took = asyncio.run(
            download_all(port, name, context, args.connections, args.stall))
        short = [n for n in received if n < args.size and not args.stall]
        peak = memory(server.pid)
        print(f"{args.connections} downloads of {args.size} bytes at once over "
              f"{'TLS' if args.tls else 'plain HTTP'}, {args.threads} I/O threads: "
              f"at rest {at_rest[0]}, in progress {in_progress[0] if in_progress else '-'}, "
              f"peak (VmHWM) {peak[1]}; all read in {took:.1f} s; short: {len(short)}")
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=60)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

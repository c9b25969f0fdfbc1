#!/usr/bin/env python3
"""Opens N TLS connections to HOST:PORT and on each sends the headers of a
POST /api/client_submit of BYTES and all of its body but the last byte, then
holds them while the caller measures the server; then sends the last bytes
and counts the statuses. A connection the server refuses (503 of the body
budget) is still read by it, so every body is sent whole.

Usage: large_bodies.py HOST PORT N BYTES READY_FILE GO_FILE"""
import os
import socket
import ssl
import sys
import time


def main():
    host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    ready, go = sys.argv[5], sys.argv[6]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    head = ("POST /api/client_submit HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (host, size)).encode()
    body = b'{"School":"' + b"x" * (size - 13) + b'"}'
    connections = []
    for _ in range(count):
        raw = socket.create_connection((host, port), timeout=60)
        tls = context.wrap_socket(raw, server_hostname="localhost")
        try:
            tls.sendall(head + body[:-1])
        except OSError:
            pass
        connections.append(tls)
    with open(ready, "w") as f:
        f.write("ready\n")
    for _ in range(600):
        if os.path.exists(go):
            break
        time.sleep(0.1)
    statuses = {}
    for tls in connections:
        try:
            tls.sendall(body[-1:])
        except OSError:
            pass
    for tls in connections:
        try:
            reply = tls.recv(64)
            status = reply.split(b" ")[1].decode() if reply.startswith(b"HTTP/1.1") else "closed"
        except OSError:
            status = "reset"
        statuses[status] = statuses.get(status, 0) + 1
        tls.close()
    print("statuses: " + ", ".join("%s x%d" % item for item in sorted(statuses.items())),
          flush=True)


if __name__ == "__main__":
    main()

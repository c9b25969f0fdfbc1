#!/usr/bin/env python3
"""Opens N keep-alive TLS connections to HOST:PORT, sends one GET /api/ip on
each and reads its reply, then holds them all idle for HOLD seconds while the
caller measures the server. Prints how many connections got a 200.

Usage: idle_connections.py HOST PORT N HOLD_SECONDS READY_FILE"""
import socket
import ssl
import sys
import time


def main():
    host, port, count, hold, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), \
        float(sys.argv[4]), sys.argv[5]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = ("GET /api/ip HTTP/1.1\r\nHost: %s\r\nConnection: keep-alive\r\n\r\n" % host).encode()
    connections = []
    ok = 0
    for _ in range(count):
        raw = socket.create_connection((host, port), timeout=10)
        tls = context.wrap_socket(raw, server_hostname="localhost")
        tls.sendall(request)
        reply = b""
        while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
            chunk = tls.recv(4096)
            if not chunk:
                break
            reply += chunk
        if reply.startswith(b"HTTP/1.1 200"):
            ok += 1
        connections.append(tls)
    print("%d of %d connections answered 200, now idle" % (ok, count), flush=True)
    with open(ready, "w") as f:
        f.write("ready\n")
    time.sleep(hold)
    for c in connections:
        c.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""COUNT submissions, each from a client address of its own (X-Forwarded-For
through a trusted proxy at 127.0.0.1), pipelined BATCH at a time on one
connection; the body is not a record, so each takes a rate-limit token and is
refused with 400. Usage: many_clients.py HOST PORT FIRST COUNT [BATCH]"""
import socket
import sys

host, port, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
batch = int(sys.argv[5]) if len(sys.argv) > 5 else 200


def address(i):
    v = i // 2
    if i % 2 == 0:
        return "10.%d.%d.%d" % ((v >> 16) & 255, (v >> 8) & 255, v & 255)
    return "2001:db8:%x:%x::1" % ((v >> 16) & 0xffff, v & 0xffff)


s = socket.create_connection((host, port))
done = 0
refused = 0
while done < count:
    n = min(batch, count - done)
    s.sendall(b"".join(
        b"POST /api/client_submit HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
        b"Content-Length: 1\r\nX-Forwarded-For: " + address(first + done + i).encode() +
        b"\r\n\r\nx" for i in range(n)))
    seen = 0
    buffer = b""
    while seen < n:
        chunk = s.recv(1 << 20)
        if not chunk:
            sys.exit("connection closed after %d replies" % (done + seen))
        buffer += chunk
        seen = buffer.count(b"HTTP/1.1 ")
    refused += buffer.count(b"HTTP/1.1 400 ")
    done += n
print(refused)

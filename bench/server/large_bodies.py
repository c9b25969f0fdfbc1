#!/usr/bin/env python3
"""Opens N connections (TLS or plain) to HOST:PORT and on each sends the
headers of a POST /api/client_submit of BYTES and all of its body but the
last byte. A connection the server refuses at its headers (the 503 of the
body budget) has its answer waiting by then; the others hold their body in
the server. Then writes READY_FILE ("held=H refused=R failed=F seconds=S")
and waits for GO_FILE while the caller measures the server; then sends the
last byte on every held connection and counts the statuses.

Usage: large_bodies.py HOST PORT N BYTES tls|plain READY_FILE GO_FILE"""
import os
import socket
import ssl
import sys
import time


def status_of(reply):
    if reply.startswith(b"HTTP/1.1 "):
        return reply.split(b" ")[1].decode()
    return "closed" if not reply else "other"


def waiting_reply(connection):
    """What the server has already answered, without waiting: b"" if nothing."""
    connection.setblocking(False)
    try:
        return connection.recv(64) or b"closed"
    except (ssl.SSLWantReadError, BlockingIOError):
        return b""
    except OSError:
        return b"reset"
    finally:
        connection.setblocking(True)


def main():
    host, port, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    use_tls, ready, go = sys.argv[5] == "tls", sys.argv[6], sys.argv[7]
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    head = ("POST /api/client_submit HTTP/1.1\r\nHost: %s\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % (host, size)).encode()
    body = b'{"School":"' + b"x" * (size - 13) + b'"}'
    held, refused_connections, statuses = [], [], {}
    failed = 0
    start = time.monotonic()
    for _ in range(count):
        try:
            connection = socket.create_connection((host, port), timeout=60)
            if use_tls:
                connection = context.wrap_socket(connection, server_hostname="localhost")
            connection.sendall(head + body[:-1])
        except OSError:
            failed += 1
            continue
        early = waiting_reply(connection)
        if early:
            status = "%s at once" % status_of(early)
            statuses[status] = statuses.get(status, 0) + 1
            refused_connections.append(connection)  # as a client that does not go away
        else:
            held.append(connection)
    seconds = time.monotonic() - start
    refused = sum(statuses.values())
    with open(ready, "w") as f:
        f.write("held=%d refused=%d failed=%d seconds=%.1f\n" % (len(held), refused, failed, seconds))
    for _ in range(600):
        if os.path.exists(go):
            break
        time.sleep(0.1)
    for connection in held:
        try:
            connection.sendall(body[-1:])
        except OSError:
            pass
    for connection in held:
        try:
            status = "%s after the body" % status_of(connection.recv(64))
        except OSError:
            status = "reset after the body"
        statuses[status] = statuses.get(status, 0) + 1
        connection.close()
    for connection in refused_connections:
        connection.close()
    print("%d connections in %.1f s, %d not made; statuses: %s" % (
        count, seconds, failed, ", ".join("%s x%d" % item for item in sorted(statuses.items()))),
        flush=True)


if __name__ == "__main__":
    main()

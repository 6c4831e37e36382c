#!/usr/bin/env python3
"""Memory a server keeps per slow reader: opens N connections that each ask for a large file and
then read nothing (small receive buffer), and reports the growth of the server's resident set
divided by N.  usage: slow_readers.py PID PORT PATH [N] [--tls]"""
import socket, ssl, sys, time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    tls = "--tls" in sys.argv
    pid, port, path = int(args[0]), int(args[1]), args[2]
    n = int(args[3]) if len(args) > 3 else 1000
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    time.sleep(0.5)
    before = rss_kib(pid)
    held = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        if tls:
            s = ctx.wrap_socket(s, server_hostname="localhost")
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        held.append(s)
    time.sleep(3)  # let every sender fill what the socket takes and stall
    after = rss_kib(pid)
    print(f"{'https' if tls else 'http'} {n} slow readers: rss {before} -> {after} KiB, "
          f"{(after - before) / n:.1f} KiB per connection")
    for s in held:
        s.close()


main()

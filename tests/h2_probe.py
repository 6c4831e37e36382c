#!/usr/bin/python3
"""HTTP/2 probes against a plain server with prior knowledge (run by tests/test_h2.cpp).

Usage: h2_probe.py PORT CASE.  Frames are written by hand (headers through hpack), so that a
probe can send what a correct client library never would.  Prints one line saying what the
server did; every read is bounded in time."""
import socket
import ssl
import struct
import sys
import time

import hpack

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
PRIORITY = 2
ERRORS = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 3: "FLOW_CONTROL_ERROR", 7: "REFUSED_STREAM",
          8: "CANCEL", 11: "ENHANCE_YOUR_CALM"}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


class Conn:
    def __init__(self, port, tls=False):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        if tls:
            # The test's own certificate: what matters here is the connection's frames.
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            context.set_alpn_protocols(["h2"])
            self.sock = context.wrap_socket(self.sock)
            assert self.sock.selected_alpn_protocol() == "h2"
        self.buf = b""
        self.goaway = None
        self.acks = True  # SETTINGS are acknowledged as they come
        self.enc = hpack.Encoder()
        self.dec = hpack.Decoder()

    def send(self, data):
        self.sock.sendall(data)

    def start(self):
        self.send(PREFACE + frame(SETTINGS, 0, 0))

    def headers(self, stream, fields, end_stream=True):
        """HEADERS, and CONTINUATION frames for a block beyond the default frame size."""
        block = self.enc.encode(fields)
        parts = [block[i:i + 16384] for i in range(0, len(block), 16384)] or [b""]
        first = END_STREAM if end_stream else 0
        for i, part in enumerate(parts):
            last = END_HEADERS if i == len(parts) - 1 else 0
            self.send(frame(HEADERS if i == 0 else CONTINUATION, (first if i == 0 else 0) | last, stream, part))

    def next_frame(self, deadline):
        """The next frame (kind, flags, stream, payload), or None once closed or timed out."""
        while len(self.buf) < 9 or len(self.buf) < 9 + int.from_bytes(self.buf[:3], "big"):
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except (socket.timeout, ConnectionResetError, ssl.SSLError):
                return None
            if not chunk:
                return None
            self.buf += chunk
        n = int.from_bytes(self.buf[:3], "big")
        kind, flags = self.buf[3], self.buf[4]
        stream = struct.unpack(">I", self.buf[5:9])[0] & 0x7FFFFFFF
        payload = self.buf[9:9 + n]
        self.buf = self.buf[9 + n:]
        if kind == SETTINGS and not flags & ACK and self.acks:
            try:
                self.send(frame(SETTINGS, ACK, 0))
            except (BrokenPipeError, ConnectionResetError):
                pass
        return kind, flags, stream, payload

    def drop_frames(self):
        """Drops the whole frames received so far, keeping a GOAWAY among them."""
        while len(self.buf) >= 9 and len(self.buf) >= 9 + int.from_bytes(self.buf[:3], "big"):
            n = int.from_bytes(self.buf[:3], "big")
            if self.buf[3] == GOAWAY:
                self.goaway = (GOAWAY, self.buf[4], 0, self.buf[9:9 + n])
            self.buf = self.buf[9 + n:]

    def wait_for(self, want, seconds=5):
        """Frames until want(frame) holds; the frame, or None."""
        deadline = time.monotonic() + seconds
        while True:
            f = self.next_frame(deadline)
            if f is None or want(f):
                return f

    def closed(self, seconds=5):
        deadline = time.monotonic() + seconds
        while self.next_frame(deadline) is not None:
            pass
        try:
            self.sock.settimeout(0.2)
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except (ConnectionResetError, ssl.SSLError):
            return True


def request(path, method="GET", extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", path)] + list(extra)


def goaway_text(f):
    if f is None:
        return "no GOAWAY"
    code = struct.unpack(">I", f[3][4:8])[0]
    return "GOAWAY " + ERRORS.get(code, str(code))


def rst_text(f):
    if f is None:
        return "no RST_STREAM"
    code = struct.unpack(">I", f[3][:4])[0]
    return "RST_STREAM %d %s" % (f[2], ERRORS.get(code, str(code)))


def bad_preface(c):
    c.send(b"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n" + frame(SETTINGS, 0, 0))
    print("closed" if c.closed() else "open")


def even_stream(c):
    c.start()
    c.headers(2, request("/status"))
    print(goaway_text(c.wait_for(lambda f: f[0] == GOAWAY)))


def upper_case_name(c):
    c.start()
    c.headers(1, request("/status", extra=[("X-Upper", "1")]))
    f = c.wait_for(lambda f: f[0] in (RST_STREAM, GOAWAY, HEADERS) and f[2] in (0, 1))
    print(rst_text(f) if f and f[0] == RST_STREAM else "got %s" % (f and f[0]))
    # The connection serves the next stream.
    c.headers(3, request("/status"))
    f = c.wait_for(lambda f: f[0] == HEADERS and f[2] == 3)
    print("stream 3 answered" if f else "stream 3 not answered")


def beyond_window(c):
    c.start()
    # The server's stream window is 256 KiB: a body of 300 KiB that nobody reads overruns it.
    c.headers(1, request("/hang", "POST"), end_stream=False)
    chunk = b"x" * 16384
    try:
        for _ in range(19):
            c.send(frame(DATA, 0, 1, chunk))
    except (BrokenPipeError, ConnectionResetError):
        pass
    f = c.wait_for(lambda f: f[0] in (RST_STREAM, GOAWAY))
    if f and f[0] == GOAWAY:
        print(goaway_text(f))
    else:
        print(rst_text(f))


def window_overflow(c):
    # The connection's send window starts at 65535: an increment of 2^31 - 1 takes it past the
    # largest window there is; the same on a stream that is being answered resets only it.
    c.start()
    c.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)))
    print(goaway_text(c.wait_for(lambda f: f[0] == GOAWAY)))


def stream_window_overflow(c):
    c.start()
    c.headers(1, request("/hang"))
    c.send(frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 0x7FFFFFFF)))
    print(rst_text(c.wait_for(lambda f: f[0] in (RST_STREAM, GOAWAY))))


def stop_one(c):
    """Two streams: the host stops the first (stream 1, /hang), the second (/stream) completes."""
    c.start()
    c.headers(1, request("/hang"))
    c.headers(3, request("/stream?n=20"))
    body = b""
    seen = []
    deadline = time.monotonic() + 10
    while True:
        f = c.next_frame(deadline)
        if f is None:
            break
        kind, flags, stream, payload = f
        if kind == RST_STREAM:
            seen.append(rst_text(f))
        if kind == DATA and stream == 3:
            body += payload
            if flags & END_STREAM:
                seen.append("stream 3 ended with %d bytes" % len(body))
        if len(seen) == 2:
            break
    print("; ".join(sorted(seen)))


def idle(c, path="/status"):
    """One answered stream, then nothing: the server ends the idle connection."""
    c.start()
    c.headers(1, request(path))
    answered = c.wait_for(lambda f: f[0] == HEADERS and f[2] == 1)
    f = c.wait_for(lambda f: f[0] == GOAWAY, seconds=10)
    print("answered" if answered else "not answered", goaway_text(f), "closed" if c.closed() else "open")


def hold_request(c):
    """A request the host never answers; the server is stopped meanwhile."""
    c.start()
    c.headers(1, request("/hang"))
    f = c.wait_for(lambda f: f[0] == GOAWAY, seconds=10)
    print(goaway_text(f), "closed" if c.closed() else "open")


def hold_body(c):
    """A body begun and never finished; the server is stopped meanwhile."""
    c.start()
    c.headers(1, request("/echo", "POST"), end_stream=False)
    c.send(frame(DATA, 0, 1, b"y" * 1000))
    f = c.wait_for(lambda f: f[0] == GOAWAY, seconds=10)
    print(goaway_text(f), "closed" if c.closed() else "open")


def closed_window(c):
    """A peer that never opens its window: the response cannot go out."""
    c.send(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0)))
    c.headers(1, request("/file"))
    f = c.wait_for(lambda f: f[0] == RST_STREAM, seconds=10)
    print(rst_text(f))


def stalled_body(c):
    """A body begun and never finished, with a body time-out on."""
    c.start()
    c.headers(1, request("/echo", "POST"), end_stream=False)
    c.send(frame(DATA, 0, 1, b"y" * 1000))
    f = c.wait_for(lambda f: f[0] == RST_STREAM, seconds=10)
    print(rst_text(f))


def client_reset(c):
    """The client cancels a response under way, then asks on the same connection again."""
    c.start()
    c.headers(1, request("/stream?n=1000000"))
    got = c.wait_for(lambda f: f[0] == DATA and f[2] == 1)
    c.send(frame(RST_STREAM, 0, 1, struct.pack(">I", 8)))
    c.headers(3, request("/status"))
    f = c.wait_for(lambda f: f[0] == HEADERS and f[2] == 3)
    print("data came" if got else "no data", "stream 3 answered" if f else "stream 3 not answered")


def vanish(c):
    """The client goes in the middle of a response."""
    c.start()
    c.headers(1, request("/stream?n=1000000"))
    got = c.wait_for(lambda f: f[0] == DATA and f[2] == 1)
    c.sock.close()
    print("data came" if got else "no data")


def expect_continue(c):
    """A body held back for 100 Continue: the interim head, then the answer to the body."""
    c.start()
    c.headers(1, request("/echo", "POST", [("content-length", "5"), ("expect", "100-continue")]), end_stream=False)
    heads = []
    f = c.wait_for(lambda f: f[0] == HEADERS and f[2] == 1)
    if f:
        heads.append(dict(c.dec.decode(f[3])).get(":status"))
    c.send(frame(DATA, END_STREAM, 1, b"hello"))
    f = c.wait_for(lambda f: f[0] == HEADERS and f[2] == 1)
    if f:
        heads.append(dict(c.dec.decode(f[3])).get(":status"))
    f = c.wait_for(lambda f: f[0] == DATA and f[2] == 1)
    print(" ".join(str(h) for h in heads), f[3].decode() if f else "no body")


def big_head(c):
    """A header list beyond the server's cap (in several CONTINUATION frames)."""
    c.start()
    c.headers(1, request("/status", extra=[("x-h%d" % i, "%04d" % i * 250) for i in range(100)]))
    f = c.wait_for(lambda f: f[0] in (RST_STREAM, GOAWAY, HEADERS) and f[2] in (0, 1))
    print(rst_text(f) if f and f[0] == RST_STREAM else "got %s" % (f and f[0]))
    c.headers(3, request("/status"))
    f = c.wait_for(lambda f: f[0] == HEADERS and f[2] == 3)
    print("stream 3 answered" if f else "stream 3 not answered")


def window_updates(c, path):
    """200 KiB of body inside the stream's window: WINDOW_UPDATE for the stream comes only as the
    host takes the bytes."""
    c.start()
    c.wait_for(lambda f: f[0] == SETTINGS and not f[1] & ACK)  # acknowledged on the way
    c.headers(1, request(path, "POST"), end_stream=False)
    for _ in range(25):
        c.send(frame(DATA, 0, 1, b"z" * 8192))
    updates = 0
    deadline = time.monotonic() + 1.5
    while True:
        f = c.next_frame(deadline)
        if f is None:
            break
        if f[0] == WINDOW_UPDATE and f[2] == 1:
            updates += 1
    print("stream window given back" if updates else "stream window kept")


def split_cookies(c):
    """Cookies in two fields reach the request as one cookie line."""
    c.start()
    c.headers(1, request("/fields", extra=[("cookie", "a=1"), ("cookie", "b=2")]))
    body = b""
    while True:
        f = c.wait_for(lambda f: f[0] == DATA and f[2] == 1)
        if f is None:
            break
        body += f[3]
        if f[1] & END_STREAM:
            break
    text = body.decode()
    print(text.split("\n")[0].split(" cookie=")[-1], "|", "cookie:a=1; b=2\r\n" in text)


def flood(c, frames, read=True):
    """Sends the frames as fast as the server takes them (reading what comes back, or not), then
    reads on until the connection ends; meanwhile another connection asks for /status."""
    c.start()
    blob = b"".join(frames)
    c.sock.settimeout(3)
    sent = 0
    try:
        while sent < len(blob):
            sent += c.sock.send(blob[sent:sent + 65536])
            if read:
                c.sock.setblocking(False)
                try:
                    while True:
                        chunk = c.sock.recv(1 << 20)
                        if not chunk:
                            break
                        c.buf += chunk
                        c.drop_frames()
                except (BlockingIOError, ConnectionResetError):
                    pass
                c.sock.setblocking(True)
                c.sock.settimeout(3)
    except (socket.timeout, BrokenPipeError, ConnectionResetError):
        pass
    other = Conn(c.port)
    other.start()
    other.headers(1, request("/status"))
    answered = other.wait_for(lambda f: f[0] == HEADERS and f[2] == 1)
    f = c.goaway or c.wait_for(lambda f: f[0] == GOAWAY, seconds=10)
    print(goaway_text(f), "closed" if c.closed() else "open",
          "| other answered" if answered else "| other not answered")


def rapid_reset(c, path="/hang", count=5000):
    """Streams opened and cancelled at once."""
    frames = []
    for i in range(count):
        stream = 2 * i + 1
        block = c.enc.encode(request(path))
        frames.append(frame(HEADERS, END_STREAM | END_HEADERS, stream, block))
        frames.append(frame(RST_STREAM, 0, stream, struct.pack(">I", 8)))
    flood(c, frames)


def continuation_flood(c):
    """HEADERS without END_HEADERS and CONTINUATION frames that never end the block."""
    c.start()
    c.send(frame(HEADERS, END_STREAM, 1, c.enc.encode(request("/status"))))
    c.acks = False  # an ACK now would break into the header block
    piece = c.enc.encode([("x-flood", "a" * 2000)])
    sent = 0
    c.sock.settimeout(3)
    try:
        for _ in range(100000):
            c.send(frame(CONTINUATION, 0, 1, piece))
            sent += 1
    except (socket.timeout, BrokenPipeError, ConnectionResetError):
        pass
    f = c.wait_for(lambda f: f[0] == GOAWAY, seconds=10)
    print(goaway_text(f), "closed" if c.closed() else "open", "| cut" if sent < 100000 else "| all taken")


def no_stream(c):
    """The preface and SETTINGS, then no request."""
    c.start()
    f = c.wait_for(lambda f: f[0] == GOAWAY, seconds=10)
    print(goaway_text(f), "closed" if c.closed() else "open")


def stalled_headers(c):
    """HEADERS without END_HEADERS, then nothing."""
    c.start()
    c.send(frame(HEADERS, END_STREAM, 1, c.enc.encode(request("/status"))))
    c.acks = False  # an ACK now would break into the header block
    f = c.wait_for(lambda f: f[0] == GOAWAY, seconds=10)
    print(goaway_text(f), "closed" if c.closed() else "open")


def never_reads(c, then_flood=False):
    """Opens every window wide, asks for ten files and reads nothing: the server's writes stall.
    Then, if asked, PINGs past the ACK queue's cap: the server's GOAWAY cannot go out either."""
    c.send(PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0x7FFFFFFF)) +
           frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535)))
    for i in range(10):
        c.headers(2 * i + 1, request("/file"))
    if then_flood:
        time.sleep(1)
        c.send(b"".join(ping(i) for i in range(5000)))
    time.sleep(float(sys.argv[3]) if len(sys.argv) > 3 else 5)
    print("closed" if c.closed(seconds=10) else "open")


def ping(i):
    return frame(PING, 0, 0, struct.pack(">Q", i))


CASES = {"never_reads_flood": lambda c: never_reads(c, True), "hold_request": hold_request, "tls_hold_request": hold_request, "never_reads": never_reads, "rapid_reset": rapid_reset, "rapid_reset_later": lambda c: rapid_reset(c, "/later", 2000),
         "continuation_flood": continuation_flood, "stalled_headers": stalled_headers, "no_stream": no_stream,
         "ping_flood": lambda c: flood(c, [ping(i) for i in range(200000)]),
         "ping_flood_unread": lambda c: flood(c, [ping(i) for i in range(400000)], read=False),
         "settings_flood": lambda c: flood(c, [frame(SETTINGS, 0, 0)] * 200000),
         "settings_flood_unread": lambda c: flood(c, [frame(SETTINGS, 0, 0)] * 400000, read=False),
         "priority_flood": lambda c: flood(c, [frame(PRIORITY, 0, 1 + 2 * (i % 1000), struct.pack(">IB", 0, 16))
                                                for i in range(200000)]),
         "empty_data_flood": lambda c: flood(c, [frame(HEADERS, END_HEADERS, 1, c.enc.encode(request("/hang", "POST")))] +
                                              [frame(DATA, 0, 1)] * 200000),
"split_cookies": split_cookies, "read_body": lambda c: window_updates(c, "/echo"), "unread_body": lambda c: window_updates(c, "/hang"),
         "idle_keep": lambda c: idle(c, "/keep"), "big_head": big_head, "expect_continue": expect_continue, "client_reset": client_reset, "vanish": vanish, "closed_window": closed_window, "stalled_body": stalled_body, "idle": idle, "hold_body": hold_body, "bad_preface": bad_preface, "even_stream": even_stream, "upper_case_name": upper_case_name,
         "beyond_window": beyond_window, "stop_one": stop_one,
         "window_overflow": window_overflow, "stream_window_overflow": stream_window_overflow}

if __name__ == "__main__":
    conn = Conn(int(sys.argv[1]), tls=sys.argv[2].startswith("tls_"))
    CASES[sys.argv[2]](conn)
    sys.stdout.flush()

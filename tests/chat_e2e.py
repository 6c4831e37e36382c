"""portico-chat end to end: the page and the refusals over HTTP, the WebSocket with a real client
(python3-websockets) and with raw frames where a client library would not send them, and the
event stream.  Run by tests/chat_e2e.sh as: chat_e2e.py HOST PORT.  Every wait is bounded."""
import asyncio
import base64
import hashlib
import http.client
import os
import socket
import struct
import sys

import websockets

from checks import check, fail, finish

HOST, PORT = sys.argv[1], int(sys.argv[2])
URL = "ws://%s:%d/ws" % (HOST, PORT)
WAIT = 5.0
MIB = 1 << 20
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

def case(fn):
    """Runs one case; an exception is that case's failure, not the end of the run."""
    try:
        r = fn()
        if asyncio.iscoroutine(r):
            asyncio.run(asyncio.wait_for(r, 30))
    except Exception as e:  # noqa: BLE001 - any error fails the case and the run goes on
        fail("%s raised %s: %s" % (fn.__name__, type(e).__name__, e))


# ---- HTTP: the page and the refusals ------------------------------------------------------------

def request(method, path, headers=()):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=WAIT)
    conn.putrequest(method, path)
    for name, value in headers:
        conn.putheader(name, value)
    conn.endheaders()
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp, body


def upgrade_headers(**changes):
    h = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
         "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
    for k, v in changes.items():
        k = k.replace("_", "-")
        if v is None:
            h.pop(k, None)
        else:
            h[k] = v
    return list(h.items())


def http_cases():
    resp, body = request("GET", "/")
    check("GET / status", resp.status, 200)
    check("GET / type", resp.getheader("Content-Type"), "text/html; charset=utf-8")
    check("GET / is the chat page", all(s in body for s in (b"<title>portico chat</title>", b"new WebSocket(",
                                                             b"new EventSource(\"/events\")")), True)
    resp, head_body = request("HEAD", "/")
    check("HEAD / length", (resp.status, resp.getheader("Content-Length"), head_body),
          (200, str(len(body)), b""))
    # (method, path, headers, status, a header line the answer must carry)
    table = [
        ("GET", "/missing", (), 404, None),
        ("POST", "/", (("Content-Length", "0"),), 405, ("Allow", "GET, HEAD")),
        ("POST", "/ws", (("Content-Length", "0"),), 405, ("Allow", "GET")),
        ("POST", "/events", (("Content-Length", "0"),), 405, ("Allow", "GET")),
        ("GET", "/ws", (), 426, ("Upgrade", "websocket")),
        ("GET", "/ws", upgrade_headers(Sec_WebSocket_Version="8"), 426, ("Sec-WebSocket-Version", "13")),
        ("GET", "/ws", upgrade_headers(Sec_WebSocket_Version=None), 426, ("Sec-WebSocket-Version", "13")),
        ("GET", "/ws", upgrade_headers(Connection="keep-alive"), 400, None),
        ("GET", "/ws", upgrade_headers(Sec_WebSocket_Key=None), 400, None),
        ("GET", "/ws", upgrade_headers(Sec_WebSocket_Key="c2hvcnQ="), 400, None),
        ("GET", "/ws", upgrade_headers(Sec_WebSocket_Key="dGhlIHNhbXBsZSBub25jZQ*="), 400, None),
    ]
    for method, path, headers, status, line in table:
        name = "%s %s %s" % (method, path, dict(headers))
        resp, _ = request(method, path, headers)
        check(name + " status", resp.status, status)
        if line:
            check(name + " " + line[0], resp.getheader(line[0]), line[1])


# ---- raw frames -------------------------------------------------------------------------------

def frame(opcode, payload, fin=True, mask=True):
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, (0x80 if mask else 0) | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, (0x80 if mask else 0) | 126, n)
    else:
        head = struct.pack("!BBQ", b0, (0x80 if mask else 0) | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


class Raw:
    """A WebSocket client on a plain socket: the handshake, then frames as given."""

    def __init__(self, after_head=b""):
        self.sock = socket.create_connection((HOST, PORT), timeout=WAIT)
        self.key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET /ws HTTP/1.1\r\nHost: chat\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + self.key + b"\r\n\r\n" + after_head)
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.more()
        self.head, self.buf = self.buf.split(b"\r\n\r\n", 1)

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buf += data

    def take(self, n):
        while len(self.buf) < n:
            self.more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        b0, b1 = self.take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self.take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self.take(8))[0]
        if b1 & 0x80:
            raise ValueError("the server masked a frame")
        return b0 >> 7, b0 & 0x0F, self.take(n)

    def read_close(self):
        """The close frame's code, skipping data frames before it."""
        while True:
            _, opcode, payload = self.read_frame()
            if opcode == 8:
                return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None

    def closed_by_server(self):
        """True when the server closes the connection (EOF or reset) within the wait."""
        try:
            while True:
                self.more()
                self.buf = b""
        except (EOFError, ConnectionResetError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def raw_handshake_head():
    # The sample key of RFC 6455 section 1.3 and its accept value.
    sock = socket.create_connection((HOST, PORT), timeout=WAIT)
    sock.sendall(b"GET /ws HTTP/1.1\r\nHost: chat\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                 b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(4096)
        if not data:
            break
        buf += data
    sock.close()
    lines = buf.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    check("101 status line", lines[0], b"HTTP/1.1 101 Switching Protocols")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    check("101 Upgrade", fields.get(b"upgrade"), [b"websocket"])
    check("101 Connection", fields.get(b"connection"), [b"Upgrade"])
    check("101 Sec-WebSocket-Accept", fields.get(b"sec-websocket-accept"), [b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="])
    check("101 has no body framing", [f for f in (b"content-length", b"transfer-encoding") if f in fields], [])


def raw_accept_matches_key():
    c = Raw()
    want = base64.b64encode(hashlib.sha1(c.key + GUID).digest())
    check("accept of a random key", b"Sec-WebSocket-Accept: " + want in c.head.split(b"\r\n"), True)
    c.sock.sendall(frame(8, struct.pack("!H", 1000)))
    check("raw close answered", c.read_close(), 1000)
    c.close()


def raw_pipelined_with_head():
    # A frame in the same write as the handshake: the bytes after the head are the WebSocket's.
    c = Raw(after_head=frame(1, b"sent with the head"))
    check("frame pipelined after the head comes back", c.read_frame(), (1, 1, b"sent with the head"))
    c.sock.sendall(frame(8, struct.pack("!H", 1000)))
    check("close after pipelined frame", c.read_close(), 1000)
    c.close()


def raw_unmasked_refused():
    c = Raw()
    c.sock.sendall(frame(1, b"not masked", mask=False))
    check("unmasked frame: close code", c.read_close(), 1002)
    check("unmasked frame: connection closed", c.closed_by_server(), True)
    c.close()


def raw_fragments_with_ping_between():
    # "é" split across two fragments: UTF-8 is checked on the whole message, not per frame; a
    # ping between fragments is answered at once.
    text = "caf\u00e9 cr\u00e8me".encode()
    c = Raw()
    c.sock.sendall(frame(1, text[:4], fin=False) + frame(9, b"between") + frame(0, text[4:7], fin=False) +
                   frame(0, text[7:]))
    check("ping between fragments: pong", c.read_frame(), (1, 10, b"between"))
    check("fragments joined", c.read_frame(), (1, 1, text))
    c.sock.sendall(frame(8, struct.pack("!H", 1000)))
    check("close after fragments", c.read_close(), 1000)
    c.close()


def raw_invalid_utf8():
    for name, payload in (("a lone continuation byte", b"ok \x80"), ("an overlong slash", b"\xc0\xaf"),
                          ("a surrogate", b"\xed\xa0\x80"), ("a cut sequence", b"caf\xc3")):
        c = Raw()
        c.sock.sendall(frame(1, payload))
        check("invalid UTF-8 (%s): close code" % name, c.read_close(), 1007)
        c.close()


def raw_peer_vanishes():
    # A peer that goes without a close frame; the room goes on (checked by the cases after it).
    c = Raw()
    c.sock.sendall(frame(1, b"about to vanish"))
    check("message before vanishing", c.read_frame(), (1, 1, b"about to vanish"))
    c.close()


# ---- a real client ----------------------------------------------------------------------------

def connect():
    return websockets.connect(URL, max_size=4 * MIB, close_timeout=WAIT, open_timeout=WAIT, ping_interval=None)


async def recv(ws):
    return await asyncio.wait_for(ws.recv(), WAIT)


async def two_clients_broadcast():
    async with connect() as a, connect() as b:
        await a.send("hello from a")
        check("sender gets its text", await recv(a), "hello from a")
        check("other client gets the text", await recv(b), "hello from a")
        await b.send(["frag", "mented ", "\u00fcber"])
        check("fragmented text to a", await recv(a), "fragmented \u00fcber")
        check("fragmented text to b", await recv(b), "fragmented \u00fcber")
        await a.send(b"\x00\x01binary")
        check("binary echoed to its sender", await recv(a), b"\x00\x01binary")
        await a.send("after the binary")
        check("binary not sent to others", await recv(b), "after the binary")
        check("sender gets the text after", await recv(a), "after the binary")


async def binary_echo_1mib():
    payload = os.urandom(MIB)
    async with connect() as ws:
        await ws.send(payload)
        got = await asyncio.wait_for(ws.recv(), 30)
        check("1 MiB binary echo", (len(got), hashlib.sha256(got).hexdigest()),
              (MIB, hashlib.sha256(payload).hexdigest()))


async def ping_pong():
    async with connect() as ws:
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, WAIT)
        check("pong", True, True)


async def close_handshake():
    ws = await connect()
    await ws.close(1000, "bye")
    check("close: the server's close frame", (ws.close_rcvd.code if ws.close_rcvd else None), 1000)
    check("close: our close frame went first", ws.close_rcvd_then_sent, False)


async def too_big_1009():
    async with connect() as ws:
        await ws.send(b"x" * (MIB + 1))
        try:
            await asyncio.wait_for(ws.recv(), 15)
            check("message over the cap closed", "a message came", "closed")
        except websockets.ConnectionClosed as e:
            check("message over the cap: close code", e.rcvd.code if e.rcvd else None, 1009)


async def room_still_works():
    async with connect() as a:
        await a.send("still here")
        check("the room goes on", await recv(a), "still here")


# ---- the event stream -------------------------------------------------------------------------

async def event_stream():
    conn = http.client.HTTPConnection(HOST, PORT, timeout=WAIT)
    conn.request("GET", "/events")
    resp = conn.getresponse()
    check("events status", resp.status, 200)
    check("events type", resp.getheader("Content-Type"), "text/event-stream")
    check("events framing", (resp.getheader("Transfer-Encoding"), resp.getheader("Content-Length")),
          ("chunked", None))
    async with connect() as ws:
        await ws.send("line one\nline two")
        await recv(ws)

        def read_event():
            lines = []
            while True:
                line = resp.readline()
                if not line:
                    raise EOFError("the stream ended")
                line = line.rstrip(b"\n")
                if line == b"":
                    if any(not l.startswith(b":") and not l.startswith(b"retry:") for l in lines):
                        return lines
                    lines = []
                else:
                    lines.append(line)

        event = await asyncio.get_running_loop().run_in_executor(None, read_event)
        check("event of a two-line message", event, [b"data: line one", b"data: line two"])
    conn.close()


case(http_cases)
case(raw_handshake_head)
case(raw_accept_matches_key)
case(raw_pipelined_with_head)
case(raw_unmasked_refused)
case(raw_fragments_with_ping_between)
case(raw_invalid_utf8)
case(raw_peer_vanishes)
case(two_clients_broadcast)
case(binary_echo_1mib)
case(ping_pong)
case(close_handshake)
case(too_big_1009)
case(event_stream)
case(room_still_works)
finish("chat_e2e.py")

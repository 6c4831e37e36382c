"""portico-chat in headless Chromium, driven over the DevTools protocol: the page opens its
WebSocket and its event stream, a message typed into the page reaches a python3-websockets
client, and that client's message shows in the page through both.  Run by tests/chat_browser.sh
as: chat_browser.py CHAT_PORT DEVTOOLS_PORT.  Every wait is bounded."""
import asyncio
import itertools
import json
import sys
import time
import urllib.request

import websockets

from checks import check, fail, finish

CHAT_PORT, DEVTOOLS_PORT = int(sys.argv[1]), int(sys.argv[2])
PAGE = "http://127.0.0.1:%d/" % CHAT_PORT
WAIT = 15.0

def page_target():
    """The DevTools address of the browser's first page, once the browser listens."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % DEVTOOLS_PORT, timeout=2) as r:
                pages = [t for t in json.load(r) if t.get("type") == "page"]
            if pages:
                return pages[0]["webSocketDebuggerUrl"]
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError("no DevTools page target")
        time.sleep(0.2)


class DevTools:
    def __init__(self, ws):
        self.ws = ws
        self.ids = itertools.count(1)

    async def call(self, method, **params):
        n = next(self.ids)
        await self.ws.send(json.dumps({"id": n, "method": method, "params": params}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), WAIT))
            if msg.get("id") == n:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})

    async def evaluate(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return r.get("result", {}).get("value")

    async def until(self, expression, what):
        """Polls expression until it is true; its last value otherwise."""
        deadline = time.monotonic() + WAIT
        value = None
        while time.monotonic() < deadline:
            value = await self.evaluate(expression)
            if value is True:
                return True
            await asyncio.sleep(0.1)
        print("  waited in vain for %s" % what)
        return value


STATE = ("document.getElementById('ws-state').textContent + ' ' + "
         "document.getElementById('events-state').textContent")
LOG = "[...document.querySelectorAll('#log li')].map(li => li.className + ': ' + li.textContent)"


def shows(line):
    return "%s.includes(%s)" % (LOG, json.dumps(line))


async def main():
    async with websockets.connect(page_target(), max_size=None, open_timeout=WAIT) as cdp:
        dt = DevTools(cdp)
        await dt.call("Page.enable")
        await dt.call("Page.navigate", url=PAGE)
        opened = await dt.until(STATE + " === 'open open'", "the WebSocket and the event stream to open")
        check("page opens its WebSocket and event stream", opened, True)
        if opened is not True:
            print("  page state: %r" % await dt.evaluate(STATE))
            return
        async with websockets.connect("ws://127.0.0.1:%d/ws" % CHAT_PORT, open_timeout=WAIT,
                                      close_timeout=5) as peer:
            await dt.evaluate("document.getElementById('text').value = 'hello from chromium';"
                              "document.getElementById('send').requestSubmit(); true")
            got = await asyncio.wait_for(peer.recv(), WAIT)
            check("the page's message reaches another client", got, "hello from chromium")
            await peer.send("hello from python")
            for line in ("ws: hello from chromium", "events: [events] hello from chromium",
                         "ws: hello from python", "events: [events] hello from python"):
                check("page shows '%s'" % line, await dt.until(shows(line), line), True)
            print("  page log: %r" % await dt.evaluate(LOG))
        try:
            await dt.call("Browser.close")
        except (websockets.ConnectionClosed, asyncio.TimeoutError):
            pass


try:
    asyncio.run(asyncio.wait_for(main(), 90))
except Exception as e:  # noqa: BLE001 - reported as a failure
    fail("the browser run raised %s: %s" % (type(e).__name__, e))
finish("chat_browser.py")

"""An HTTP server on 127.0.0.1 that answers exactly as a test scripts it.

Each answer is a `Reply`: any status line, headers and body bytes (or a
body streamed from a generator), with optional faults (stall before
answering, trickle the body, drop the connection mid-body, close or reset
without answering, stop reading an upload midway, pause at a chosen body
byte until the test lets it go on). Replies are taken from a
table of fixed answers by method and path, else from a queue in order.
Every request is saved raw (request line, headers and the body read by
Content-Length) for byte-exact comparison.

It is written on raw sockets so the bytes on the wire are exactly the
scripted ones: nothing is added but a Content-Length header when the reply
has none, and each connection carries one request and its answer.

    with ScriptedServer() as server:
        server.add(Reply(200, body=b"[]"))
        ...run a program against server.url...
        assert server.requests[0].request_line == "GET /archives HTTP/1.1"

A test that must act while a program is at a known point waits for the
server to get there, never for the clock:

    reply = Reply(200, archive, pause_at=len(archive) // 2)
    server.route("GET", "/archives/1/download", reply)
    ...start the program...
    assert reply.paused.wait(60)      # half the body sent, the rest held
    process.send_signal(signal.SIGINT)

A download that breaks and is taken up again is scripted as two replies:
the first offering ranges and cut with `drop_after`, the second a 206 made
by `part_of`.
"""

import dataclasses
import hashlib
import http
import socket
import socketserver
import struct
import threading

MAX_HEAD = 1 << 20


@dataclasses.dataclass
class Reply:
    status: int = 200
    body: bytes | str = b""
    # Header pairs in the order sent; str is sent as UTF-8.
    headers: list = dataclasses.field(default_factory=list)
    # The reason phrase; None gives the standard one for the status.
    reason: str | None = None
    # The whole status line (without CRLF), when even its form is under test.
    status_line: bytes | None = None
    # Add "Content-Length: len(body)" unless `headers` already has one.
    # Without it the body ends when the connection closes.
    content_length: bool = True
    # Seconds to wait after the request was read, before answering.
    stall: float = 0.0
    # (piece size, seconds between pieces) to send the body slowly.
    trickle: tuple | None = None
    # Send the head and only this many body bytes, then close: the announced
    # Content-Length stays that of the whole body.
    drop_after: int | None = None
    # Read at most this many bytes of the request body, then go on with the
    # rest of the reply (close, reset, stall or answer) while the client may
    # still be sending: a server that gives up mid-upload. An answer is
    # followed by reading the rest, as a server that answers early does.
    body_limit: int | None = None
    # Close the connection without sending anything.
    close: bool = False
    # Abort the connection with a TCP reset instead of answering.
    reset: bool = False
    # Send exactly these bytes as the answer, ignoring everything above
    # except `stall`.
    raw: bytes | None = None
    # A body too large to hold: a function returning an iterable of byte
    # pieces, sent one after another in place of `body`. With
    # `stream_length` its Content-Length is announced (unless `headers` has
    # one); without, the body ends when the connection closes.
    stream: object = None
    stream_length: int | None = None
    # Send the head and this many body bytes, then set `paused` and hold the
    # rest back until `resume` is set (or the server stops). The announced
    # Content-Length stays that of the whole body, so the client is still
    # downloading for as long as the test wants.
    pause_at: int | None = None
    paused: threading.Event = dataclasses.field(default_factory=threading.Event, compare=False,
                                                repr=False)
    resume: threading.Event = dataclasses.field(default_factory=threading.Event, compare=False,
                                                repr=False)

    def body_bytes(self):
        return self.body.encode("utf-8") if isinstance(self.body, str) else self.body

    def head_bytes(self):
        if self.status_line is not None:
            lines = [self.status_line]
        else:
            reason = self.reason
            if reason is None:
                try:
                    reason = http.HTTPStatus(self.status).phrase
                except ValueError:
                    reason = "Unknown"
            lines = [("HTTP/1.1 %d %s" % (self.status, reason)).encode("utf-8")]
        names = set()
        for name, value in self.headers:
            names.add(name.lower() if isinstance(name, str) else name.decode().lower())
            lines.append(_b(name) + b": " + _b(value))
        if self.stream is not None:
            if self.stream_length is not None and "content-length" not in names:
                lines.append(b"Content-Length: %d" % self.stream_length)
        elif self.content_length and "content-length" not in names:
            lines.append(b"Content-Length: %d" % len(self.body_bytes()))
        return b"\r\n".join(lines) + b"\r\n\r\n"


def part_of(body, first, headers=(), **faults):
    """A 206 reply with the bytes of `body` from `first` to its end, their
    Content-Range and Content-Length, then `headers`."""
    body = body.encode("utf-8") if isinstance(body, str) else body
    return Reply(206, body[first:],
                 headers=[("Content-Range", "bytes %d-%d/%d" % (first, len(body) - 1, len(body)))]
                 + list(headers), **faults)


def _b(text):
    return text.encode("utf-8") if isinstance(text, str) else text


@dataclasses.dataclass
class RecordedRequest:
    head: bytes           # request line and headers, through the blank line
    body: bytes           # the body as read by Content-Length (b"" if not kept)
    body_size: int        # bytes of body received
    body_sha256: str      # digest of the whole body received
    complete: bool        # False when the client stopped before the end

    @property
    def raw(self):
        return self.head + self.body

    @property
    def request_line(self):
        return self.head.split(b"\r\n", 1)[0].decode("utf-8", "replace")

    @property
    def method(self):
        return self.request_line.split(" ")[0]

    @property
    def target(self):
        parts = self.request_line.split(" ")
        return parts[1] if len(parts) > 1 else ""

    @property
    def headers(self):
        """Header pairs as sent, in order (names as sent, text decoded)."""
        pairs = []
        for line in self.head.split(b"\r\n")[1:]:
            if line:
                name, _, value = line.decode("utf-8", "replace").partition(":")
                pairs.append((name, value.strip()))
        return pairs

    def header(self, name):
        """The value of the last header named `name` (any case), or None."""
        found = None
        for key, value in self.headers:
            if key.lower() == name.lower():
                found = value
        return found


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        owner = self.server.owner
        sock = self.request
        head = self._read_head(sock)
        if head is None:
            return
        reply = owner._reply_for(RecordedRequest(head[0], b"", 0, "", False))
        request = self._read_body(sock, head, owner.keep_bodies, reply.body_limit)
        owner._record(request)
        if reply.stall and owner._stopping.wait(reply.stall):
            return
        if reply.reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            return
        if reply.close:
            return
        try:
            self._send(sock, reply, owner)
            if reply.body_limit is not None:
                self._drain(sock)
        except OSError:
            pass   # the client went away; what it got is its business

    @staticmethod
    def _drain(sock):
        """Reads and drops what the client still sends after an early
        answer, as servers do before closing, so the close does not reset
        the connection under the answer."""
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(10)
        while sock.recv(1 << 20):
            pass

    def _read_head(self, sock):
        """The request's head and the body bytes read with it, or None."""
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(65536)
            if not piece:
                if data:
                    self.server.owner._record(RecordedRequest(
                        data, b"", 0, hashlib.sha256().hexdigest(), False))
                return None
            data += piece
            if len(data) > MAX_HEAD:
                return None
        end = data.index(b"\r\n\r\n") + 4
        return data[:end], data[end:]

    def _read_body(self, sock, head_and_rest, keep_body, limit):
        head, rest = head_and_rest
        length = 0
        expect_continue = False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length" and value.strip().isdigit():
                length = int(value.strip())
            elif name == b"expect" and value.strip().lower() == b"100-continue":
                expect_continue = True
        if expect_continue and len(rest) < length:
            sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        wanted = length if limit is None else min(length, limit)
        digest = hashlib.sha256()
        kept = []
        received = 0
        while True:
            piece = rest[:wanted - received]
            rest = b""
            if piece:
                digest.update(piece)
                received += len(piece)
                if keep_body:
                    kept.append(piece)
            if received >= wanted:
                break
            rest = sock.recv(min(1 << 20, wanted - received))
            if not rest:
                break
        return RecordedRequest(head, b"".join(kept), received, digest.hexdigest(),
                               received == length)

    def _send(self, sock, reply, owner):
        if reply.raw is not None:
            sock.sendall(reply.raw)
            return
        if reply.stream is not None:
            sock.sendall(reply.head_bytes())
            for piece in reply.stream():
                if owner._stopping.is_set():
                    return
                sock.sendall(piece)
            return
        body = reply.body_bytes()
        if reply.drop_after is not None:
            body = body[:reply.drop_after]
        sock.sendall(reply.head_bytes())
        if reply.pause_at is not None:
            sock.sendall(body[:reply.pause_at])
            body = body[reply.pause_at:]
            reply.paused.set()
            while not reply.resume.wait(0.05):
                if owner._stopping.is_set():
                    return
        if reply.trickle is None:
            sock.sendall(body)
            return
        size, delay = reply.trickle
        for at in range(0, len(body), size):
            sock.sendall(body[at:at + size])
            if owner._stopping.wait(delay):
                return

class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ScriptedServer:
    """Answers requests on 127.0.0.1 (a free port) from scripted replies."""

    def __init__(self, keep_bodies=True):
        # keep_bodies=False saves only the size and digest of request bodies,
        # for uploads too large to hold.
        self.keep_bodies = keep_bodies
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._queue = []
        self._table = {}
        self._requests = []
        self._stopping = threading.Event()
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def add(self, *replies):
        """Queues replies, answered one per request in order."""
        with self._lock:
            self._queue.extend(replies)

    def route(self, method, path, reply):
        """Answers every `method` request for `path` (the request target,
        query included) with `reply`, before the queue is looked at."""
        with self._lock:
            self._table[(method, path)] = reply

    @property
    def requests(self):
        """The requests received so far, in arrival order."""
        with self._lock:
            return list(self._requests)

    def wait_for_requests(self, count=1, timeout=60):
        """Waits until `count` requests have arrived (their bodies read as far
        as their replies read them); returns them, or None after `timeout`
        seconds."""
        with self._arrived:
            if not self._arrived.wait_for(lambda: len(self._requests) >= count, timeout):
                return None
            return list(self._requests)

    @property
    def pending(self):
        """Queued replies not used yet."""
        with self._lock:
            return list(self._queue)

    def _reply_for(self, request):
        with self._lock:
            reply = self._table.get((request.method, request.target))
            if reply is not None:
                return reply
            if self._queue:
                return self._queue.pop(0)
        return Reply(500, "No scripted reply for %s" % request.request_line)

    def _record(self, request):
        with self._arrived:
            self._requests.append(request)
            self._arrived.notify_all()

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

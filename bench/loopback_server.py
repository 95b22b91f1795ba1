#!/usr/bin/python3
"""A minimal, fast archive server on 127.0.0.1 for the benchmarks.

It serves the archives of one data directory and takes uploads, doing as
little work per byte as it can so that the client, not the server, is what
a benchmark measures:

  GET  /archives                JSON list of the records
  GET  /archives/{id}           one record
  GET  /archives/{id}/download  the file, sent with socket.sendfile; with
                                Accept-Ranges and an ETag (size and
                                modification time), and "Range: bytes=N-"
                                answered by a 206 unless If-Range names
                                another version
  POST /archives                the body is read in large recv_into pieces
                                and dropped (or stored raw with --store);
                                the answer is {"id": ..., "name": ...}

Each upload is logged on standard error as one JSON line: the ID and name
given, the body's length and the length of the form's file part (null when
the body is not a form whose last part is the file), so a benchmark learns
what a client sent without the server keeping it. Each download is logged
the same way: the ID, the first byte sent and how many bytes went out.

With --cut-at FRACTION, every download that starts at byte 0 stops after
that fraction of the file and the connection is closed: a broken transfer,
for measuring how a client takes it up again.

The records come from DATA/archives.json when that file exists (a JSON list
of objects, each with "file" naming a file in DATA plus any of id, name,
bottle_name, arch, runner); otherwise every regular file in DATA is one
archive, numbered from 1 in name order and named after the file.

Standard library only. It listens on 127.0.0.1 and nowhere else, prints the
port it got on its first line, and serves until it is terminated.
"""

import argparse
import json
import os
import re
import socket
import socketserver
import sys
import threading

RECV_SIZE = 4 * 1024 * 1024
HEAD_LIMIT = 64 * 1024
NAME_FIELD = re.compile(rb'Content-Disposition: form-data; name="name"\r\n\r\n([^\r]*)\r\n')
FILE_PART = re.compile(rb'Content-Disposition: form-data; name="file"; filename="[^"\r\n]*"\r\n'
                       rb'(?:[^\r\n]+\r\n)*\r\n')
BOUNDARY = re.compile(r'boundary="?([^";]+)"?')
RANGE_FROM = re.compile(r"bytes=(\d+)-")


def load_records(data_dir):
    index = os.path.join(data_dir, "archives.json")
    records = []
    if os.path.exists(index):
        with open(index, encoding="utf-8") as f:
            entries = json.load(f)
        for number, entry in enumerate(entries, start=1):
            path = os.path.join(data_dir, entry["file"])
            record = {
                "id": entry.get("id", number),
                "name": entry.get("name", entry["file"]),
                "bottle_name": entry.get("bottle_name"),
                "arch": entry.get("arch"),
                "runner": entry.get("runner"),
                "size_bytes": os.path.getsize(path),
            }
            records.append((record, path))
    else:
        names = sorted(n for n in os.listdir(data_dir)
                       if os.path.isfile(os.path.join(data_dir, n)))
        for number, name in enumerate(names, start=1):
            path = os.path.join(data_dir, name)
            record = {"id": number, "name": name, "bottle_name": None, "arch": None,
                      "runner": None, "size_bytes": os.path.getsize(path)}
            records.append((record, path))
    return records


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.sock = self.request
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    def handle(self):
        while True:
            head = self.read_head()
            if head is None:
                return
            request_line, headers = head
            parts = request_line.split(" ")
            if len(parts) != 3:
                self.send_simple(400, "Bad Request", b"bad request line\n", close=True)
                return
            method, target, version = parts
            keep_alive = version == "HTTP/1.1" and headers.get("connection", "").lower() != "close"
            try:
                keep_alive = self.dispatch(method, target, headers) and keep_alive
            except (BrokenPipeError, ConnectionResetError):
                return
            if not keep_alive:
                return

    def read_head(self):
        data = self.pending
        while b"\r\n\r\n" not in data:
            if len(data) > HEAD_LIMIT:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, self.pending = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            key, _, value = line.partition(":")
            headers[key.strip().lower()] = value.strip()
        return lines[0], headers

    def dispatch(self, method, target, headers):
        path = target.split("?", 1)[0]
        server = self.server
        if method == "GET" and path == "/archives":
            body = json.dumps([r for r, _ in server.records]).encode()
            return self.send_simple(200, "OK", body, "application/json")
        match = re.fullmatch(r"/archives/(\d+)(/download)?", path)
        if method == "GET" and match:
            entry = server.by_id.get(int(match.group(1)))
            if entry is None:
                return self.send_simple(404, "Not Found", b"Archive not found")
            record, file_path = entry
            if match.group(2) is None:
                return self.send_simple(200, "OK", json.dumps(record).encode(), "application/json")
            return self.send_file(record["id"], file_path, headers)
        if method == "POST" and path == "/archives":
            return self.receive_upload(headers)
        return self.send_simple(404, "Not Found", b"No such endpoint")

    def send_simple(self, status, reason, body, content_type="text/plain", close=False):
        head = (f"HTTP/1.1 {status} {reason}\r\nContent-Type: {content_type}\r\n"
                f"Content-Length: {len(body)}\r\n")
        if close:
            head += "Connection: close\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + body)
        return not close

    def send_file(self, archive_id, file_path, headers):
        with open(file_path, "rb") as f:
            st = os.fstat(f.fileno())
            size = st.st_size
            etag = '"%x-%x"' % (size, st.st_mtime_ns)
            name = os.path.basename(file_path)
            asked = RANGE_FROM.fullmatch(headers.get("range", ""))
            if (asked and headers.get("if-range", etag) == etag
                    and int(asked.group(1)) < size):
                first = int(asked.group(1))
                status = "206 Partial Content"
                extra = f"Content-Range: bytes {first}-{size - 1}/{size}\r\n"
            else:
                first, status, extra = 0, "200 OK", ""
            head = (f"HTTP/1.1 {status}\r\nContent-Type: application/gzip\r\n"
                    f"Content-Length: {size - first}\r\n{extra}"
                    f"Accept-Ranges: bytes\r\nETag: {etag}\r\n"
                    f"Content-Disposition: attachment; filename=\"{name}\"\r\n\r\n")
            self.sock.sendall(head.encode())
            cut = self.server.cut_at is not None and first == 0
            count = int(size * self.server.cut_at) if cut else size - first
            sent = self.sock.sendfile(f, first, count) if count else 0
        print(json.dumps({"download": archive_id, "from": first, "sent": sent}), file=sys.stderr,
              flush=True)
        # A cut answer ends with the connection, before its announced length.
        return not cut

    def receive_upload(self, headers):
        length = headers.get("content-length", "")
        if not length.isdigit():
            return self.send_simple(411, "Length Required", b"Content-Length required", close=True)
        remaining = int(length)
        if headers.get("expect", "").lower() == "100-continue":
            self.sock.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")

        out = None
        if self.server.store_dir:
            number = self.server.next_upload_id()
            out = open(os.path.join(self.server.store_dir, f"upload-{number}.body"), "wb")
        # The first bytes are kept to find the name field and the start of
        # the file part, the last ones to find the closing delimiter;
        # everything in between is only counted.
        first = bytearray()
        last = b""
        buffer = bytearray(RECV_SIZE)
        view = memoryview(buffer)
        try:
            if self.pending:
                piece = self.pending[:remaining]
                self.pending = self.pending[len(piece):]
                remaining -= len(piece)
                first += piece
                last = bytes(piece[-256:])
                if out:
                    out.write(piece)
            while remaining > 0:
                n = self.sock.recv_into(view, min(remaining, RECV_SIZE))
                if n == 0:
                    return False
                if len(first) < HEAD_LIMIT:
                    first += view[:min(n, HEAD_LIMIT - len(first))]
                last = (last + view[max(0, n - 256):n])[-256:]
                if out:
                    out.write(view[:n])
                remaining -= n
        finally:
            if out:
                out.close()

        match = NAME_FIELD.search(first)
        name = match.group(1).decode("utf-8", "replace") if match else None
        record = {"id": self.server.next_upload_id(), "name": name}
        log = dict(record, body_bytes=int(length),
                   file_bytes=file_part_size(headers, first, last, int(length)))
        print(json.dumps(log), file=sys.stderr, flush=True)
        return self.send_simple(201, "Created", json.dumps(record).encode(), "application/json")


def file_part_size(headers, first, last, length):
    """The file part's length when it is the form's last part, else None."""
    boundary = BOUNDARY.search(headers.get("content-type", ""))
    start = FILE_PART.search(first)
    if not boundary or not start:
        return None
    closing = b"\r\n--" + boundary.group(1).encode() + b"--\r\n"
    if not last.endswith(closing):
        return None
    return length - start.end() - len(closing)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, records, store_dir, cut_at=None):
        super().__init__(("127.0.0.1", 0), Handler)
        self.cut_at = cut_at
        self.records = records
        self.by_id = {r["id"]: (r, p) for r, p in records}
        self.store_dir = store_dir
        self.lock = threading.Lock()
        self.upload_counter = 1000

    def next_upload_id(self):
        with self.lock:
            self.upload_counter += 1
            return self.upload_counter


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data_dir", help="directory whose files are served")
    parser.add_argument("--store", metavar="DIR",
                        help="write each upload's raw body to a file in DIR")
    parser.add_argument("--cut-at", metavar="FRACTION", type=float,
                        help="cut every download from byte 0 after this fraction of the file")
    args = parser.parse_args()
    server = Server(load_records(args.data_dir), args.store, args.cut_at)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())

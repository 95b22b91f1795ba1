#!/usr/bin/python3
"""A small archive server for local use, demos and end-to-end tests.

It speaks the archive interface the programs use:

  GET  /archives                 JSON array of every record, in id order
  GET  /archives/{id}            one record, or 404 "Archive not found"
  POST /archives                 multipart form (name, bottle_name, description,
                                 tags, arch, runner, windows_version, file);
                                 answers with the new record
  GET  /archives/{id}/download   the stored bytes, with Content-Length and
                                 Content-Disposition naming the uploaded file;
                                 one byte range on request (Range, If-Range
                                 against the ETag made of size and
                                 modification time; 416 past the end)

Everything lives in one data directory: "records.json" (replaced atomically
on every change) and "files/{id}.bin". Uploads are streamed to disk, so an
archive of many gigabytes never sits in memory, and downloads are streamed
back from disk. It listens on 127.0.0.1 only.

Usage: archive_server.py --data-dir DIR [--port PORT]   (PORT 0 picks a free one)
"""

import argparse
import http.server
import json
import os
import re
import signal
import sys
import tempfile
import threading
import urllib.parse

FIELDS = ("name", "bottle_name", "description", "tags", "arch", "runner",
          "windows_version")
PIECE = 1 << 20            # bytes read or sent at a time
MAX_FIELD = 1 << 20        # a text field larger than this is refused
MAX_PART_HEAD = 16 << 10   # the header block of one part


class BadRequest(Exception):
    """The request cannot be served; the message goes back as a 400 body."""


class Store:
    """The records and stored files in one data directory."""

    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(data_dir)
        self.files_dir = os.path.join(self.data_dir, "files")
        self.records_path = os.path.join(self.data_dir, "records.json")
        self.lock = threading.Lock()
        os.makedirs(self.files_dir, exist_ok=True)
        # Half-received uploads of an earlier run are of no use.
        for entry in os.listdir(self.files_dir):
            if entry.endswith(".part"):
                os.unlink(os.path.join(self.files_dir, entry))
        self.records = []
        if os.path.exists(self.records_path):
            with open(self.records_path, encoding="utf-8") as f:
                self.records = json.load(f)

    def all(self):
        with self.lock:
            return list(self.records)

    def get(self, archive_id):
        with self.lock:
            for record in self.records:
                if record["id"] == archive_id:
                    return record
        return None

    def file_path(self, archive_id):
        return os.path.join(self.files_dir, "%d.bin" % archive_id)

    def new_upload_file(self):
        """An open, uniquely named file for the bytes of an incoming upload."""
        fd, path = tempfile.mkstemp(dir=self.files_dir, suffix=".part")
        return os.fdopen(fd, "wb"), path

    def add(self, fields, file_name, part_path, size):
        """Files the received upload under a new id and returns its record."""
        with self.lock:
            archive_id = max((r["id"] for r in self.records), default=0) + 1
            record = {"id": archive_id}
            for field in FIELDS:
                record[field] = fields.get(field) or None
            record["file_name"] = file_name
            record["size_bytes"] = size
            os.replace(part_path, self.file_path(archive_id))
            self._save(self.records + [record])
            self.records.append(record)
            return record

    def _save(self, records):
        # Write beside the old file, make it durable, then swap it in, so a
        # crash leaves either the old or the new list, never half of one.
        fd, tmp = tempfile.mkstemp(dir=self.data_dir, prefix=".records-")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(records, f, indent=2, ensure_ascii=False)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.records_path)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
        dir_fd = os.open(self.data_dir, os.O_RDONLY)
        try:
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)


class BodyReader:
    """Reads exactly `length` bytes of a request body, piece by piece."""

    def __init__(self, stream, length):
        self.stream = stream
        self.left = length

    def read(self):
        if self.left == 0:
            return b""
        piece = self.stream.read(min(PIECE, self.left))
        if not piece:
            raise BadRequest("Request body ended early")
        self.left -= len(piece)
        return piece


    def drain(self):
        while self.read():
            pass


class MultipartReader:
    """Walks the parts of a multipart body without holding it in memory."""

    def __init__(self, body, boundary):
        self.body = body
        self.delimiter = b"\r\n--" + boundary
        # The first delimiter has no CRLF in front; adding one lets every
        # delimiter be found the same way.
        self.buffer = b"\r\n"

    def _fill(self):
        piece = self.body.read()
        if not piece:
            raise BadRequest("Malformed multipart body")
        self.buffer += piece

    def copy_to_delimiter(self, write):
        """Passes every byte up to the next delimiter to `write`."""
        keep = len(self.delimiter) - 1   # may be the start of a delimiter
        while True:
            at = self.buffer.find(self.delimiter)
            if at >= 0:
                write(self.buffer[:at])
                self.buffer = self.buffer[at + len(self.delimiter):]
                return
            if len(self.buffer) > keep:
                write(self.buffer[:-keep])
                self.buffer = self.buffer[-keep:]
            self._fill()

    def next_part_head(self):
        """The header lines of the next part, or None after the last part."""
        while len(self.buffer) < 2:
            self._fill()
        if self.buffer.startswith(b"--"):
            return None
        while (end := self.buffer.find(b"\r\n\r\n")) < 0:
            if len(self.buffer) > MAX_PART_HEAD:
                raise BadRequest("Part header too large")
            self._fill()
        head = self.buffer[:end].decode("utf-8", "replace")
        self.buffer = self.buffer[end + 4:]
        return head.split("\r\n")[1:]   # the first line ends the delimiter


def header_value(lines, wanted):
    for line in lines:
        key, _, value = line.partition(":")
        if key.strip().lower() == wanted:
            return value.strip()
    return ""


def parse_disposition(value):
    """The `name` and `filename` parameters of a form part's Content-Disposition.

    The file name runs up to the last double quote of the header, so a name
    holding an unescaped quote arrives whole.
    """
    name = re.search(r'(?:^|;)\s*name="([^"]*)"', value) or \
        re.search(r'(?:^|;)\s*name=([^";\s]+)', value)
    file_name = re.search(r'(?:^|;)\s*filename="(.*)"', value) or \
        re.search(r'(?:^|;)\s*filename=([^";\s]+)', value)
    return (name.group(1) if name else None,
            file_name.group(1) if file_name else None)


def read_form(body, boundary, store):
    """Reads a multipart/form-data body.

    Returns (fields, upload) where upload is (file name, path, size) of the
    received `file` part, or None. The caller owns the upload file.
    """
    parts = MultipartReader(body, boundary)
    parts.copy_to_delimiter(lambda data: None)   # preamble
    fields = {}
    upload = None
    try:
        while (head := parts.next_part_head()) is not None:
            name, file_name = parse_disposition(
                header_value(head, "content-disposition"))
            if name == "file":
                if upload is not None:
                    raise BadRequest("More than one file part")
                sink, path = store.new_upload_file()
                upload = (file_name or "archive.bin", path, 0)
                with sink:
                    parts.copy_to_delimiter(sink.write)
                    sink.flush()
                    os.fsync(sink.fileno())
                    upload = (upload[0], path, sink.tell())
                continue
            value = bytearray()

            def keep(data, value=value):
                if len(value) + len(data) > MAX_FIELD:
                    raise BadRequest("Field too large")
                value.extend(data)
            parts.copy_to_delimiter(keep)
            if name in FIELDS:
                fields[name] = value.decode("utf-8", "replace")
        body.drain()   # epilogue
        return fields, upload
    except BaseException:
        if upload is not None and os.path.exists(upload[1]):
            os.unlink(upload[1])
        raise


def content_disposition(file_name):
    """`attachment; filename="..."`, with the RFC 2231 form for names that a
    quoted ASCII string cannot carry as they are."""
    if re.fullmatch(r'[\x20-\x7e]*', file_name) and '"' not in file_name \
            and "\\" not in file_name:
        return 'attachment; filename="%s"' % file_name
    fallback = re.sub(r'[^\x20-\x7e]|["\\]', "_", file_name)
    return "attachment; filename=\"%s\"; filename*=UTF-8''%s" % (
        fallback, urllib.parse.quote(file_name, safe=""))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ArchiveServer/1"
    store = None   # set by main

    def send_text(self, status, text, close=False):
        self.send_bytes(status, text.encode("utf-8"), "text/plain; charset=utf-8",
                        close)

    def send_json(self, status, value):
        self.send_bytes(status, json.dumps(value).encode("utf-8"),
                        "application/json")

    def send_bytes(self, status, body, content_type, close=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if close:
            # The rest of the request was not read: the connection cannot
            # carry another one.
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def route(self):
        """('list' | 'one' | 'download' | None, archive id or None)."""
        path = urllib.parse.urlsplit(self.path).path
        if path == "/archives":
            return "list", None
        match = re.fullmatch(r"/archives/([0-9]+)(/download)?", path)
        if match is None:
            return None, None
        return ("download" if match.group(2) else "one"), int(match.group(1))

    def do_GET(self):
        kind, archive_id = self.route()
        if kind is None:
            return self.send_text(404, "Not found")
        if kind == "list":
            return self.send_json(200, self.store.all())
        record = self.store.get(archive_id)
        if record is None:
            return self.send_text(404, "Archive not found")
        if kind == "one":
            return self.send_json(200, record)
        with open(self.store.file_path(archive_id), "rb") as f:
            stat = os.fstat(f.fileno())
            size = stat.st_size
            # Size and modification time name the stored bytes: a file
            # replaced under the same id gets another tag.
            etag = '"%x-%x"' % (size, stat.st_mtime_ns)
            offset, end = 0, size
            wanted = self.wanted_range(size, etag)
            if wanted == "unsatisfiable":
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Type", "text/plain; charset=utf-8")
                body = b"Range not satisfiable"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if wanted is not None:
                offset, end = wanted
                self.send_response(206)
                self.send_header("Content-Range",
                                 "bytes %d-%d/%d" % (offset, end - 1, size))
            else:
                self.send_response(200)
            self.send_header("Content-Type", "application/gzip")
            self.send_header("Content-Length", str(end - offset))
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("ETag", etag)
            self.send_header("Content-Disposition",
                             content_disposition(record["file_name"]))
            self.end_headers()
            if end > offset:
                try:
                    self.connection.sendfile(f, offset, end - offset)
                except (BrokenPipeError, ConnectionResetError):
                    self.close_connection = True   # the client stopped reading

    def wanted_range(self, size, etag):
        """(first, end) of the one byte range asked for, "unsatisfiable" for
        one that starts past the end, or None to send everything: no Range,
        an If-Range naming another version, several ranges or a form this
        server does not read."""
        asked = self.headers.get("Range")
        if asked is None:
            return None
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range.strip() != etag:
            return None
        match = re.fullmatch(r"\s*bytes\s*=\s*([0-9]*)\s*-\s*([0-9]*)\s*", asked)
        if match is None or match.group(1) == match.group(2) == "":
            return None
        first, last = match.group(1), match.group(2)
        if first == "":
            # The last `last` bytes.
            count = int(last)
            if count == 0:
                return "unsatisfiable"
            return max(size - count, 0), size
        first = int(first)
        if first >= size:
            return "unsatisfiable"
        end = size if last == "" else min(int(last) + 1, size)
        if end <= first:
            return None   # an invalid range is ignored
        return first, end

    def do_POST(self):
        kind, _ = self.route()
        if kind != "list":
            return self.send_text(404, "Not found", close=True)
        length = self.headers.get("Content-Length", "")
        if not length.isdigit():
            return self.send_text(411, "Content-Length required", close=True)
        content_type = self.headers.get("Content-Type", "")
        boundary = re.search(r'boundary="?([^";]+)"?', content_type)
        if not content_type.startswith("multipart/form-data") or boundary is None:
            return self.send_text(400, "Expected multipart/form-data", close=True)
        body = BodyReader(self.rfile, int(length))
        try:
            fields, upload = read_form(body, boundary.group(1).encode(), self.store)
        except BadRequest as problem:
            return self.send_text(400, str(problem), close=True)
        if not fields.get("name"):
            if upload is not None:
                os.unlink(upload[1])
            return self.send_text(400, "Missing field: name")
        if upload is None:
            return self.send_text(400, "Missing file part")
        record = self.store.add(fields, *upload)
        self.send_json(201, record)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data-dir", required=True,
                        help="directory for the records and archive files")
    parser.add_argument("--port", type=int, default=8080,
                        help="port on 127.0.0.1 (0 picks a free one)")
    parser.add_argument("--quiet", action="store_true",
                        help="do not log requests")
    args = parser.parse_args()

    Handler.store = Store(args.data_dir)
    if args.quiet:
        Handler.log_message = lambda *a: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    print("Listening on http://127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()

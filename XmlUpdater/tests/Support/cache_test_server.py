#!/usr/bin/env python3
"""Loopback HTTPS server for cache and resume tests: validators, ranges, conditional replies and scripted faults.

    cache_test_server.py --cert server.pem --key server-key.pem --routes routes.json
                         --port-file port.txt --log requests.log

Listens on 127.0.0.1, port 0; writes the port whole to --port-file. --routes is read again for every request:

    {"/path": {"versions": [{"body_file": "/abs", "etag": "\"v1\"", "last_modified": "Mon, ..."}],
               "version_by_request": [0, 0, 1],      served version for the 1st, 2nd, 3rd ... request (last repeats)
               "faults": ["close_after:100", ""],    fault for the 1st, 2nd ... request (none beyond the list)
               "accept_ranges": "bytes",             the Accept-Ranges value ("" sends none)
               "status": 0}}                         a fixed status with an empty body instead of the resource

Faults: close_after:N (orderly close after N body bytes), reset_after:N (reset after N body bytes), bad_start
(206 that starts one byte early), bad_total (206 whose total is one too large), bad_length (206 whose
Content-Length is one too small), no_content_range (206 without Content-Range), ignore_range (always 200),
lie_length:N (Content-Length N bytes too large, then an orderly close), full_206 (206 of the whole body),
stale_206 (a range is answered with 206 of the served version whatever If-Range says), trickle:MS (the body one
byte every MS milliseconds).

Every request is appended to --log before the reply as one line of tab-separated fields: method, path, Range,
If-Range, If-None-Match, If-Modified-Since (empty when absent).
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

SEND_CHUNK = 1 << 20


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    return parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cache-test-server"

    def log_message(self, format, *args):  # noqa: A002 - quiet: tests read --log instead
        pass

    def header(self, name):
        return self.headers.get(name, "") or ""

    def record(self):
        fields = [self.command, self.path, self.header("Range"), self.header("If-Range"),
                  self.header("If-None-Match"), self.header("If-Modified-Since")]
        line = "\t".join(f.replace("\t", " ").replace("\n", " ") for f in fields) + "\n"
        with self.server.lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(line)
            count = self.server.counts.get(self.path, 0) + 1
            self.server.counts[self.path] = count
        return count

    def route(self):
        try:
            with open(self.server.routes_path, "r", encoding="utf-8") as routes_file:
                return json.load(routes_file).get(self.path)
        except (OSError, ValueError):
            return None

    def body_of(self, version):
        path = version["body_file"]
        stamp = os.stat(path).st_mtime_ns
        with self.server.lock:
            cached = self.server.bodies.get(path)
            if cached and cached[0] == stamp:
                return cached[1]
        with open(path, "rb") as body_file:
            body = body_file.read()
        with self.server.lock:
            self.server.bodies[path] = (stamp, body)
        return body

    def reset_connection(self):
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        try:
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True

    def orderly_close(self):
        self.wfile.flush()
        try:
            self.connection.unwrap()
        except (OSError, ValueError):
            pass
        try:
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True

    def send_head(self, status, headers):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()

    def send_body(self, data, limit):
        view = memoryview(data)
        end = len(view) if limit is None else min(limit, len(view))
        for start in range(0, end, SEND_CHUNK):
            self.wfile.write(view[start:min(end, start + SEND_CHUNK)])

    def do_GET(self):  # noqa: N802 - the server's dispatch name
        count = self.record()
        route = self.route()
        if route is None:
            body = b"not found"
            self.send_head(404, [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
            self.wfile.write(body)
            return
        if route.get("status"):
            self.send_head(int(route["status"]), [("Content-Length", "0")])
            return
        schedule = route.get("version_by_request") or [0]
        versions = route["versions"]
        version = versions[schedule[min(count, len(schedule)) - 1]]
        faults = route.get("faults", [])
        fault = faults[count - 1] if count <= len(faults) else ""
        fault_name, _, fault_value = fault.partition(":")
        body = self.body_of(version)
        size = len(body)
        etag = version.get("etag", "")
        modified = version.get("last_modified", "")
        common = [("Content-Type", "application/octet-stream")]
        if etag:
            common.append(("ETag", etag))
        if modified:
            common.append(("Last-Modified", modified))
        accept = route.get("accept_ranges", "bytes")
        if accept:
            common.append(("Accept-Ranges", accept))

        none_match = self.header("If-None-Match")
        since = self.header("If-Modified-Since")
        if (none_match and etag and none_match == etag) or (not none_match and since and modified and
                                                             since == modified):
            self.send_head(304, common)
            return

        start = None
        requested = self.header("Range")
        if requested.startswith("bytes=") and requested.endswith("-") and fault_name != "ignore_range":
            if_range = self.header("If-Range")
            current = (not if_range) or (if_range == etag and not etag.startswith("W/")) or \
                      (if_range == modified and bool(modified))
            current = current or fault_name == "stale_206"
            if current:
                start = int(requested[len("bytes="):-1])
        if fault_name == "full_206":
            start = 0
        if start is not None and start >= size:
            self.send_head(416, common + [("Content-Range", "bytes */%d" % size), ("Content-Length", "0")])
            return

        if start is None:
            status, first, headers = 200, 0, list(common)
            length = size
        else:
            status, first, headers = 206, start, list(common)
            length = size - start
            shown_start = start - 1 if fault_name == "bad_start" and start > 0 else start
            shown_total = size + 1 if fault_name == "bad_total" else size
            if fault_name != "no_content_range":
                headers.append(("Content-Range", "bytes %d-%d/%d" % (shown_start, size - 1, shown_total)))
        announced = length
        if fault_name == "bad_length":
            announced = length - 1
        if fault_name == "lie_length":
            announced = length + int(fault_value or "100")
        headers.append(("Content-Length", str(announced)))
        self.send_head(status, headers)
        data = memoryview(body)[first:]
        if fault_name == "close_after":
            self.send_body(data, int(fault_value))
            self.orderly_close()
            return
        if fault_name == "reset_after":
            self.send_body(data, int(fault_value))
            self.wfile.flush()
            self.reset_connection()
            return
        if fault_name == "bad_length":
            self.send_body(data, announced)
            return
        if fault_name == "trickle":
            self.wfile.flush()
            for index in range(len(data)):
                time.sleep(int(fault_value or "100") / 1000.0)
                self.wfile.write(data[index:index + 1])
                self.wfile.flush()
            return
        self.send_body(data, None)
        if fault_name == "lie_length":
            self.orderly_close()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, arguments):
        super().__init__(("127.0.0.1", 0), Handler)
        self.routes_path = arguments.routes
        self.log_path = arguments.log
        self.lock = threading.Lock()
        self.counts = {}
        self.bodies = {}
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(arguments.cert, arguments.key)

    def finish_request(self, request, client_address):
        connection = self.context.wrap_socket(request, server_side=True)
        self.RequestHandlerClass(connection, client_address, self)

    def handle_error(self, request, client_address):
        pass  # refused handshakes and cut connections are what the tests provoke


def main():
    arguments = parse_arguments()
    server = Server(arguments)
    partial = arguments.port_file + ".partial"
    with open(partial, "w", encoding="ascii") as published:
        published.write("%d\n" % server.server_address[1])
    os.replace(partial, arguments.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

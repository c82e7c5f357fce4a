#!/usr/bin/env python3
"""Loopback HTTPS server for tests: canned replies per path, slow and truncated bodies, dropped connections.

    https_test_server.py --cert server.pem --key server-key.pem --routes routes.json
                         --port-file port.txt [--log requests.log] [--plain]

It listens on 127.0.0.1, port 0, and writes the port it got to --port-file (written whole, then renamed) and as
"PORT <n>" to stdout. --routes is read again for every request, so a test may add replies while the server runs:

    {"/path": {"status": 200, "headers": {"X": "y"},
               "body": "text" | "body_hex": "00ff" | "body_file": "/abs/path",
               "mode": "normal" | "slow" | "truncate" | "drop" | "drop_mid_body" | "chunked",
               "chunk_size": 1024, "chunk_delay_ms": 50,      (slow)
               "extra_length": 100,                           (truncate: Content-Length this much too large)
               "content_length": 5}}                          (any mode: the Content-Length to announce)

A path that has no route gets 404. Every request is appended to --log as "GET <path>" before the reply starts.
--plain serves the same routes over plain HTTP (for tests that show an http URL is refused unanswered).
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


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--plain", action="store_true")
    return parser.parse_args()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "https-test-server"

    def log_message(self, format, *args):  # noqa: A002 - quiet: tests read --log instead
        pass

    def record(self):
        if self.server.log_path:
            with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write("%s %s\n" % (self.command, self.path))
                log.flush()

    def route(self):
        try:
            with open(self.server.routes_path, "r", encoding="utf-8") as routes_file:
                routes = json.load(routes_file)
        except (OSError, ValueError):
            routes = {}
        if self.path in routes:
            return routes[self.path]
        return routes.get(self.path.split("?", 1)[0])

    @staticmethod
    def body_of(route):
        if "body_hex" in route:
            return bytes.fromhex(route["body_hex"])
        if "body_file" in route:
            with open(route["body_file"], "rb") as body_file:
                return body_file.read()
        return route.get("body", "").encode("utf-8")

    def reset_connection(self):
        # SO_LINGER 0: the close sends a reset instead of an orderly end.
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        try:
            self.connection.close()
        except OSError:
            pass
        self.close_connection = True

    def send_head(self, status, headers, length):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):  # noqa: N802 - the server's dispatch name
        self.record()
        route = self.route()
        if route is None:
            body = b"not found"
            self.send_head(404, {"Content-Type": "text/plain"}, len(body))
            self.wfile.write(body)
            return
        status = int(route.get("status", 200))
        headers = dict(route.get("headers", {}))
        mode = route.get("mode", "normal")
        body = self.body_of(route)
        announced = route.get("content_length", len(body))

        if mode == "drop":
            self.reset_connection()
            return
        if mode == "chunked":
            headers["Transfer-Encoding"] = "chunked"
            self.send_head(status, headers, None)
            if body:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(body), body))
            self.wfile.write(b"0\r\n\r\n")
            return
        if mode == "truncate":
            self.send_head(status, headers, len(body) + int(route.get("extra_length", 100)))
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "drop_mid_body":
            self.send_head(status, headers, announced)
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.reset_connection()
            return
        self.send_head(status, headers, announced)
        if mode == "slow":
            size = max(1, int(route.get("chunk_size", 1024)))
            delay = int(route.get("chunk_delay_ms", 50)) / 1000.0
            for start in range(0, len(body), size):
                self.wfile.write(body[start:start + size])
                self.wfile.flush()
                time.sleep(delay)
            return
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, arguments):
        super().__init__(("127.0.0.1", 0), Handler)
        self.routes_path = arguments.routes
        self.log_path = arguments.log
        self.log_lock = threading.Lock()
        self.plain = getattr(arguments, "plain", False)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(arguments.cert, arguments.key)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a stalled client never blocks the others.
        connection = request if self.plain else self.context.wrap_socket(request, server_side=True)
        self.RequestHandlerClass(connection, client_address, self)

    def handle_error(self, request, client_address):
        pass  # refused handshakes and reset connections are what several tests provoke


def serve(server, port_file):
    """Publishes the server's port (whole in `port_file`, and on stdout) and serves until interrupted."""
    port = server.server_address[1]
    partial = port_file + ".partial"
    with open(partial, "w", encoding="ascii") as published:
        published.write("%d\n" % port)
    os.replace(partial, port_file)
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


def main():
    arguments = parse_arguments()
    return serve(Server(arguments), arguments.port_file)


if __name__ == "__main__":
    sys.exit(main())

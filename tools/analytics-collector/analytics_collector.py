#!/usr/bin/env python3
"""Loopback HTTPS collector for the analytics tests: records every request and decodes Avro bodies.

    analytics_collector.py --cert server.pem --key server-key.pem --port-file port.txt --log requests.jsonl
                           [--schema telemetry.avsc] [--control control.json] [--count-only]
    analytics_collector.py --decode body.bin --schema telemetry.avsc --out decoded.json

It listens on 127.0.0.1, port 0, and writes the port it got to --port-file (written whole, then renamed) and as
"PORT <n>" to stdout. Every accepted connection appends {"kind": "connection"} to --log; every request read appends

    {"kind": "request", "method": "POST", "path": "/p?q=1", "headers": [["Name", "value"], ...],
     "body_hex": "...", "body_length": n,
     "avro": {"schema_id": 100810, "records": [{...}]}            (a body with a "Schema-Version" header)
     "avro_error": "why the body did not decode"}                   (instead of "avro", when it did not)

With --count-only a request line holds only kind, method, path and body_length, and nothing is decoded.

With --scriptsign and --script-key it also serves analytics content naming its own address, signed once at start
with that key: GET /content/engine.js answers the rules script (engine.js beside this file, its events URL
https://127.0.0.1:<port>/events, or --events-url), and a GET of any other path ending in ".xml" answers the content-update
instruction script that downloads it into the scripts folder when the local copy's digest differs.

--control is read again for every connection, so a test may change the reply while the collector runs:

    {"status": 200, "headers": {"X": "y"}, "body": "text" | "body_hex": "00ff", "delay_ms": 0,
     "mode": "normal" | "drop_before_tls" | "drop_before_read" | "drop_after_read" | "truncate",
     "extra_length": 100}

drop_before_tls closes the connection before the handshake; drop_before_read resets it after the handshake without
reading the request; drop_after_read reads and records the request, then resets; truncate announces extra_length
bytes more than it sends and closes.

An Avro body is the byte 0x00, the schema id (4 bytes, big-endian, one of the environments' ids) and the binary
encoding of an array of records of --schema; it is decoded with the avro package (Debian's python3-avro).
"""

import argparse
import base64
import http.server
import io
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

KNOWN_SCHEMA_IDS = (100810, 0, 101745)


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--schema")
    parser.add_argument("--control")
    parser.add_argument("--count-only", action="store_true")
    parser.add_argument("--scriptsign", help="the build's script signer program")
    parser.add_argument("--script-key", help="the script-signing key the served scripts are signed with")
    parser.add_argument("--events-url", help="where the served rules script sends its records (default: this "
                        "collector's /events)")
    parser.add_argument("--engine", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "engine.js"),
                        help="the rules script template")
    parser.add_argument("--decode", help="decode this Avro wire body file and exit")
    parser.add_argument("--out", help="with --decode: where the decoded JSON goes")
    arguments = parser.parse_args()
    if arguments.decode:
        if not arguments.schema or not arguments.out:
            parser.error("--decode needs --schema and --out")
    elif not (arguments.cert and arguments.key and arguments.port_file and arguments.log):
        parser.error("--cert, --key, --port-file and --log are required")
    return arguments


def read_control(path):
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as control_file:
            return json.load(control_file)
    except (OSError, ValueError):
        return {}


def json_safe(value):
    """Decoded Avro data as JSON: bytes become base64 text, everything else stays."""
    if isinstance(value, dict):
        return {key: json_safe(item) for key, item in value.items()}
    if isinstance(value, list):
        return [json_safe(item) for item in value]
    if isinstance(value, bytes):
        return base64.b64encode(value).decode("ascii")
    return value


class AvroDecoder:
    def __init__(self, schema_path):
        import avro.io
        import avro.schema

        with open(schema_path, "r", encoding="utf-8") as schema_file:
            self.schema = avro.schema.parse(schema_file.read())
        self.reader = avro.io.DatumReader(self.schema)
        self.binary_decoder = avro.io.BinaryDecoder

    def decode(self, body):
        if len(body) < 5:
            raise ValueError("body shorter than the 5-byte wire header")
        if body[0] != 0:
            raise ValueError("first byte is 0x%02x, not 0x00" % body[0])
        (schema_id,) = struct.unpack(">I", body[1:5])
        if schema_id not in KNOWN_SCHEMA_IDS:
            raise ValueError("unknown schema id %d" % schema_id)
        stream = io.BytesIO(body[5:])
        records = self.reader.read(self.binary_decoder(stream))
        if stream.tell() != len(body) - 5:
            raise ValueError("%d bytes left after the array" % (len(body) - 5 - stream.tell()))
        return {"schema_id": schema_id, "records": json_safe(records)}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "analytics-collector"
    connection_control = {}  # the control read when the connection was accepted

    def log_message(self, format, *args):  # noqa: A002 - quiet: tests read --log instead
        pass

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

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def record(self, body):
        entry = {"kind": "request", "method": self.command, "path": self.path, "body_length": len(body)}
        if not self.server.count_only:
            entry["headers"] = [[name, value] for name, value in self.headers.items()]
            entry["body_hex"] = body.hex()
            if self.headers.get("Schema-Version") is not None and self.server.decoder is not None:
                try:
                    entry["avro"] = self.server.decoder.decode(body)
                except Exception as error:  # noqa: BLE001 - every decoding failure is what the test wants to see
                    entry["avro_error"] = "%s: %s" % (type(error).__name__, error)
        self.server.append(entry)

    def handle_one_request(self):
        if self.connection_control.get("mode") == "drop_before_read":
            self.reset_connection()
            return
        super().handle_one_request()

    def serve_content(self):
        """The signed rules script or instruction script, when this collector serves content; else False."""
        content = self.server.content
        if content is None or self.command != "GET":
            return False
        path = self.path.split("?", 1)[0]
        if path == ENGINE_PATH:
            reply, kind = content["engine"], "application/javascript"
        elif path.endswith(".xml"):
            reply, kind = content["instructions"], "text/xml"
        else:
            return False
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
        self.wfile.flush()
        return True

    def answer(self):
        body = self.read_body()
        self.record(body)
        if self.serve_content():
            return
        control = read_control(self.server.control_path)
        mode = control.get("mode", "normal")
        delay = int(control.get("delay_ms", 0))
        if delay > 0:
            time.sleep(delay / 1000.0)
        if mode == "drop_after_read":
            self.reset_connection()
            return
        if "body_hex" in control:
            reply = bytes.fromhex(control["body_hex"])
        else:
            reply = control.get("body", "").encode("utf-8")
        self.send_response(int(control.get("status", 200)))
        for name, value in control.get("headers", {}).items():
            self.send_header(name, value)
        extra = int(control.get("extra_length", 100)) if mode == "truncate" else 0
        self.send_header("Content-Length", str(len(reply) + extra))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)
        self.wfile.flush()
        if mode == "truncate":
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_TRACE = answer


class Collector(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, arguments):
        super().__init__(("127.0.0.1", 0), Handler)
        self.control_path = arguments.control
        self.log_path = arguments.log
        self.count_only = arguments.count_only
        self.log_lock = threading.Lock()
        self.decoder = AvroDecoder(arguments.schema) if arguments.schema and not arguments.count_only else None
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.minimum_version = ssl.TLSVersion.TLSv1_2
        self.context.load_cert_chain(arguments.cert, arguments.key)
        self.content = None
        if arguments.scriptsign and arguments.script_key:
            self.content = make_content(arguments, self.server_address[1])

    def append(self, entry):
        line = json.dumps(entry, sort_keys=True) + "\n"
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as log:
            log.write(line)
            log.flush()

    def finish_request(self, request, client_address):
        self.append({"kind": "connection"})
        control = read_control(self.control_path)
        if control.get("mode") == "drop_before_tls":
            request.close()
            return
        # The handshake runs on the connection's own thread, so a stalled client never blocks the others.
        connection = self.context.wrap_socket(request, server_side=True)
        handler_class = type("ConnectionHandler", (Handler,), {"connection_control": control})
        handler_class(connection, client_address, self)

    def handle_error(self, request, client_address):
        pass  # refused handshakes and reset connections are what several tests provoke


ENGINE_PATH = "/content/engine.js"

# Downloads engine.js into the scripts folder unless the copy there already has the served digest, then records
# the version the copy names when it is the served one.
INSTRUCTIONS = (
    '<UPDATEARRAY><UPDATE><PRECONDITIONARRAY>'
    '<PRECONDITION Type="STR" Name="[HASH:MD5@[.]\\Scripts\\engine.js]" Compare="NEQ">%(md5)s</PRECONDITION>'
    '</PRECONDITIONARRAY><UPDATECOMMANDS>'
    '<DOWNLOAD Location="%(location)s" DestDir="[.]\\Scripts" DestFile="engine.js" MD5="%(md5)s"/>'
    '</UPDATECOMMANDS></UPDATE>'
    '<UPDATE><PRECONDITIONARRAY>'
    '<PRECONDITION Type="STR" Name="[TXTVER:[.]\\Scripts\\engine.js]" Compare="EQ">%(version)s</PRECONDITION>'
    '</PRECONDITIONARRAY><UPDATECOMMANDS><SETVAR Key="engine_version" Value="%(version)s"/></UPDATECOMMANDS>'
    '</UPDATE></UPDATEARRAY>')


def sign(arguments, text, script_format):
    """The text signed by the build's signer: "js" adds the script line, None the instruction-script form."""
    import subprocess
    import tempfile

    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in")
        signed = os.path.join(folder, "out")
        with open(source, "wb") as unsigned:
            unsigned.write(text)
        command = [arguments.scriptsign, "--key", arguments.script_key, "--input", source, "--output", signed]
        if script_format:
            command[1:1] = ["--format", script_format]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        with open(signed, "rb") as result:
            return result.read()


def make_content(arguments, port):
    import hashlib

    origin = "https://127.0.0.1:%d" % port
    with open(arguments.engine, "rb") as template:
        events = arguments.events_url or (origin + "/events")
        engine = template.read().replace(b"@COLLECTOR_EVENTS_URL@", events.encode("ascii"))
    engine = sign(arguments, engine, "js")
    md5 = hashlib.md5(engine).hexdigest()
    import re

    version = re.search(rb"\$FileVersion=([0-9.]+)", engine).group(1).decode("ascii")
    instructions = INSTRUCTIONS % {"md5": md5, "location": origin + ENGINE_PATH, "version": version}
    return {"engine": engine, "instructions": sign(arguments, instructions.encode("ascii"), None)}


def serve(server, port_file):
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


def decode_file(arguments):
    """Writes {"avro": ...} or {"avro_error": ...} for one wire body to --out (whole, then renamed)."""
    with open(arguments.decode, "rb") as body_file:
        body = body_file.read()
    try:
        result = {"avro": AvroDecoder(arguments.schema).decode(body)}
    except Exception as error:  # noqa: BLE001 - the failure is the answer
        result = {"avro_error": "%s: %s" % (type(error).__name__, error)}
    partial = arguments.out + ".partial"
    with open(partial, "w", encoding="utf-8") as out:
        json.dump(result, out, sort_keys=True)
    os.replace(partial, arguments.out)
    return 0


def main():
    arguments = parse_arguments()
    if arguments.decode:
        return decode_file(arguments)
    return serve(Collector(arguments), arguments.port_file)


if __name__ == "__main__":
    sys.exit(main())

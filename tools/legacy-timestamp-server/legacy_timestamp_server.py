#!/usr/bin/env python3
"""Loopback responder of the legacy Authenticode timestamp protocol, for test fixtures.

    legacy_timestamp_server.py --cert tsa.pem --key tsa.key --port-file port.txt
                               [--chain ca.pem] [--time UNIX] [--digest sha256|sha1]
                               [--no-signing-time] [--wrong-digest] [--log requests.log]

A client POSTs, base64-encoded, a TimeStampRequest (type 1.3.6.1.4.1.311.3.2.1) whose content carries the
signature value to stamp. The reply, base64-encoded, is a SignedData over that value whose signer info (contentType,
signingTime, messageDigest) the client adds to its signature as an RSA countersignature (1.2.840.113549.1.9.6), and
whose certificates it adds to its certificate bag.

--time sets the signing time (default: now); --no-signing-time leaves the attribute out; --wrong-digest makes the
messageDigest cover other bytes, so the countersignature does not verify. The server listens on 127.0.0.1, port 0,
and writes the port to --port-file (whole, then renamed) and as "PORT <n>" to stdout.
"""

import argparse
import base64
import hashlib
import http.server
import os
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

OID_DATA = "1.2.840.113549.1.7.1"
OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_CONTENT_TYPE = "1.2.840.113549.1.9.3"
OID_MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
OID_SIGNING_TIME = "1.2.840.113549.1.9.5"
OID_TIME_STAMP_REQUEST = "1.3.6.1.4.1.311.3.2.1"
OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1"
OID_ECDSA_WITH = {"sha1": "1.2.840.10045.4.1", "sha256": "1.2.840.10045.4.3.2"}
OID_DIGEST = {"sha1": "1.3.14.3.2.26", "sha256": "2.16.840.1.101.3.4.2.1"}
HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256}


# --- DER, just what the reply needs -------------------------------------------------------------------------------

def der(tag, content):
    length = len(content)
    if length < 0x80:
        return bytes([tag, length]) + content
    size = length.to_bytes((length.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


def sequence(*items):
    return der(0x30, b"".join(items))


def set_of(*items):
    return der(0x31, b"".join(sorted(items)))


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    body = bytes([parts[0] * 40 + parts[1]])
    for part in parts[2:]:
        chunk = [part & 0x7F]
        part >>= 7
        while part:
            chunk.insert(0, 0x80 | (part & 0x7F))
            part >>= 7
        body += bytes(chunk)
    return der(0x06, body)


def integer(value):
    return der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big", signed=True))


def octets(value):
    return der(0x04, value)


def utc_time(seconds):
    return der(0x17, time.strftime("%y%m%d%H%M%SZ", time.gmtime(seconds)).encode("ascii"))


def algorithm(dotted):
    return sequence(oid(dotted), b"\x05\x00")


def read_element(data):
    """(tag, content, rest) of the first element of `data`."""
    if len(data) < 2:
        raise ValueError("short element")
    tag, length, offset = data[0], data[1], 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or len(data) < 2 + count:
            raise ValueError("bad length")
        length, offset = int.from_bytes(data[2:2 + count], "big"), 2 + count
    if len(data) < offset + length:
        raise ValueError("truncated element")
    return tag, data[offset:offset + length], data[offset + length:]


def stamped_value(request):
    """The signature value inside a TimeStampRequest."""
    tag, body, _ = read_element(request)
    if tag != 0x30:
        raise ValueError("request is not a sequence")
    tag, kind, rest = read_element(body)
    if tag != 0x06 or der(0x06, kind) != oid(OID_TIME_STAMP_REQUEST):
        raise ValueError("not a time stamp request")
    tag, content, _ = read_element(rest)
    if tag != 0x30:
        raise ValueError("no content")
    tag, _, rest = read_element(content)     # content type (data)
    tag, explicit, _ = read_element(rest)    # [0] EXPLICIT
    if tag != 0xA0:
        raise ValueError("no content value")
    tag, value, _ = read_element(explicit)
    if tag != 0x04:
        raise ValueError("content value is not an octet string")
    return value


# --- the reply ------------------------------------------------------------------------------------------------------

def countersign(options, value):
    digest_name = options.digest
    digest = hashlib.new(digest_name, value if not options.wrong_digest else value + b"\x00").digest()
    attributes = [
        sequence(oid(OID_CONTENT_TYPE), set_of(oid(OID_DATA))),
        sequence(oid(OID_MESSAGE_DIGEST), set_of(octets(digest))),
    ]
    if not options.no_signing_time:
        attributes.append(sequence(oid(OID_SIGNING_TIME), set_of(utc_time(options.time or time.time()))))
    signed_attributes = set_of(*attributes)
    key = options.signing_key
    if isinstance(key, rsa.RSAPrivateKey):
        signature = key.sign(signed_attributes, padding.PKCS1v15(), HASHES[digest_name]())
        signature_algorithm = algorithm(OID_RSA_ENCRYPTION)
    elif isinstance(key, ec.EllipticCurvePrivateKey):
        signature = key.sign(signed_attributes, ec.ECDSA(HASHES[digest_name]()))
        signature_algorithm = sequence(oid(OID_ECDSA_WITH[digest_name]))
    else:
        raise ValueError("unsupported key")
    certificate = options.signing_certificate
    issuer_and_serial = sequence(certificate.issuer.public_bytes(), integer(certificate.serial_number))
    signer_info = sequence(integer(1), issuer_and_serial, algorithm(OID_DIGEST[digest_name]),
                           b"\xA0" + signed_attributes[1:],  # [0] IMPLICIT SET OF
                           signature_algorithm, octets(signature))
    certificates = b"".join(c.public_bytes(serialization.Encoding.DER) for c in options.certificates)
    signed_data = sequence(integer(1), set_of(algorithm(OID_DIGEST[digest_name])),
                           sequence(oid(OID_DATA), der(0xA0, octets(value))),
                           der(0xA0, certificates), set_of(signer_info))
    return sequence(oid(OID_SIGNED_DATA), der(0xA0, signed_data))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "legacy-timestamp-server"

    def log_message(self, format, *args):  # noqa: A002 - quiet: tests read --log instead
        pass

    def reply(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):  # noqa: N802 - http.server's name
        options = self.server.options
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if 0 <= length <= 1 << 20 else b""
        try:
            value = stamped_value(base64.b64decode(b"".join(body.split()), validate=True))
        except ValueError as error:
            self.reply(400, str(error).encode("utf-8"), "text/plain")
            return
        if options.log:
            with self.server.log_lock, open(options.log, "a", encoding="utf-8") as log:
                log.write("POST %s %d\n" % (self.path, len(value)))
        self.reply(200, base64.encodebytes(countersign(options, value)))


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--chain", help="further certificates (PEM) for the reply's certificate bag")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--time", type=int, help="signing time, seconds since 1970 (default: now)")
    parser.add_argument("--digest", choices=sorted(OID_DIGEST), default="sha256")
    parser.add_argument("--no-signing-time", action="store_true")
    parser.add_argument("--wrong-digest", action="store_true")
    parser.add_argument("--log")
    return parser.parse_args()


def main():
    options = parse_arguments()
    with open(options.cert, "rb") as pem:
        options.signing_certificate = x509.load_pem_x509_certificate(pem.read())
    with open(options.key, "rb") as pem:
        options.signing_key = serialization.load_pem_private_key(pem.read(), password=None)
    options.certificates = [options.signing_certificate]
    if options.chain:
        with open(options.chain, "rb") as pem:
            marker = b"-----BEGIN CERTIFICATE-----"
            blocks = pem.read().split(marker)[1:]
        options.certificates += [x509.load_pem_x509_certificate(marker + block) for block in blocks]

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.options = options
    server.log_lock = threading.Lock()
    port = server.server_address[1]
    temporary = options.port_file + ".tmp"
    with open(temporary, "w", encoding="ascii") as port_file:
        port_file.write("%d\n" % port)
    os.replace(temporary, options.port_file)
    print("PORT %d" % port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

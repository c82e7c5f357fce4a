#!/usr/bin/env python3
"""Loopback HTTPS update-check service, for tests and for trying the online installation on one machine.

    update_service.py --cert server.pem --key server-key.pem --products DIR --script-key script-signing-key.pem
                      --port-file port.txt [--log requests.log] [fault switches]

It listens on 127.0.0.1, port 0, writes the port it got to --port-file (written whole, then renamed) and as
"PORT <n>" to stdout. TLS is set up by the loopback test server (tools/https-test-server).

Requests: GET [/prefix]/hearth/1.0.0.0/?reqtype=web_install|web_update&name=value...&os=..&ost=..
Names and values are percent-decoded; a query that repeats a name or does not decode is refused with 400, as is a
request without the parameters of its type (web_install: installer, apps, langid, affid; web_update: apps,
langid, affid, relname, priority; both: os, ost). `apps` names the product: DIR/<apps>/product.json,

    {"app": "qdx", "relname": "..", "relver": "..",
     "catalogs": [{"name": "core", "version": "1.2", "script": "core.xml"}],
     "languages": {"<langid>": [catalogs]},                       (optional: l10n/language of the product)
     "partner": {"relname": "..", "relver": "..", "catalogs": [...]}}   (optional)

and its scripts lie beside it. An unknown product, or a web_update whose relname and relver are the offered ones,
answers status 1. The reply names each catalog with caturlroot https://<Host>/scripts/<app>; the service serves
<root>/[<version>/]<name>.xml as the catalog's script signed with --script-key (the build's script key: an ECDSA
P-256 signature over the script, appended as "\\r\\n<!--" r||s in hex "-->").

Fault switches: --status N (a reply with that status and nothing else), --no-scripts (status 0 without any
catalog), --http-status N (that HTTP status for requests), --malformed (a reply that is not well-formed XML),
--drop (the connection is reset once the request is read), --tamper-scripts (served scripts change after signing),
--bom (replies to requests begin with a UTF-8 byte-order mark), --trickle-ms N (replies to requests are sent one
byte every N milliseconds), --reset-before-tls (every connection is reset before the TLS handshake),
--close-before-tls (every connection is closed cleanly before the TLS handshake).

Every request is appended to --log as one JSON object per line:
{"path": .., "reqtype": .., "parameters": {..}, "content_type": ..} (scripts: only the path).

Trying it by hand: `update_service.py --make-certificate DIR` writes a fresh test authority (DIR/ca.pem) and a
certificate for 127.0.0.1 and localhost it issued (DIR/server.pem, DIR/server-key.pem). Start the service with
those, then point the machine at it: HKLM "SOFTWARE\\Corvane\\XMLUpdater" "TrustedCAFile" = DIR/ca.pem and
HKLM "<product key>\\Update" "ServiceUrl" = "https://127.0.0.1:<port>/" (both REG_SZ, 64-bit view).
"""

import argparse
import datetime
import ipaddress
import json
import os
import re
import socket
import struct
import sys
import time
import urllib.parse
from xml.sax.saxutils import escape, quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "https-test-server"))
import https_test_server  # noqa: E402 - the loopback server whose TLS handling this service shares

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

REQUEST_PATH = "/hearth/1.0.0.0/"
REQUIRED = {
    "web_install": ("installer", "apps", "langid", "affid", "os", "ost"),
    "web_update": ("apps", "langid", "affid", "relname", "priority", "os", "ost"),
}
PLAIN_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")
HOST_HEADER = re.compile(r"^[A-Za-z0-9.\-]+(:[0-9]{1,5})?$|^\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$")


def make_certificate(folder):
    """A test authority and a loopback server certificate it issued; the keys never leave `folder`."""
    os.makedirs(folder, mode=0o700, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)

    def issue(subject, key, issuer, issuer_key, authority):
        builder = x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
        builder = builder.serial_number(x509.random_serial_number())
        builder = builder.not_valid_before(now - datetime.timedelta(minutes=5))
        builder = builder.not_valid_after(now + datetime.timedelta(days=30))
        builder = builder.add_extension(x509.BasicConstraints(ca=authority, path_length=None), critical=True)
        if not authority:
            builder = builder.add_extension(x509.SubjectAlternativeName(
                [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            builder = builder.add_extension(
                x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        return builder.sign(issuer_key, hashes.SHA256())

    authority_key = ec.generate_private_key(ec.SECP256R1())
    authority_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Update service test authority")])
    authority = issue(authority_name, authority_key, authority_name, authority_key, True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    server_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    server = issue(server_name, server_key, authority_name, authority_key, False)

    def write(name, data, mode):
        path = os.path.join(folder, name)
        descriptor = os.open(path + ".partial", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
        with os.fdopen(descriptor, "wb") as output:
            output.write(data)
        os.replace(path + ".partial", path)

    pem = serialization.Encoding.PEM
    write("ca.pem", authority.public_bytes(pem), 0o644)
    write("server.pem", server.public_bytes(pem), 0o644)
    write("server-key.pem", server_key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                                     serialization.NoEncryption()), 0o600)


def parse_arguments():
    if len(sys.argv) == 3 and sys.argv[1] == "--make-certificate":
        make_certificate(sys.argv[2])
        sys.exit(0)
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--products", required=True)
    parser.add_argument("--script-key", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log")
    parser.add_argument("--status", type=int)
    parser.add_argument("--no-scripts", action="store_true")
    parser.add_argument("--http-status", type=int)
    parser.add_argument("--malformed", action="store_true")
    parser.add_argument("--drop", action="store_true")
    parser.add_argument("--tamper-scripts", action="store_true")
    parser.add_argument("--bom", action="store_true")
    parser.add_argument("--trickle-ms", type=int)
    parser.add_argument("--reset-before-tls", action="store_true")
    parser.add_argument("--close-before-tls", action="store_true")
    arguments = parser.parse_args()
    arguments.routes = None  # the test server's canned routes are not used here
    return arguments


def sign_script(key, content):
    der = key.sign(content, ec.ECDSA(hashes.SHA256()))
    r, s = utils.decode_dss_signature(der)
    return content + b"\r\n<!--" + (r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex().encode("ascii") + b"-->"


class Products:
    def __init__(self, folder):
        self.folder = folder

    def find(self, app):
        if not PLAIN_NAME.match(app or ""):
            return None
        try:
            with open(os.path.join(self.folder, app, "product.json"), "r", encoding="utf-8") as product_file:
                product = json.load(product_file)
        except (OSError, ValueError):
            return None
        return product if isinstance(product, dict) else None

    @staticmethod
    def catalogs_of(product):
        """Every catalog the product names, for serving scripts."""
        found = list(product.get("catalogs", []))
        for catalogs in product.get("languages", {}).values():
            found.extend(catalogs)
        found.extend(product.get("partner", {}).get("catalogs", []))
        return found

    def script(self, app, version, name):
        product = self.find(app)
        if product is None:
            return None
        for catalog in self.catalogs_of(product):
            if catalog.get("name") == name and catalog.get("version", "") == version:
                script = catalog.get("script", "")
                if not PLAIN_NAME.match(script):
                    return None
                try:
                    with open(os.path.join(self.folder, app, script), "rb") as script_file:
                        return script_file.read()
                except OSError:
                    return None
        return None


def catalog_list(catalogs, root):
    items = []
    for catalog in catalogs:
        items.append("<catalog><caturlroot>%s</caturlroot><name>%s</name><version>%s</version></catalog>"
                     % (escape(root), escape(catalog.get("name", "")), escape(catalog.get("version", ""))))
    return "<catlist>%s</catlist>" % "".join(items)


def product_element(tag, release, catalogs, language_catalogs, root, with_scripts):
    inner = ""
    if with_scripts:
        inner = catalog_list(catalogs, root)
        if language_catalogs:
            inner += "<l10n><language>%s</language></l10n>" % catalog_list(language_catalogs, root)
    return "<%s relname=%s relver=%s><product>%s</product></%s>" % (
        tag, quoteattr(release.get("relname", "")), quoteattr(release.get("relver", "")), inner, tag)


def offer(product, parameters, root, with_scripts):
    language_catalogs = product.get("languages", {}).get(parameters["langid"], [])
    body = product_element("products", product, product.get("catalogs", []), language_catalogs, root, with_scripts)
    partner = product.get("partner")
    if partner:
        body += product_element("partner", partner, partner.get("catalogs", []), [], root, with_scripts)
    return '<?xml version="1.0" encoding="utf-8"?><productresponse status="0"><pkglist><package>%s</package>' \
           "</pkglist></productresponse>" % body


class UpdateHandler(https_test_server.Handler):
    server_version = "update-service"

    def record(self, entry):
        if self.server.log_path:
            with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def reply(self, status, body, content_type="text/xml; charset=utf-8"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_head(status, {"Content-Type": content_type}, len(data))
        self.wfile.write(data)

    def answer(self, status, body):
        """A reply to an update-check request, shaped by the reply switches."""
        data = body.encode("utf-8")
        if self.server.options.bom:
            data = b"\xef\xbb\xbf" + data
        if not self.server.options.trickle_ms:
            self.reply(status, data)
            return
        self.send_head(status, {"Content-Type": "text/xml; charset=utf-8"}, len(data))
        self.wfile.flush()
        for index in range(len(data)):
            time.sleep(self.server.options.trickle_ms / 1000.0)
            self.wfile.write(data[index:index + 1])
            self.wfile.flush()

    def origin(self):
        host = self.headers.get("Host", "")
        if not HOST_HEADER.match(host):
            host = "127.0.0.1:%d" % self.server.server_address[1]
        return "https://" + host

    def do_GET(self):  # noqa: N802 - the server's dispatch name
        target = urllib.parse.urlsplit(self.path)
        if target.path.startswith("/scripts/"):
            self.serve_script(target.path)
        elif target.path.endswith(REQUEST_PATH):
            self.answer_request(target)
        else:
            self.record({"path": self.path})
            self.reply(404, "not found", "text/plain")

    def answer_request(self, target):
        options = self.server.options
        try:
            pairs = urllib.parse.parse_qsl(target.query, keep_blank_values=True, strict_parsing=True,
                                           errors="strict")
        except (ValueError, UnicodeDecodeError):
            pairs = None
        parameters = dict(pairs or [])
        reqtype = parameters.pop("reqtype", None)
        self.record({"path": self.path, "reqtype": reqtype, "parameters": parameters,
                     "content_type": self.headers.get("Content-Type")})
        if options.drop:
            self.reset_connection()
            return
        if options.http_status is not None:
            self.answer(options.http_status, "<error>status %d</error>" % options.http_status)
            return
        if options.malformed:
            self.answer(200, '<productresponse status="0"><pkglist><package>')
            return
        if pairs is None or len(parameters) + 1 != len(pairs) or reqtype not in REQUIRED \
                or any(name not in parameters for name in REQUIRED[reqtype]):
            self.answer(400, "<error>bad request</error>")
            return
        if options.status is not None:
            self.answer(200, '<productresponse status="%d"/>' % options.status)
            return
        product = self.server.products.find(parameters["apps"])
        current = reqtype == "web_update" and product is not None \
            and parameters.get("relname") == product.get("relname") \
            and parameters.get("relver") == product.get("relver")
        if product is None or current:
            self.answer(200, '<productresponse status="1"/>')
            return
        root = "%s/scripts/%s" % (self.origin(), parameters["apps"])
        self.answer(200, offer(product, parameters, root, not options.no_scripts))

    def serve_script(self, path):
        self.record({"path": self.path})
        parts = path[len("/scripts/"):].split("/")
        if len(parts) not in (2, 3) or not parts[-1].endswith(".xml"):
            self.reply(404, "not found", "text/plain")
            return
        app, name = parts[0], parts[-1][: -len(".xml")]
        version = urllib.parse.unquote(parts[1]) if len(parts) == 3 else ""
        content = self.server.products.script(app, version, urllib.parse.unquote(name))
        if content is None:
            self.reply(404, "not found", "text/plain")
            return
        signed = sign_script(self.server.script_key, content)
        if self.server.options.tamper_scripts:
            # One more byte in front of an intact signature: what a changed script on the way looks like.
            signed = content + b" " + signed[len(content):]
        self.reply(200, signed, "text/xml")


class UpdateServer(https_test_server.Server):
    def finish_request(self, request, client_address):
        if self.options.reset_before_tls:
            request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            request.close()
            return
        if self.options.close_before_tls:
            request.close()
            return
        super().finish_request(request, client_address)

    def __init__(self, arguments):
        super().__init__(arguments)
        self.RequestHandlerClass = UpdateHandler
        self.options = arguments
        self.products = Products(arguments.products)
        with open(arguments.script_key, "rb") as key_file:
            self.script_key = serialization.load_pem_private_key(key_file.read(), password=None)
        if not isinstance(self.script_key, ec.EllipticCurvePrivateKey) \
                or not isinstance(self.script_key.curve, ec.SECP256R1):
            raise SystemExit("update-service: the script key is not a P-256 key")


def main():
    arguments = parse_arguments()
    return https_test_server.serve(UpdateServer(arguments), arguments.port_file)


if __name__ == "__main__":
    sys.exit(main())

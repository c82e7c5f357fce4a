#!/usr/bin/env python3
"""Makes app packages and bundles for tests and demos, and signs them with osslsigncode.

  appxpack.py package --out P.appx --name N --publisher P --version V [--arch A] [--resource-id R]
              [--framework] [--dependency NAME,PUBLISHER,MINVERSION]... [--file SOURCE=ENTRY]...
              [--raw-entry NAME=TEXT]... [--link-entry NAME=TARGET]...
  appxpack.py bundle --out B.appxbundle --name N --publisher P --version V --package FILE,ARCH,VERSION...
  appxpack.py sign --in FILE --out FILE --certs CHAIN.pem --key KEY.pem

Entries are written without extra fields or data descriptors, payload files deflated and a bundle's packages
stored; the block map lists every payload file with the SHA-256 of each 64 KiB block. --raw-entry and
--link-entry add entries the block map does not describe, for fixtures that must be refused.
"""

import argparse
import base64
import hashlib
import os
import subprocess
import sys
import zipfile
from xml.sax.saxutils import quoteattr, escape

BLOCK = 64 * 1024
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"


def block_map(files):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<BlockMap xmlns="http://schemas.microsoft.com/appx/2010/blockmap" HashMethod="%s">' % SHA256]
    for name, data in files:
        windows_name = name.replace("/", "\\")
        lines.append('<File Name=%s Size="%d" LfhSize="%d">' % (quoteattr(windows_name), len(data), 30 + len(name)))
        for at in range(0, len(data), BLOCK):
            digest = base64.b64encode(hashlib.sha256(data[at:at + BLOCK]).digest()).decode()
            lines.append('<Block Hash="%s"/>' % digest)
        lines.append('</File>')
    lines.append('</BlockMap>')
    return ("\n".join(lines) + "\n").encode()


def content_types(names):
    extensions = sorted({os.path.splitext(n)[1].lstrip(".").lower() for n in names if "." in n} - {"xml"})
    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">',
             '<Default Extension="xml" ContentType="application/vnd.ms-appx.manifest+xml"/>']
    for extension in extensions:
        lines.append('<Default Extension=%s ContentType="application/octet-stream"/>' % quoteattr(extension))
    lines.append('<Override PartName="/AppxBlockMap.xml" ContentType="application/vnd.ms-appx.blockmap+xml"/>')
    lines.append('</Types>')
    return ("\n".join(lines) + "\n").encode()


def write_zip(out, payload, footprint, stored_names=(), extra_entries=()):
    with zipfile.ZipFile(out, "w") as archive:
        for name, data in list(payload) + list(footprint):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_STORED if name in stored_names else zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
        for name, data, mode in extra_entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_STORED
            archive.writestr(info, data)


def package_manifest(args):
    identity = '<Identity Name=%s Publisher=%s Version=%s ProcessorArchitecture=%s%s/>' % (
        quoteattr(args.name), quoteattr(args.publisher), quoteattr(args.version), quoteattr(args.arch),
        (" ResourceId=%s" % quoteattr(args.resource_id)) if args.resource_id else "")
    dependencies = ""
    if args.dependency:
        items = []
        for text in args.dependency:
            # Publisher names hold commas: the minimum version is the last field.
            head, minimum = text.rsplit(",", 1)
            name, publisher = head.split(",", 1)
            items.append('<PackageDependency Name=%s Publisher=%s MinVersion=%s/>' % (
                quoteattr(name), quoteattr(publisher), quoteattr(minimum)))
        dependencies = "<Dependencies>%s</Dependencies>" % "".join(items)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<Package xmlns="http://schemas.microsoft.com/appx/manifest/foundation/windows10">%s'
            '<Properties><DisplayName>%s</DisplayName><PublisherDisplayName>%s</PublisherDisplayName>'
            '<Framework>%s</Framework></Properties>%s</Package>\n' % (
                identity, escape(args.display_name or args.name), escape(args.publisher),
                "true" if args.framework else "false", dependencies)).encode()


def make_package(args):
    payload = []
    for item in args.file or []:
        source, entry = item.split("=", 1)
        with open(source, "rb") as handle:
            payload.append((entry, handle.read()))
    payload.append(("AppxManifest.xml", package_manifest(args)))
    extra = [(n.split("=", 1)[0], n.split("=", 1)[1].encode(), 0o100644) for n in args.raw_entry or []]
    extra += [(n.split("=", 1)[0], n.split("=", 1)[1].encode(), 0o120777) for n in args.link_entry or []]
    names = [n for n, _ in payload] + [n for n, _, _ in extra]
    footprint = [("AppxBlockMap.xml", block_map(payload)), ("[Content_Types].xml", content_types(names))]
    write_zip(args.out, payload, footprint, extra_entries=extra)


def make_bundle(args):
    payload = []
    packages = []
    for item in args.package:
        path, arch, version = item.split(",")
        with open(path, "rb") as handle:
            data = handle.read()
        name = os.path.basename(path)
        payload.append((name, data))
        packages.append('<Package Type="application" Version=%s Architecture=%s FileName=%s Size="%d"/>' % (
            quoteattr(version), quoteattr(arch), quoteattr(name), len(data)))
    manifest = ('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<Bundle xmlns="http://schemas.microsoft.com/appx/2013/bundle" SchemaVersion="5.0">'
                '<Identity Name=%s Publisher=%s Version=%s/><Packages>%s</Packages></Bundle>\n' % (
                    quoteattr(args.name), quoteattr(args.publisher), quoteattr(args.version), "".join(packages)))
    payload.append(("AppxMetadata/AppxBundleManifest.xml", manifest.encode()))
    names = [n for n, _ in payload]
    footprint = [("AppxBlockMap.xml", block_map(payload)), ("[Content_Types].xml", content_types(names))]
    write_zip(args.out, payload, footprint, stored_names={n for n, _ in payload if n.endswith(".appx")})


def sign(args):
    command = ["osslsigncode", "sign", "-certs", args.certs, "-key", args.key, "-h", "sha256",
               "-in", args.input, "-out", args.out]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.stderr.write(result.stdout.decode(errors="replace"))
        sys.exit(result.returncode)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    package = commands.add_parser("package")
    bundle = commands.add_parser("bundle")
    for sub in (package, bundle):
        sub.add_argument("--out", required=True)
        sub.add_argument("--name", required=True)
        sub.add_argument("--publisher", required=True)
        sub.add_argument("--version", required=True)
    package.add_argument("--arch", default="neutral")
    package.add_argument("--resource-id", default="")
    package.add_argument("--display-name", default="")
    package.add_argument("--framework", action="store_true")
    package.add_argument("--dependency", action="append")
    package.add_argument("--file", action="append")
    package.add_argument("--raw-entry", action="append")
    package.add_argument("--link-entry", action="append")
    bundle.add_argument("--package", action="append", required=True)
    signer = commands.add_parser("sign")
    signer.add_argument("--in", dest="input", required=True)
    signer.add_argument("--out", required=True)
    signer.add_argument("--certs", required=True)
    signer.add_argument("--key", required=True)
    args = parser.parse_args()
    {"package": make_package, "bundle": make_bundle, "sign": sign}[args.command](args)


if __name__ == "__main__":
    main()

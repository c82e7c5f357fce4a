#!/usr/bin/env python3
"""Writes the four BCJ2 streams (main, call, jump, rc) of the one BCJ2 folder of a .7z archive to PREFIX.main, .call,
.jump and .rc. The archive header must not be compressed (7zz -mhc=off); the streams may pass through LZMA or Copy."""
import lzma
import struct
import sys

BCJ2 = bytes([0x03, 0x03, 0x01, 0x1B])
LZMA = bytes([0x03, 0x01, 0x01])
COPY = bytes([0x00])


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def byte(self):
        self.pos += 1
        return self.data[self.pos - 1]

    def bytes(self, count):
        self.pos += count
        return self.data[self.pos - count:self.pos]

    def number(self):
        first, mask, value = self.byte(), 0x80, 0
        for i in range(8):
            if first & mask == 0:
                return value | ((first & (mask - 1)) << (8 * i))
            value |= self.byte() << (8 * i)
            mask >>= 1
        return value

    def expect(self, value):
        got = self.byte()
        if got != value:
            sys.exit(f"unexpected property {got:#x} at {self.pos - 1}, wanted {value:#x}")


def read_folder(r):
    coders = []
    for _ in range(r.number()):
        flags = r.byte()
        codec = r.bytes(flags & 0x0F)
        ins, outs = (r.number(), r.number()) if flags & 0x10 else (1, 1)
        props = r.bytes(r.number()) if flags & 0x20 else b""
        coders.append({"codec": codec, "ins": ins, "outs": outs, "props": props})
    total_in = sum(c["ins"] for c in coders)
    total_out = sum(c["outs"] for c in coders)
    binds = [(r.number(), r.number()) for _ in range(total_out - 1)]
    packed_count = total_in - len(binds)
    if packed_count == 1:
        bound = {i for i, _ in binds}
        packed = [next(i for i in range(total_in) if i not in bound)]
    else:
        packed = [r.number() for _ in range(packed_count)]
    return {"coders": coders, "binds": binds, "packed": packed}


def main(archive, prefix):
    data = open(archive, "rb").read()
    if data[:6] != b"7z\xbc\xaf\x27\x1c":
        sys.exit("not a 7z archive")
    next_offset, next_size = struct.unpack_from("<QQ", data, 12)
    r = Reader(data[32 + next_offset:32 + next_offset + next_size])
    r.expect(0x01)  # header
    r.expect(0x04)  # main streams
    r.expect(0x06)  # pack info
    pack_pos, pack_count = r.number(), r.number()
    r.expect(0x09)
    pack_sizes = [r.number() for _ in range(pack_count)]
    while r.byte() != 0x00:
        pass
    r.expect(0x07)  # coders
    r.expect(0x0B)
    if r.number() != 1 or r.byte() != 0:
        sys.exit("one folder expected")
    folder = read_folder(r)
    r.expect(0x0C)
    out_sizes = [r.number() for _ in range(sum(c["outs"] for c in folder["coders"]))]

    offset = 32 + pack_pos
    pack_data = []
    for size in pack_sizes:
        pack_data.append(data[offset:offset + size])
        offset += size

    coders = folder["coders"]
    first_in, first_out = [], []
    i = o = 0
    for c in coders:
        first_in.append(i)
        first_out.append(o)
        i += c["ins"]
        o += c["outs"]

    def stream_into(in_index):
        if in_index in folder["packed"]:
            return pack_data[folder["packed"].index(in_index)]
        out_index = next(o for i, o in folder["binds"] if i == in_index)
        number = max(n for n in range(len(coders)) if first_out[n] <= out_index)
        coder = coders[number]
        source = stream_into(first_in[number])
        size = out_sizes[out_index]
        if coder["codec"] == COPY:
            return source[:size]
        if coder["codec"] != LZMA:
            sys.exit(f"unexpected coder {coder['codec'].hex()}")
        p, dictionary = coder["props"][0], struct.unpack_from("<I", coder["props"], 1)[0]
        lzma_filter = {"id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": p % 9, "lp": (p // 9) % 5,
                       "pb": p // 45}
        decoder = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[lzma_filter])
        return decoder.decompress(source, max_length=size)

    number = next(n for n, c in enumerate(coders) if c["codec"] == BCJ2)
    for j, name in enumerate(["main", "call", "jump", "rc"]):
        with open(f"{prefix}.{name}", "wb") as out:
            out.write(stream_into(first_in[number] + j))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])

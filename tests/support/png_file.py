"""PNG files as the tests read them, without libraries Python lacks: what
zq5-term writes (indexed colour) and what ansilove writes."""
import struct
import zlib


def read_png(path: str):
    """(width, height, rows of RGB tuples) of a non-interlaced PNG, with a
    palette (any depth) or 8-bit RGB."""
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG file")
    pos, idat, palette = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
    raw = zlib.decompress(idat)
    channels = 3 if colour == 2 else 1
    step = max(1, depth * channels // 8)
    stride = (width * depth * channels + 7) // 8
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        line = unfilter(raw[at], bytearray(raw[at + 1:at + 1 + stride]), previous, step)
        at += 1 + stride
        previous = line
        if colour == 3:
            per_byte = 8 // depth
            mask = (1 << depth) - 1
            rows.append([palette[(line[x // per_byte] >> (8 - depth * (x % per_byte + 1))) & mask]
                         for x in range(width)])
        else:
            rows.append([tuple(line[x * 3:x * 3 + 3]) for x in range(width)])
    return width, height, rows


def unfilter(kind: int, line: bytearray, previous: bytearray, step: int) -> bytearray:
    for i in range(len(line)):
        left = line[i - step] if i >= step else 0
        up, up_left = previous[i], previous[i - step] if i >= step else 0
        if kind == 1:
            line[i] = (line[i] + left) & 0xFF
        elif kind == 2:
            line[i] = (line[i] + up) & 0xFF
        elif kind == 3:
            line[i] = (line[i] + (left + up) // 2) & 0xFF
        elif kind == 4:
            guess = left + up - up_left
            near = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                       (abs(guess - up_left), 2, up_left))
            line[i] = (line[i] + near[2]) & 0xFF
    return line

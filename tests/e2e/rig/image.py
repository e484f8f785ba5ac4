"""Screenshots as data: RGB pixels read from a PPM capture, written out as PNG.

`import` captures in PPM (trivial to read); the PNG written next to it is for
people (artifacts, docs).
"""

import struct
import zlib
from collections import Counter
from dataclasses import dataclass


@dataclass
class Image:
    width: int
    height: int
    rgb: bytes          # row after row, three bytes a pixel

    def pixel(self, x: int, y: int) -> tuple:
        i = 3 * (y * self.width + x)
        return tuple(self.rgb[i:i + 3])

    def crop(self, x: int, y: int, width: int, height: int) -> "Image":
        x, y = max(0, x), max(0, y)
        x2, y2 = min(self.width, x + width), min(self.height, y + height)
        rows = [self.rgb[3 * (r * self.width + x):3 * (r * self.width + x2)] for r in range(y, y2)]
        return Image(max(0, x2 - x), max(0, y2 - y), b"".join(rows))

    def colors(self) -> Counter:
        """How often each colour occurs."""
        data = self.rgb
        return Counter(data[i:i + 3] for i in range(0, len(data), 3))

    def fraction(self, color: tuple, tolerance: int = 8) -> float:
        """Share of pixels within `tolerance` (per channel) of `color`."""
        hits = sum(n for c, n in self.colors().items()
                   if all(abs(a - b) <= tolerance for a, b in zip(c, color)))
        return hits / max(1, self.width * self.height)

    def distinct_colors(self) -> int:
        return len(self.colors())

    def write_png(self, path: str) -> None:
        stride = 3 * self.width
        raw = b"".join(b"\x00" + self.rgb[y * stride:(y + 1) * stride] for y in range(self.height))

        def chunk(kind: bytes, body: bytes) -> bytes:
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n"
                    + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 6))
                    + chunk(b"IEND", b""))


def parse_color(text: str) -> tuple:
    """'#rrggbb' to (r, g, b)."""
    text = text.lstrip("#")
    return tuple(int(text[i:i + 2], 16) for i in (0, 2, 4))


def read_ppm(data: bytes) -> Image:
    """A binary PPM (P6, maxval 255), as `import ... ppm:-` writes it."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError(f"unsupported PPM ({magic!r}, maxval {maxval})")
    pixels = data[pos + 1:pos + 1 + 3 * width * height]
    if len(pixels) != 3 * width * height:
        raise ValueError("truncated PPM")
    return Image(width, height, pixels)

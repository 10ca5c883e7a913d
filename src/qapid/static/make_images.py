#!/usr/bin/python3
"""Draws the images of the agent's web pages into media/ beside this script:
the vendor logo and its background tile (GIF), the site icon (ICO holding a
PNG), and the information, error, warning, padlock and spacer symbols (PNG).

Every image is drawn here from circles, polygons and a small bitmap font and
written with the standard library alone (zlib and struct; GIF through our own
LZW coder), so the output is the same on every machine:

    /usr/bin/python3 src/qapid/static/make_images.py

The build embeds the files it writes; run it again after changing a drawing
and commit the images with the change."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
MEDIA = os.path.join(HERE, "media")

# Colours of the style sheet: ink, headline green, panel greys.
INK = (0x11, 0x15, 0x35)
GREEN = (0x5D, 0x72, 0x32)
PANEL = (0xE7, 0xE8, 0xEB)
WHITE = (0xFF, 0xFF, 0xFF)

# A 5x7 bitmap font with the letters the logo needs.
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "G": ["01110", "10001", "10000", "10111", "10001", "10001", "01111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "S": ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "V": ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    "!": ["00100", "00100", "00100", "00100", "00100", "00000", "00100"],
    "i": ["00100", "00000", "01100", "00100", "00100", "00100", "01110"],
    " ": ["00000"] * 7,
}


# ---- canvas ---------------------------------------------------------------------

class Canvas:
    """RGBA pixels; shapes are drawn with 4x4 supersampling for soft edges."""

    def __init__(self, width, height, background=(0, 0, 0, 0)):
        self.width, self.height = width, height
        self.pixels = [list(background) for _ in range(width * height)]

    def blend(self, x, y, colour, coverage):
        if not (0 <= x < self.width and 0 <= y < self.height) or coverage <= 0:
            return
        p = self.pixels[y * self.width + x]
        a = coverage * (colour[3] if len(colour) > 3 else 255) / 255.0
        out_a = a + p[3] / 255.0 * (1 - a)
        for i in range(3):
            src = colour[i] * a
            dst = p[i] * p[3] / 255.0 * (1 - a)
            p[i] = int(round((src + dst) / out_a)) if out_a else 0
        p[3] = int(round(out_a * 255))

    def shape(self, inside, colour, box=None):
        """Fills the points for which inside(x, y) holds (pixel centres at .5)."""
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        steps = [(i + 0.5) / 4 for i in range(4)]
        for y in range(max(0, y0), min(self.height, y1)):
            for x in range(max(0, x0), min(self.width, x1)):
                hits = sum(1 for sy in steps for sx in steps if inside(x + sx, y + sy))
                self.blend(x, y, colour, hits / 16.0)

    def circle(self, cx, cy, r, colour):
        self.shape(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r, colour,
                   (int(cx - r) - 1, int(cy - r) - 1, int(cx + r) + 2, int(cy + r) + 2))

    def rect(self, x0, y0, x1, y1, colour):
        self.shape(lambda x, y: x0 <= x <= x1 and y0 <= y <= y1, colour,
                   (int(x0) - 1, int(y0) - 1, int(x1) + 2, int(y1) + 2))

    def polygon(self, points, colour):
        def inside(x, y):
            hit = False
            for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
                if (ay > y) != (by > y) and x < (bx - ax) * (y - ay) / (by - ay) + ax:
                    hit = not hit
            return hit
        self.shape(inside, colour)

    def text(self, x, y, words, scale, colour):
        for ch in words:
            for row, bits in enumerate(FONT[ch]):
                for col, bit in enumerate(bits):
                    if bit == "1":
                        self.rect(x + col * scale, y + row * scale,
                                  x + (col + 1) * scale - 0.01, y + (row + 1) * scale - 0.01,
                                  colour)
            x += 6 * scale


# ---- PNG -----------------------------------------------------------------------

def png(canvas):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = bytearray()
    for y in range(canvas.height):
        raw.append(0)  # no filter
        for x in range(canvas.width):
            raw.extend(canvas.pixels[y * canvas.width + x])
    header = struct.pack(">IIBBBBB", canvas.width, canvas.height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


# ---- GIF ------------------------------------------------------------------------

def lzw(indices, min_code_size):
    """GIF's variable-length LZW, codes packed least significant bit first."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    out, acc, nbits = bytearray(), 0, 0

    def put(code, size):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += size
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8

    def fresh():
        return {bytes([i]): i for i in range(clear)}, end + 1, min_code_size + 1

    table, next_code, size = fresh()
    put(clear, size)
    word = b""
    for index in indices:
        longer = word + bytes([index])
        if longer in table:
            word = longer
            continue
        put(table[word], size)
        table[longer] = next_code
        next_code += 1
        if next_code > (1 << size) and size < 12:
            size += 1
        if next_code == 4096:
            put(clear, size)
            table, next_code, size = fresh()
        word = bytes([index])
    if word:
        put(table[word], size)
    put(end, size)
    if nbits:
        out.append(acc & 0xFF)
    return bytes(out)


def gif(canvas):
    """A GIF with the canvas's colours (at most 256, alpha ignored)."""
    colours, indices = [], []
    for p in canvas.pixels:
        rgb = tuple(p[:3])
        if rgb not in colours:
            colours.append(rgb)
        indices.append(colours.index(rgb))
    assert len(colours) <= 256, len(colours)
    bits = max(1, (len(colours) - 1).bit_length())
    palette = b"".join(bytes(c) for c in colours) + b"\0" * 3 * ((1 << bits) - len(colours))
    min_code_size = max(2, bits)
    data = lzw(indices, min_code_size)
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HHBBB", canvas.width, canvas.height, 0x80 | (bits - 1), 0, 0)
            + palette + b"," + struct.pack("<HHHHB", 0, 0, canvas.width, canvas.height, 0)
            + bytes([min_code_size]) + blocks + b"\0;")


def quantise(canvas, levels):
    """Folds every pixel onto the nearest of the given colours (for GIF)."""
    for p in canvas.pixels:
        best = min(levels, key=lambda c: sum((p[i] - c[i]) ** 2 for i in range(3)))
        p[:] = [best[0], best[1], best[2], 255]


def ramp(a, b, n):
    return [tuple(int(round(a[i] + (b[i] - a[i]) * k / (n - 1))) for i in range(3))
            for k in range(n)]


# ---- the images -----------------------------------------------------------------

def vendor_logo():
    """The product mark: a green disc with a white T, then the name."""
    c = Canvas(176, 48, PANEL + (255,))
    c.circle(24, 24, 19, GREEN + (255,))
    c.rect(14, 13, 34, 17, WHITE + (255,))
    c.rect(22, 13, 26, 36, WHITE + (255,))
    c.text(50, 8, "TARVEX", 3, INK + (255,))
    c.text(51, 34, "HOST AGENT", 1, GREEN + (255,))
    quantise(c, ramp(PANEL, GREEN, 8) + ramp(PANEL, INK, 8)[1:] + ramp(GREEN, WHITE, 8)[1:])
    return gif(c)


def vendor_tile():
    """The logo cell's background: a soft vertical fade from white to panel grey."""
    c = Canvas(8, 64)
    for y in range(64):
        shade = ramp(WHITE, PANEL, 64)[y]
        for x in range(8):
            c.pixels[y * 8 + x] = list(shade) + [255]
    quantise(c, ramp(WHITE, PANEL, 16))
    return gif(c)


def symbol(fill, mark, mark_colour, triangle=False):
    c = Canvas(16, 16)
    if triangle:
        c.polygon([(8, 1), (15.5, 14.5), (0.5, 14.5)], fill + (255,))
        c.text(5.5, 4.5, mark, 1, mark_colour + (255,))
    else:
        c.circle(8, 8, 7.5, fill + (255,))
        if mark == "x":
            c.polygon([(4, 5), (5, 4), (12, 11), (11, 12)], mark_colour + (255,))
            c.polygon([(11, 4), (12, 5), (5, 12), (4, 11)], mark_colour + (255,))
        else:
            c.text(5.5, 4.5, mark, 1, mark_colour + (255,))
    return png(c)


def padlock():
    c = Canvas(16, 16)
    ring = lambda x, y: 3.2 ** 2 <= (x - 8) ** 2 + (y - 7) ** 2 <= 4.6 ** 2 and y <= 7.5
    c.shape(ring, INK + (255,))
    c.rect(4.5, 6.5, 8.9, 8.5, INK + (255,))
    c.rect(11.1, 6.5, 12.5, 8.5, INK + (255,))
    c.rect(2.5, 8, 13.5, 15, (0xD4, 0xA0, 0x17, 255))
    c.rect(7.3, 10, 8.7, 13, INK + (255,))
    return png(c)


def site_icon():
    """An ICO whose single image is a 32x32 PNG of the logo's disc."""
    c = Canvas(32, 32)
    c.circle(16, 16, 15.5, GREEN + (255,))
    c.rect(8, 7, 24, 10.5, WHITE + (255,))
    c.rect(14.2, 7, 17.8, 26, WHITE + (255,))
    image = png(c)
    return (struct.pack("<HHH", 0, 1, 1) +
            struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(image), 6 + 16) + image)


def spacer():
    return png(Canvas(1, 1))


def main():
    os.makedirs(MEDIA, exist_ok=True)
    images = {
        "vendor.gif": vendor_logo(),
        "vendor_bg.gif": vendor_tile(),
        "favicon.ico": site_icon(),
        "info.png": symbol((0x2F, 0x5D, 0xA8), "i", WHITE),
        "error.png": symbol((0xC0, 0x1F, 0x1F), "x", WHITE),
        "warning.png": symbol((0xF2, 0xB7, 0x05), "!", INK, triangle=True),
        "lock.png": padlock(),
        "spacer.png": spacer(),
    }
    for name, data in images.items():
        with open(os.path.join(MEDIA, name), "wb") as f:
            f.write(data)
        print("%-14s %6d bytes" % (name, len(data)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the chat-view kit's pictures (bubbles, input field, buttons, delivery marks, wallpaper) into
resources/images, each drawn 4x and averaged. Run from the repository root; only the standard library
is needed."""
import math
import struct
import zlib
from pathlib import Path

SS = 4
OUT = Path("resources/images")


def png(path, pixels):
    h, w = len(pixels), len(pixels[0])
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in pixels)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    path.write_bytes(data)


def hexrgb(text):
    return tuple(int(text[i:i + 2], 16) for i in (1, 3, 5))


def render(w, h, layers):
    """layers: list of (coverage(x, y) -> bool, (r, g, b, a)) painted in order."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for i in range(SS):
                for j in range(SS):
                    px, py = x + (i + 0.5) / SS, y + (j + 0.5) / SS
                    r = g = b = a = 0.0
                    for shape, (cr, cg, cb, ca) in layers:
                        if shape(px, py):
                            na = ca / 255.0
                            r, g, b = r * (1 - na) + cr * na, g * (1 - na) + cg * na, b * (1 - na) + cb * na
                            a = a + na * (1 - a)
                    acc[0] += r; acc[1] += g; acc[2] += b; acc[3] += a
            n = SS * SS
            a = acc[3] / n
            if a <= 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(int(round(min(255, c / n / a))) for c in acc[:3]) + (int(round(a * 255)),))
        rows.append(row)
    return rows


def rounded(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) <= width / 2


def disc(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) <= r


def segment(ax, ay, bx, by, width):
    def inside(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) <= width / 2
    return inside


def rgba(text, a=255):
    return hexrgb(text) + (a,)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, fill, stroke in (("Outgoing", "#DCF8C6", "#A9D18E"), ("Incoming", "#FFFFFF", "#C8C8C8")):
        for kind in ("Full", "Partial"):
            for suffix, shade in (("", 1.0), ("HL", 0.88)):
                f = tuple(int(c * shade) for c in hexrgb(fill)) + (255,)
                png(OUT / f"TGBubble{name}{kind}{suffix}.png",
                    render(36, 36, [(rounded(0, 0, 36, 36, 15), rgba(stroke)), (rounded(1, 1, 35, 35, 14), f)]))
    png(OUT / "TGInputFieldBackground.png",
        render(60, 28, [(rounded(0, 0, 60, 28, 13), rgba("#C8C8CD")), (rounded(1, 1, 59, 27, 12), rgba("#FFFFFF"))]))
    grey = rgba("#7F7F85")
    png(OUT / "TGAttachButton.png", render(30, 30, [(ring(15, 15, 11, 2.2), grey), (segment(15, 9, 15, 21, 2.2), grey),
                                                    (segment(9, 15, 21, 15, 2.2), grey)]))
    png(OUT / "TGMicButton.png", render(30, 30, [(rounded(11, 4, 19, 18, 4), grey),
                                                 (lambda x, y: y >= 14 and abs(math.hypot(x - 15, y - 14) - 8) <= 1, grey),
                                                 (segment(15, 22, 15, 26, 2), grey)]))
    green = rgba("#3BAB3D")
    check = [(segment(1, 6, 4.5, 9.5, 1.6), green), (segment(4.5, 9.5, 11, 1.5, 1.6), green)]
    png(OUT / "TGMessageCheckmark1.png", render(12, 11, check))
    png(OUT / "TGMessageCheckmark2.png", render(12, 11, check))
    png(OUT / "TGClockGreenComplete.png", render(15, 15, [(ring(7.5, 7.5, 6, 1.4), green),
                                                          (segment(7.5, 7.5, 7.5, 3.5, 1.4), green),
                                                          (segment(7.5, 7.5, 10.5, 7.5, 1.4), green)]))
    blue = rgba("#007AFF")
    png(OUT / "TGUserInfo.png", render(28, 28, [(ring(14, 14, 12, 2), blue), (disc(14, 8.5, 1.6), blue),
                                                (segment(14, 12.5, 14, 20, 2.4), blue)]))
    # Stretched over the whole chat: a soft plain green.
    png(OUT / "TGWallpaper.png", render(8, 8, [(lambda x, y: True, rgba("#DDE7D8"))]))


if __name__ == "__main__":
    main()

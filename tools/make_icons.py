#!/usr/bin/env python3
"""Draws the tab bar and lateral menu icons (30x30 PNG), the member placeholder picture and the unread dot
into resources/images, each drawn 4x and averaged.

Run from the repository root: tools/make_icons.py. Only the standard library is needed."""
import math
import struct
import zlib
from pathlib import Path

SIZE, SS = 30, 4


def png(path, pixels):
    size = len(pixels)
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in pixels)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    path.write_bytes(data)


def draw(shape, rgb, size=SIZE):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            hits = sum(shape((x + (i + 0.5) / SS) / size, (y + (j + 0.5) / SS) / size)
                       for i in range(SS) for j in range(SS))
            row.append((*rgb, round(255 * hits / (SS * SS))))
        rows.append(row)
    return rows


def paint(layers, size):
    """Layers of (shape, rgb), later ones over earlier ones; each pixel is covered in proportion."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            r = g = b = a = 0.0
            for shape, rgb in layers:
                hits = sum(shape((x + (i + 0.5) / SS) / size, (y + (j + 0.5) / SS) / size)
                           for i in range(SS) for j in range(SS)) / (SS * SS)
                r, g, b = (c * (1 - hits) + n * hits for c, n in zip((r, g, b), rgb))
                a = a * (1 - hits) + hits
            row.append(tuple(round(v) for v in (r / a if a else 0, g / a if a else 0, b / a if a else 0)) +
                       (round(255 * a),))
        rows.append(row)
    return rows


def rect(x, y, x0, y0, x1, y1):
    return x0 <= x <= x1 and y0 <= y <= y1


def ring(x, y, cx, cy, r0, r1):
    d = math.hypot(x - cx, y - cy)
    return r0 <= d <= r1


def frame(x, y, x0, y0, x1, y1, t):
    return rect(x, y, x0, y0, x1, y1) and not rect(x, y, x0 + t, y0 + t, x1 - t, y1 - t)


def news(x, y):  # a page with a headline and text lines
    lines = any(rect(x, y, 0.30, l, 0.70, l + 0.05) for l in (0.45, 0.58, 0.71))
    return frame(x, y, 0.18, 0.12, 0.82, 0.88, 0.07) or rect(x, y, 0.30, 0.24, 0.70, 0.35) or lines


def bubble(x, y, x0, y0, x1, y1, tail_left):
    body = frame(x, y, x0, y0, x1, y1, 0.07)
    tx = x0 + 0.08 if tail_left else x1 - 0.08
    tail = y1 <= y <= y1 + 0.12 and abs(x - tx) <= 0.06 * (1 - (y - y1) / 0.12)
    return body or tail


def discussions(x, y):  # two overlapping speech bubbles
    return bubble(x, y, 0.08, 0.12, 0.62, 0.52, True) or (
        bubble(x, y, 0.38, 0.40, 0.92, 0.78, False) and not rect(x, y, 0.40, 0.42, 0.62, 0.52))


def conversations(x, y):  # one speech bubble with three dots
    dots = any(math.hypot(x - cx, y - 0.45) <= 0.055 for cx in (0.33, 0.50, 0.67))
    return bubble(x, y, 0.10, 0.18, 0.90, 0.72, True) or dots


def contacts(x, y):  # a head and shoulders
    head = math.hypot(x - 0.5, y - 0.33) <= 0.17
    shoulders = y >= 0.58 and y <= 0.88 and math.hypot((x - 0.5) / 0.36, (y - 0.88) / 0.30) <= 1
    return head or shoulders


def settings(x, y):  # a cog
    a, d = math.atan2(y - 0.5, x - 0.5), math.hypot(x - 0.5, y - 0.5)
    tooth = d <= 0.42 and math.cos(8 * a) > 0.35
    return (ring(x, y, 0.5, 0.5, 0.14, 0.32) or (tooth and d >= 0.28))


def main():
    GREY, DARK, WHITE = (0x6B, 0x6B, 0x6B), (0x33, 0x33, 0x33), (0xFF, 0xFF, 0xFF)
    out = Path(__file__).resolve().parent.parent / "resources" / "images"
    out.mkdir(parents=True, exist_ok=True)
    tabs = {"news": news, "discussions": discussions, "conversations": conversations, "contacts": contacts,
            "settings": settings}
    for name, shape in tabs.items():
        png(out / f"tabbar_{name}.png", draw(shape, GREY))
        png(out / f"tabbar_{name}_active.png", draw(shape, WHITE))
    for name, shape in {"news": news, "discussions": discussions, "chats": conversations, "contacts": contacts}.items():
        png(out / f"lt_menu_{name}_dark.png", draw(shape, DARK))

    def disc(x, y):
        return math.hypot(x - 0.5, y - 0.5) <= 0.5

    def person(x, y):  # a head and shoulders inside the disc
        head = math.hypot(x - 0.5, y - 0.38) <= 0.16
        shoulders = y >= 0.60 and math.hypot((x - 0.5) / 0.30, (y - 0.86) / 0.28) <= 1
        return disc(x, y) and (head or shoulders)

    png(out / "empty_profile.png", paint([(disc, (0xC8, 0xCF, 0xD6)), (person, WHITE)], 120))
    png(out / "badge_dot.png", draw(disc, (0xE5, 0x39, 0x35), 20))
    engine_screen_icons(out)


# The chat engine's screens: default pictures of a member and of a group, the list's two bar buttons and the
# message status marks.
def engine_screen_icons(out):
    WHITE = (0xFF, 0xFF, 0xFF)
    def disc(x, y):
        return math.hypot(x - 0.5, y - 0.5) <= 0.5

    def person(x, y):  # a head and shoulders inside the disc
        head = math.hypot(x - 0.5, y - 0.38) <= 0.16
        shoulders = y >= 0.60 and math.hypot((x - 0.5) / 0.30, (y - 0.86) / 0.28) <= 1
        return disc(x, y) and (head or shoulders)


    # The chat engine's screens: default pictures of a member and of a group, and the list's two bar buttons.
    def group(x, y):  # two heads and shoulders inside the disc
        heads = any(math.hypot(x - cx, y - 0.40) <= 0.11 for cx in (0.36, 0.64))
        shoulders = y >= 0.58 and any(math.hypot((x - cx) / 0.20, (y - 0.82) / 0.22) <= 1 for cx in (0.36, 0.64))
        return disc(x, y) and (heads or shoulders)

    def pencil(x, y):  # a pencil on the diagonal
        u, v = (x - y) / math.sqrt(2), (x + y - 1) / math.sqrt(2)
        return abs(u) <= 0.09 and -0.30 <= v <= 0.42 or (abs(u) <= 0.09 * (v + 0.48) / 0.18 and -0.48 <= v < -0.30)

    def history(x, y):  # a clock face with hands
        hands = rect(x, y, 0.47, 0.26, 0.53, 0.52) or rect(x, y, 0.47, 0.47, 0.70, 0.53)
        return ring(x, y, 0.5, 0.5, 0.33, 0.41) or hands

    png(out / "avatar.png", paint([(disc, (0xB0, 0xBE, 0xC5)), (person, WHITE)], 120))
    png(out / "group-conversation-avatar.png", paint([(disc, (0x90, 0xA4, 0xAE)), (group, WHITE)], 120))
    png(out / "baseline_create_black_24pt.png", draw(pencil, (0, 0, 0), 24))
    png(out / "baseline_history_black_24pt.png", draw(history, (0, 0, 0), 24))

    # The message status marks of the engine's bubbles (16 x 16).
    def watch(x, y):  # a small clock
        hands = rect(x, y, 0.45, 0.22, 0.55, 0.52) or rect(x, y, 0.45, 0.45, 0.74, 0.55)
        return ring(x, y, 0.5, 0.5, 0.34, 0.46) or hands

    def stroke(x, y, x0, y0, x1, y1, t):
        dx, dy = x1 - x0, y1 - y0
        k = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - x0 - k * dx, y - y0 - k * dy) <= t

    def check(x, y):
        return stroke(x, y, 0.12, 0.55, 0.38, 0.80, 0.08) or stroke(x, y, 0.38, 0.80, 0.90, 0.22, 0.08)

    def double_check(x, y):
        return (stroke(x, y, 0.02, 0.55, 0.26, 0.80, 0.07) or stroke(x, y, 0.26, 0.80, 0.70, 0.22, 0.07) or
                stroke(x, y, 0.44, 0.80, 0.98, 0.22, 0.07))

    def failed(x, y):  # a disc with an exclamation mark cut out
        mark = rect(x, y, 0.44, 0.20, 0.56, 0.60) or math.hypot(x - 0.5, y - 0.76) <= 0.07
        return disc(x, y) and not mark

    png(out / "chat_watch.png", draw(watch, (0x80, 0x80, 0x80), 16))
    png(out / "chat_check.png", draw(check, (0x80, 0x80, 0x80), 16))
    png(out / "chat_double_check.png", draw(double_check, (0x35, 0x86, 0xF7), 16))
    png(out / "chat_failed.png", draw(failed, (0xE5, 0x39, 0x35), 16))


if __name__ == "__main__":
    main()

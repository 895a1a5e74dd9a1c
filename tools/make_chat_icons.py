#!/usr/bin/env python3
"""Draws the conversation screen's marks and buttons into resources/images: delivery checks and the
error mark, the play and download marks, the empty picture and group placeholders, and the send, attach,
microphone, back, video and settings buttons. Each shape is drawn 4x and averaged.

Run from the repository root: tools/make_chat_icons.py. Only the standard library is needed."""
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from make_icons import paint, png  # noqa: E402  (the same 4x drawing and PNG writer)


def segment(x, y, x0, y0, x1, y1, t):
    dx, dy = x1 - x0, y1 - y0
    k = max(0.0, min(1.0, ((x - x0) * dx + (y - y0) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - x0 - k * dx, y - y0 - k * dy) <= t


def disc(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) <= r


def check(x, y):
    return segment(x, y, 0.12, 0.55, 0.40, 0.82, 0.09) or segment(x, y, 0.40, 0.82, 0.90, 0.22, 0.09)


def cross(x, y):
    return segment(x, y, 0.32, 0.32, 0.68, 0.68, 0.08) or segment(x, y, 0.68, 0.32, 0.32, 0.68, 0.08)


def triangle(x, y):  # play sign pointing right
    return 0.38 <= x <= 0.74 and abs(y - 0.5) <= (0.74 - x) * 0.62


def arrow_down(x, y):
    return segment(x, y, 0.5, 0.25, 0.5, 0.68, 0.07) or segment(x, y, 0.30, 0.50, 0.5, 0.72, 0.07) or \
        segment(x, y, 0.70, 0.50, 0.5, 0.72, 0.07)


def picture(x, y):  # a frame with a mountain and a sun
    inside = 0.12 <= x <= 0.88 and 0.2 <= y <= 0.8
    mountain = y >= 0.8 - (0.35 - abs(x - 0.45)) and inside
    return mountain or (math.hypot(x - 0.70, y - 0.35) <= 0.07)


def group(x, y):  # two heads and shoulders
    def person(cx, s):
        head = math.hypot(x - cx, y - 0.40) <= 0.12 * s
        body = y >= 0.58 and math.hypot((x - cx) / (0.22 * s), (y - 0.82) / 0.22) <= 1
        return head or body
    return math.hypot(x - 0.5, y - 0.5) <= 0.5 and (person(0.36, 0.9) or person(0.64, 1.0))


def plane(x, y):  # paper plane: send
    return abs(y - 0.5) <= (0.85 - x) * 0.5 and x >= 0.18 and not (x < 0.40 and abs(y - 0.5) < 0.06)


def clip(x, y):  # paper clip: attach
    d = math.hypot(x - 0.5, y - 0.30)
    top = 0.13 <= d <= 0.19 and y <= 0.30
    sides = (abs(x - 0.34) <= 0.03 or abs(x - 0.66) <= 0.03) and 0.30 <= y <= 0.78
    d2 = math.hypot(x - 0.5, y - 0.78)
    bottom = 0.13 <= d2 <= 0.19 and y >= 0.78
    return top or sides or bottom


def mic(x, y):
    body = abs(x - 0.5) <= 0.12 and 0.15 <= y <= 0.55 or math.hypot(x - 0.5, y - 0.55) <= 0.12
    stand = segment(x, y, 0.5, 0.72, 0.5, 0.86, 0.03)
    return body or stand


def chevron(x, y):
    return segment(x, y, 0.62, 0.2, 0.35, 0.5, 0.07) or segment(x, y, 0.35, 0.5, 0.62, 0.8, 0.07)


def camera(x, y):
    body = 0.12 <= x <= 0.62 and 0.30 <= y <= 0.70
    lens = x >= 0.62 and x <= 0.88 and abs(y - 0.5) <= (x - 0.62) * 0.8
    return body or lens


def cog(x, y):
    a, d = math.atan2(y - 0.5, x - 0.5), math.hypot(x - 0.5, y - 0.5)
    tooth = d <= 0.42 and math.cos(8 * a) > 0.35
    return (0.14 <= d <= 0.32) or (tooth and d >= 0.28)


GREEN, WHITE, GREY, RED = (0x3C, 0x9D, 0x62), (0xFF, 0xFF, 0xFF), (0xC8, 0xCF, 0xD6), (0xE5, 0x39, 0x35)
DARK = (0x33, 0x33, 0x33)
out = Path(__file__).resolve().parent.parent / "resources" / "images"
out.mkdir(parents=True, exist_ok=True)
png(out / "msg_check.png", paint([(check, GREEN)], 28))
png(out / "msg_error.png", paint([(disc(0.5, 0.5, 0.48), RED), (cross, WHITE)], 28))
png(out / "msg_play.png", paint([(disc(0.5, 0.5, 0.48), (0x22, 0x22, 0x22)), (triangle, WHITE)], 72))
png(out / "msg_download.png", paint([(disc(0.5, 0.5, 0.48), (0x22, 0x22, 0x22)), (arrow_down, WHITE)], 64))
png(out / "empty_image.png", paint([(lambda x, y: True, (0xE4, 0xE8, 0xEC)), (picture, GREY)], 100))
png(out / "empty_group.png", paint([(disc(0.5, 0.5, 0.5), GREY), (group, WHITE)], 120))
png(out / "btn_send_green.png", paint([(disc(0.5, 0.5, 0.48), GREEN), (plane, WHITE)], 60))
png(out / "chat_attach.png", paint([(clip, (0x6B, 0x6B, 0x6B))], 52))
png(out / "chat_mic.png", paint([(mic, (0x6B, 0x6B, 0x6B))], 52))
png(out / "chat_back.png", paint([(chevron, WHITE)], 52))
png(out / "chat_video.png", paint([(camera, WHITE)], 52))
png(out / "chat_settings.png", paint([(cog, WHITE)], 52))

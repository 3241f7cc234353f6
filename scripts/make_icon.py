#!/usr/bin/env python3
"""Draws the Quillex application icon and writes resources/quillex.ico.

Two 16-colour images, 32x32 and 16x16, each stored the classic way: a
BITMAPINFOHEADER (height doubled for the colour and mask planes), a 16-entry
palette, 4-bit colour rows bottom-up and a 1-bit AND mask. The picture is a
console screen with a prompt and a quill pen laid across it.

Usage: python3 scripts/make_icon.py [output.ico] [--png DIR]
       (--png also writes enlarged previews for a quick look)
"""
import os
import struct
import sys
import zlib

# The standard 16-colour palette, index -> (r, g, b).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, DKGREEN, DKYELLOW, NAVY, GREY, DKGREY, GREEN, YELLOW, WHITE = 0, 2, 3, 4, 7, 8, 10, 11, 15
CLEAR = None  # transparent pixel


def canvas(size):
    return [[CLEAR] * size for _ in range(size)]


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x] = colour


def plot(img, x, y, colour):
    if 0 <= y < len(img) and 0 <= x < len(img):
        img[y][x] = colour


def line(img, x0, y0, x1, y1, colour):
    dx, dy = abs(x1 - x0), -abs(y1 - y0)
    sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
    err = dx + dy
    while True:
        plot(img, x0, y0, colour)
        if x0 == x1 and y0 == y1:
            return
        e2 = 2 * err
        if e2 >= dy:
            err += dy
            x0 += sx
        if e2 <= dx:
            err += dx
            y0 += sy


def quill(img, tip, nib, wide, narrow):
    """A feather from tip to nib: white vane, wider on the upper side, with a
    yellow shaft and a dark nib."""
    (tx, ty), (nx, ny) = tip, nib
    length = ((nx - tx) ** 2 + (ny - ty) ** 2) ** 0.5
    ux, uy = (nx - tx) / length, (ny - ty) / length
    s = len(img)
    for y in range(s):
        for x in range(s):
            px, py = x + 0.5 - tx, y + 0.5 - ty
            t = px * ux + py * uy          # along the shaft
            d = px * uy - py * ux          # across it; > 0 is the upper side
            if t < 0 or t > length:
                continue
            f = t / length
            if f > 0.75:
                if abs(d) < 0.75:
                    img[y][x] = DKGREY if f > 0.88 else YELLOW
                continue
            shape = (f / 0.75) ** 0.5 * (1 - f / 0.75) ** 0.3 * 1.6
            if abs(d) < 0.6:
                img[y][x] = YELLOW
            elif 0 < d < wide * shape:
                img[y][x] = WHITE if d < wide * shape - 1 else GREY
            elif 0 > d > -narrow * shape:
                img[y][x] = WHITE


def draw_large():
    s = 32
    img = canvas(s)
    # Screen: grey bezel, navy title strip, black glass.
    rect(img, 1, 3, 28, 26, DKGREY)
    rect(img, 2, 4, 27, 25, GREY)
    rect(img, 3, 5, 26, 7, NAVY)
    rect(img, 3, 8, 26, 24, BLACK)
    # Prompt ">_" in green.
    for i in range(3):
        plot(img, 5 + i, 11 + i, GREEN)
        plot(img, 5 + i, 15 - i, GREEN)
    rect(img, 10, 15, 14, 15, GREEN)
    # Two lines of "output".
    rect(img, 5, 18, 16, 18, DKGREEN)
    rect(img, 5, 21, 12, 21, DKGREEN)
    quill(img, (30.5, 1.5), (16.5, 15.5), 5.0, 2.0)
    return img


def draw_small():
    s = 16
    img = canvas(s)
    rect(img, 0, 2, 13, 13, DKGREY)
    rect(img, 1, 3, 12, 3, NAVY)
    rect(img, 1, 4, 12, 12, BLACK)
    plot(img, 3, 6, GREEN)
    plot(img, 4, 7, GREEN)
    plot(img, 3, 8, GREEN)
    rect(img, 5, 8, 7, 8, GREEN)
    rect(img, 3, 10, 8, 10, DKGREEN)
    quill(img, (15.5, 0.5), (7.5, 8.5), 2.6, 1.2)
    return img


def bmp_entry(img):
    """BITMAPINFOHEADER + palette + XOR plane + AND mask for one image."""
    s = len(img)
    header = struct.pack('<IiiHHIIiiII', 40, s, s * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in PALETTE)
    xor_row = ((s * 4 + 31) // 32) * 4
    and_row = ((s + 31) // 32) * 4
    xor = bytearray()
    mask = bytearray()
    for y in range(s - 1, -1, -1):  # bottom-up
        row = bytearray(xor_row)
        mrow = bytearray(and_row)
        for x in range(s):
            c = img[y][x]
            if c is None:
                mrow[x // 8] |= 0x80 >> (x % 8)
                c = 0
            row[x // 2] |= c << (4 if x % 2 == 0 else 0)
        xor += row
        mask += mrow
    return header + palette + bytes(xor) + bytes(mask)


def write_ico(path, images):
    blobs = [bmp_entry(img) for img in images]
    out = bytearray(struct.pack('<HHH', 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for img, blob in zip(images, blobs):
        s = len(img)
        out += struct.pack('<BBBBHHII', s, s, 16, 0, 1, 4, len(blob), offset)
        offset += len(blob)
    for blob in blobs:
        out += blob
    with open(path, 'wb') as f:
        f.write(out)


def write_png(path, img, scale, background=(212, 208, 200)):
    s = len(img)
    raw = bytearray()
    for y in range(s * scale):
        raw.append(0)
        for x in range(s * scale):
            c = img[y // scale][x // scale]
            raw += bytes(background if c is None else PALETTE[c])

    def chunk(tag, data):
        return struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data) & 0xffffffff)

    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', s * scale, s * scale, 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(bytes(raw), 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, '..', 'resources', 'quillex.ico')
    png_dir = None
    args = list(argv)
    if '--png' in args:
        i = args.index('--png')
        png_dir = args[i + 1]
        del args[i:i + 2]
    if args:
        out = args[0]
    large, small = draw_large(), draw_small()
    write_ico(out, [large, small])
    if png_dir:
        write_png(os.path.join(png_dir, 'icon32.png'), large, 8)
        write_png(os.path.join(png_dir, 'icon16.png'), small, 16)
    print(out)


if __name__ == '__main__':
    main(sys.argv[1:])

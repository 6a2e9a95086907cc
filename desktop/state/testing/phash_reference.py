#!/usr/bin/env python3
"""Reference perceptual hashes for perceptual_hash_test.cc, computed independently
of the C++ code from the arithmetic written in perceptual_hash.h (plain Python,
float32 steps emulated with struct). Prints one test-table row per picture.

    python3 desktop/state/testing/phash_reference.py
"""
import math
import struct

SIDE = 32


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def lanczos3(x):
    if x == 0.0:
        return 1.0
    if x <= -3.0 or x >= 3.0:
        return 0.0
    px = math.pi * x
    return (math.sin(px) / px) * (math.sin(px / 3.0) / (px / 3.0))


def axis_weights(source):
    """Per output: (first source index, [float32 weights])."""
    scale = source / SIDE
    fs = max(scale, 1.0)
    support = 3.0 * fs
    out = []
    for o in range(SIDE):
        centre = (o + 0.5) * scale
        lo = int(max(0.0, math.floor(centre - support)))
        hi = int(min(float(source - 1), math.ceil(centre + support)))
        raws = [lanczos3((i + 0.5 - centre) / fs) for i in range(lo, hi + 1)]
        total = 0.0
        for r in raws:
            total += r
        out.append((lo, [f32(r / total) for r in raws]))
    return out


def resample(width, height, used, sample):
    """sample(x, y, c) -> value; returns out[row][col][c] as float32 sums."""
    vw = axis_weights(height)
    hw = axis_weights(width)
    # Vertical: tmp[o][x][c].
    tmp = [[[0.0] * used for _ in range(width)] for _ in range(SIDE)]
    for o, (lo, ws) in enumerate(vw):
        for x in range(width):
            for c in range(used):
                acc = 0.0
                for k, w in enumerate(ws):
                    acc = f32(acc + f32(w * float(sample(x, lo + k, c))))
                tmp[o][x][c] = acc
    out = [[[0.0] * used for _ in range(SIDE)] for _ in range(SIDE)]
    for row in range(SIDE):
        for oc, (lo, ws) in enumerate(hw):
            for c in range(used):
                acc = 0.0
                for k, w in enumerate(ws):
                    acc = f32(acc + f32(w * tmp[row][lo + k][c]))
                out[row][oc][c] = acc
    return out


def round_sample(v, mx):
    v = min(max(v, 0.0), mx)
    return math.floor(v + 0.5)


def luminance(width, height, channels, sixteen, sample):
    used = 3 if channels >= 3 else 1
    mx = 65535.0 if sixteen else 255.0
    res = resample(width, height, used, sample)
    luma = [[0] * SIDE for _ in range(SIDE)]  # luma[y][x]
    for y in range(SIDE):
        for x in range(SIDE):
            px = res[y][x]
            if used == 1:
                l = float(round_sample(px[0], mx))
            else:
                r = float(round_sample(px[0], mx))
                g = float(round_sample(px[1], mx))
                b = float(round_sample(px[2], mx))
                l = (0.2126 * r + 0.7152 * g) + 0.0722 * b
            if sixteen:
                l = l / 257.0
            luma[y][x] = int(min(255.0, math.floor(l + 0.5)))
    return luma


def phash(luma):
    cos = [[math.cos(((2 * x + 1) * math.pi) * u * (1 / 64)) for x in range(SIDE)] for u in range(8)]
    coeffs = []
    for u in range(8):
        for v in range(8):
            s = 0.0
            for x in range(SIDE):
                for y in range(SIDE):
                    s += (float(luma[y][x]) * cos[u][x]) * cos[v][y]
            coeffs.append(s)
    thr = sorted(coeffs[1:])[31]
    h = 0
    for k in range(64):
        if coeffs[k] >= thr:
            h |= 1 << (63 - k)
    return "%016x" % h


# The pictures of the test: the same integer formula as test_pattern() there.
def pattern(x, y, c, seed, sixteen):
    v = (x * (7 + seed) + y * (13 + 2 * seed) + c * 50 + (x * y) % (31 + seed) + (x // 5) * (y // 3)) % 256
    if sixteen:
        return v * 256 + ((x + y + c) % 200)
    return v


CASES = [
    # name, width, height, channels, sixteen, seed
    ("rgb_64x48", 64, 48, 3, False, 0),
    ("grey_33x97", 33, 97, 1, False, 1),
    ("rgba_120x90", 120, 90, 4, False, 2),
    ("grey_alpha_50x50", 50, 50, 2, False, 3),
    ("rgb_17x9_enlarged", 17, 9, 3, False, 4),
    ("grey_1x1", 1, 1, 1, False, 5),
    ("rgb_2500x5_wide", 2500, 5, 3, False, 6),
    ("rgb16_40x30", 40, 30, 3, True, 7),
    ("grey16_31x45", 31, 45, 1, True, 8),
    ("rgb_32x32", 32, 32, 3, False, 9),
    ("grey_70000x2_weights_not_cached", 70000, 2, 1, False, 10),
]


def main():
    for name, w, h, ch, sixteen, seed in CASES:
        def sample(x, y, c, seed=seed, sixteen=sixteen):
            return pattern(x, y, c, seed, sixteen)
        luma = luminance(w, h, ch, sixteen, sample)
        print('    {"%s", %d, %d, %d, %s, %d, "%s"},' % (name, w, h, ch, "true" if sixteen else "false", seed, phash(luma)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes into DIR small arithmetic-coded JPEG files claiming huge pages whose coded data
run out where the adaptive states make every block busy to the page's end: the costliest
such files found (a search over small noise pages coded by cjpeg, its seeds kept here).
Needs cjpeg. The files are what the README's Limits row measures; each decodes in minutes.
    make-busy-arith.py DIR [SIDE]   (SIDE: claim SIDE x SIDE instead, to measure smaller)
"""
import os, random, subprocess, sys


def noise_page(seed, colour):
    """A small page of noise; returns its PNM bytes and the cjpeg quality to code it at."""
    rnd = random.Random(seed)
    if colour:
        n, q, amp = rnd.choice((8, 16, 32)), rnd.choice((25, 50, 75, 90, 100)), rnd.choice((64, 128, 255))
        count = n * n * 3
    else:
        n, q, amp = rnd.choice((8, 16, 32)), rnd.choice((10, 25, 50, 75, 90, 100)), rnd.choice((16, 64, 128, 255))
        rnd.choice(("noise", "ckb", "stripes"))
        count = n * n
    px = bytes(128 + rnd.randrange(-amp // 2, amp // 2 + 1) if amp < 255 else rnd.randrange(256) for _ in range(count))
    return (b"P6" if colour else b"P5") + b" %d %d 255\n" % (n, n) + px, q


def cjpeg(pnm, args):
    return subprocess.run(["cjpeg", "-arithmetic"] + args, input=pnm, check=True, capture_output=True).stdout


def claiming(data, w, h, repeat=0, again=0):
    """The file with its frame claiming w x h, and its last `again` scans written `repeat`
    more times (each scan starts its adaptive states afresh, so each decodes as the first)."""
    out, i, scans = bytearray(data[:2]), 2, []
    while data[i + 1] != 0xD9:
        m, n = data[i + 1], data[i + 2] << 8 | data[i + 3]
        j = i + 2 + n
        seg = bytearray(data[i:j])
        if m == 0xDA:  # the scan's data run to the next marker other than a restart
            while not (data[j] == 0xFF and data[j + 1] != 0 and not 0xD0 <= data[j + 1] <= 0xD7):
                j += 1
            seg = bytearray(data[i:j])
            scans.append(seg)
        if m in (0xC9, 0xCA):
            seg[5:9] = bytes([h >> 8, h & 255, w >> 8, w & 255])
        out += seg
        i = j
    for _ in range(repeat):
        for seg in scans[len(scans) - again:]:
            out += seg
    return bytes(out + data[i:i + 2])


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    d = sys.argv[1]
    side = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    os.makedirs(d, exist_ok=True)
    full = script(os.path.join(d, "full.txt"), "0: 0 0 0 0;\n0: 1 63 0 0;\n")
    full444 = script(os.path.join(d, "full444.txt"), "0: 0 0 0 0;\n1: 0 0 0 0;\n2: 0 0 0 0;\n0: 1 63 0 0;\n1: 1 63 0 0;\n2: 1 63 0 0;\n")
    bands = script(os.path.join(d, "bands.txt"), "0: 0 0 0 0;\n" + "".join(
        "0: %d %d 0 0;\n" % (1 + 2 * i, 63 if i == 29 else 2 + 2 * i) for i in range(30)))
    bands444 = script(os.path.join(d, "bands444.txt"), "0: 0 0 0 0;\n1: 0 0 0 0;\n2: 0 0 0 0;\n" + "".join(
        "%d: %d %d 0 0;\n" % (c, 1 + 2 * i, 63 if i == 29 else 2 + 2 * i) for c in range(3) for i in range(30)))
    files = {}
    # Every AC scan codes the whole band 1..63 again (libjpeg takes a band coded first twice
    # without a word): 31 scans over grey 23168x23168, 93 over 4:4:4 13376x13376, both just
    # under libjpeg's 1 GB of coefficients and the limit of 32 walks over the blocks.
    pnm, q = noise_page(129, False)
    files["busy-arith-grey-fullband31-23168.jpg"] = (cjpeg(pnm, ["-quality", str(q), "-scans", full]), 23168, 29, 1)
    pnm, q = noise_page(124, False)
    files["busy-arith-grey-fullband31-small-23168.jpg"] = (cjpeg(pnm, ["-quality", str(q), "-scans", full]), 23168, 29, 1)
    pnm, q = noise_page(421, True)
    files["busy-arith-444-fullband93-13376.jpg"] = (cjpeg(pnm, ["-quality", str(q), "-sample", "1x1,1x1,1x1", "-scans", full444]), 13376, 29, 3)
    # One sequential scan over the largest page: keeps no coefficients, its page at 1/8.
    pnm, q = noise_page(328, True)
    files["busy-arith-444-seq-65500.jpg"] = (cjpeg(pnm, ["-quality", str(q), "-sample", "1x1,1x1,1x1"]), 65500, 0, 0)
    # The shapes first measured: a DC scan and 30 AC first scans of two coefficients each
    # (per component), over 64x64 busy blocks.
    rnd = random.Random(3)
    px = bytes(128 + (8 if (x // 8 + y // 8) % 2 else -8) + rnd.choice((-2, -1, 0, 1, 2)) for y in range(64) for x in range(64))
    files["busy-arith-grey-bands31-23168.jpg"] = (cjpeg(b"P5 64 64 255\n" + px, ["-quality", "90", "-scans", bands]), 23168, 0, 0)
    px3 = bytes(v for v in px for _ in range(3))
    files["busy-arith-444-bands93-13376.jpg"] = (cjpeg(b"P6 64 64 255\n" + px3, ["-quality", "90", "-sample", "1x1,1x1,1x1", "-scans", bands444]), 13376, 0, 0)
    for name, (data, s, repeat, again) in files.items():
        s = side or s
        with open(os.path.join(d, name), "wb") as f:
            f.write(claiming(data, s, s, repeat, again))
    for p in (full, full444, bands, bands444):
        os.remove(p)


main()

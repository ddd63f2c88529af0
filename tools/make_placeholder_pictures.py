#!/usr/bin/python3
"""Makes the stream source's built-in "no camera" pictures.

Run once by hand (Debian's ffmpeg with libx264); the outputs are committed, so
a build needs no encoder and an encoder upgrade cannot change them:

    tools/make_placeholder_pictures.py player/resources

camera_h264.h264  one H.264 key frame (High profile, level 3.1, 4:2:0, 1280x720,
                  25 frames per second in the VUI): SPS and PPS behind four-byte
                  start codes, one IDR slice behind a three-byte start code,
                  padded with trailing zero bytes to exactly 14816 bytes.
camera_jpg.jpg    one baseline JPEG picture, 1280x720, with a JFIF APP0 and an
                  Exif APP1 segment, padded with a comment segment to exactly
                  83572 bytes (more than the 48000-byte first read buffer, at
                  most twice it).

Neither file keeps any encoder's name or version text.
"""
import os
import struct
import subprocess
import sys
import tempfile

H264_SIZE = 14816
JPEG_SIZE = 83572
WIDTH, HEIGHT = 1280, 720

# A camera with its lens, struck through, over a dark patterned background.
CARD = ("geq="
        "lum='if(between(hypot(X-640,Y-360),70,95),215,"
        "if(lt(hypot(X-640,Y-360),70),60+hypot(X-640,Y-360),"
        "if(lt(abs((X-640)-(Y-360)*1.25),12)*lt(abs(Y-360),250),235,"
        "if(between(X,420,860)*between(Y,230,490)+between(X,560,700)*between(Y,195,231),110,"
        "30+Y/20+8*sin(X/30)*sin(Y/30)))))':cb='135+Y/60':cr='122'")

ENCODER_TEXTS = (b"x264", b"Lavc", b"Lavf", b"FFmpeg", b"libavcodec")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args], check=True)


def nal_units(stream):
    """Splits an Annex-B stream into NAL unit payloads (without start codes)."""
    starts = []
    i = 0
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for n, s in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(stream)
        unit = stream[s:end]
        while unit.endswith(b"\x00"):
            unit = unit[:-1]
        units.append(unit)
    return units


def make_h264(card_png, work):
    """Best quality whose key frame still fits the size, laid out 4, 4, 3."""
    best = None
    for qp in range(8, 52):
        out = os.path.join(work, "card.h264")
        ffmpeg("-i", card_png, "-frames:v", "1", "-r", "25",
               "-c:v", "libx264", "-profile:v", "high", "-level", "3.1", "-pix_fmt", "yuv420p",
               "-x264-params", f"keyint=1:slices=1:threads=1:qp={qp}",
               # SEI (6) holds the encoder's version and options; AUD (9) is not wanted first.
               "-bsf:v", "filter_units=remove_types=6|9", "-f", "h264", out)
        units = nal_units(open(out, "rb").read())
        types = [u[0] & 0x1F for u in units]
        if types != [7, 8, 5]:
            sys.exit(f"unexpected NAL unit types {types}")
        sps, pps, idr = units
        if sps[1] != 100 or sps[3] != 31:
            sys.exit(f"unexpected profile/level {sps[1]}/{sps[3]}")
        data = b"\x00\x00\x00\x01" + sps + b"\x00\x00\x00\x01" + pps + b"\x00\x00\x01" + idr
        if len(data) <= H264_SIZE:
            best = data
            break
    if best is None:
        sys.exit("no quantiser fits the H.264 picture's size")
    # trailing_zero_8bits: legal padding after the last NAL unit.
    return best + b"\x00" * (H264_SIZE - len(best))


def segments(jpeg):
    """Splits a JPEG into (marker, whole segment bytes) up to SOS, then the rest."""
    assert jpeg[:2] == b"\xff\xd8"
    out = []
    i = 2
    while True:
        marker = jpeg[i + 1]
        length = struct.unpack(">H", jpeg[i + 2:i + 4])[0]
        if marker == 0xDA:
            out.append((marker, jpeg[i:]))
            return out
        out.append((marker, jpeg[i:i + 2 + length]))
        i += 2 + length


def exif_segment():
    # Big-endian TIFF header and one IFD0 entry: Orientation (0x0112), SHORT, 1 = upright.
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8)
    tiff += struct.pack(">H", 1) + struct.pack(">HHIHH", 0x0112, 3, 1, 1, 0) + struct.pack(">I", 0)
    body = b"Exif\x00\x00" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body


def comment_segment(size):
    text = b"Zelvo placeholder picture: no camera stream.\x00"
    body = text + b"\x00" * (size - 4 - len(text))
    return b"\xff\xfe" + struct.pack(">H", len(body) + 2) + body


def make_jpeg(card_png, work):
    """Largest baseline encode below the size, then Exif and a comment to fill it."""
    exif = exif_segment()
    room = JPEG_SIZE - len(exif) - 64  # leave a comment segment of at least 64 bytes
    best = b""
    out = os.path.join(work, "card.jpg")
    # A little grain, as a real camera picture has; the largest encode that fits wins.
    for grain in range(2, 9):
        for q in range(2, 8):
            ffmpeg("-i", card_png, "-vf", f"noise=alls={grain}:all_seed=7", "-frames:v", "1",
                   "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", str(q), "-qmin", "1",
                   "-flags", "+bitexact", "-f", "image2", out)
            data = open(out, "rb").read()
            if len(best) < len(data) <= room:
                best = data
    best = best or None
    if best is None:
        sys.exit("no quality fits the JPEG picture's size")
    segs = segments(best)
    if segs[0][0] != 0xE0 or segs[0][1][4:9] != b"JFIF\x00":
        sys.exit("the encoder wrote no JFIF APP0 first")
    if 0xC0 not in [m for m, _ in segs]:
        sys.exit("the encoder wrote no baseline frame header")
    kept = [s for m, s in segs[1:] if m != 0xFE]  # drop any comment the encoder wrote
    head = b"\xff\xd8" + segs[0][1] + exif
    rest = b"".join(kept)
    pad = JPEG_SIZE - len(head) - len(rest)
    if pad > 0xFFFF + 2:
        sys.exit("the JPEG encode is too small for one comment segment to fill")
    return head + comment_segment(pad) + rest


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_placeholder_pictures.py OUTPUT_DIR")
    outdir = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        card = os.path.join(work, "card.png")
        ffmpeg("-f", "lavfi", "-i", f"color=s={WIDTH}x{HEIGHT}:r=25", "-vf", f"format=yuv420p,{CARD}",
               "-frames:v", "1", card)
        pictures = {"camera_h264.h264": make_h264(card, work), "camera_jpg.jpg": make_jpeg(card, work)}
    for name, data in pictures.items():
        for text in ENCODER_TEXTS:
            if text in data:
                sys.exit(f"{name} still holds {text!r}")
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
        print(name, len(data))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Encodes H.264 key frames and JPEG pictures with ffmpeg and records what
ffprobe reports for each, as reference data for the stream information tests,
the fuzz seeds and the benchmark:

    make_clips.py OUTDIR [--bench] [PICTURE...]

OUTDIR/manifest.tsv has one line per clip: kind (h264 or jpeg), file name,
width, height and frame rate (rounded down) as ffprobe reports them, and
"compare" or the reason why the stream source reports another value on
purpose (crop offsets count two pixels each way; chroma fields only for
profiles 100, 110, 122 and 144). OUTDIR/sps/ holds each clip's first
sequence parameter set, without start code. Existing PICTUREs (.h264 or
.jpg) are probed and listed too, by absolute path.
"""
import concurrent.futures
import json
import os
import subprocess
import sys

# name, size, rate, ffmpeg video options, why the stream source differs (or None)
TEST_H264 = [
    ("base_320x240_25", "320x240", "25", ["-profile:v", "baseline", "-pix_fmt", "yuv420p"], None),
    ("base_176x144_15", "176x144", "15", ["-profile:v", "baseline", "-pix_fmt", "yuv420p"], None),
    ("main_642x362_2997", "642x362", "30000/1001", ["-profile:v", "main", "-pix_fmt", "yuv420p"], None),
    ("high_1920x1080_25", "1920x1080", "25", ["-profile:v", "high", "-pix_fmt", "yuv420p"], None),
    ("high_1280x720_50", "1280x720", "50", ["-profile:v", "high", "-pix_fmt", "yuv420p"], None),
    ("high_854x480_30_aud", "854x480", "30", ["-pix_fmt", "yuv420p", "-x264-params", "aud=1"], None),
    ("high_640x480_hrd", "640x480", "25",
     ["-pix_fmt", "yuv420p", "-x264-params", "nal-hrd=vbr:vbv-maxrate=2000:vbv-bufsize=2000"], None),
    ("high10_640x360", "640x360", "24", ["-pix_fmt", "yuv420p10le"], None),
    ("high422_640x480", "640x480", "25", ["-pix_fmt", "yuv422p"], None),
    ("interlaced_720x576", "720x576", "25", ["-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "tff=1"],
     None),
    ("interlaced_1920x1080", "1920x1080", "25",
     ["-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264-params", "tff=1"], "field crop unit"),
    ("high444_640x480", "640x480", "25", ["-pix_fmt", "yuv444p"], "profile 244"),
    ("base_320x240_1", "320x240", "1", ["-profile:v", "baseline", "-pix_fmt", "yuv420p"], None),
]

TEST_JPEG = [
    ("jpeg_640x480", "640x480", ["-pix_fmt", "yuvj420p"]),
    ("jpeg_321x243", "321x243", ["-pix_fmt", "yuvj444p"]),
    ("jpeg_1920x1080_422", "1920x1080", ["-pix_fmt", "yuvj422p"]),
    ("jpeg_160x120_gray", "160x120", ["-pix_fmt", "gray"]),
]


def bench_h264():
    """About fifty encodes of varied sizes, crops, profiles and rates."""
    cases = []
    sizes = ["96x64", "176x144", "320x240", "322x242", "480x270", "640x360", "642x362", "720x480",
             "854x480", "1000x562", "1024x768", "1280x720", "1366x768", "1440x1080", "1920x1080", "2560x1440"]
    profiles = [("baseline", "yuv420p"), ("main", "yuv420p"), ("high", "yuv420p")]
    rates = ["25", "30000/1001", "15", "60"]
    n = 0
    for size in sizes:
        for profile, pix in profiles:
            rate = rates[n % len(rates)]
            cases.append((f"b{n:02d}_{profile}_{size}", size, rate, ["-profile:v", profile, "-pix_fmt", pix], None))
            n += 1
    for size in ["640x480", "1920x1080"]:
        cases.append((f"b{n:02d}_high10_{size}", size, "25", ["-pix_fmt", "yuv420p10le"], None))
        n += 1
        cases.append((f"b{n:02d}_high422_{size}", size, "25", ["-pix_fmt", "yuv422p"],
                      None if size == "640x480" else "4:2:2 crop unit"))
        n += 1
    return cases


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,r_frame_rate", "-of", "json", path],
                         check=True, capture_output=True, text=True).stdout
    stream = json.loads(out)["streams"][0]
    num, den = (int(x) for x in stream["r_frame_rate"].split("/"))
    return stream["width"], stream["height"], num // den if den else 0


def first_sps(stream):
    i = 0
    while True:
        i = stream.find(b"\x00\x00\x01", i)
        if i < 0:
            return None
        start = i + 3
        if start < len(stream) and stream[start] & 0x1F == 7:
            end = stream.find(b"\x00\x00\x01", start)
            unit = stream[start:end if end >= 0 else len(stream)]
            return unit.rstrip(b"\x00")
        i = start


def encode_h264(outdir, name, size, rate, options):
    path = os.path.join(outdir, name + ".h264")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}",
                    "-frames:v", "1", "-c:v", "libx264", *options, "-f", "h264", path], check=True)
    return path


def encode_jpeg(outdir, name, size, options):
    path = os.path.join(outdir, name + ".jpg")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size={size}:rate=1",
                    "-frames:v", "1", "-c:v", "mjpeg", *options, "-f", "image2", path], check=True)
    return path


def main():
    outdir = sys.argv[1]
    bench = "--bench" in sys.argv[2:]
    pictures = [os.path.abspath(p) for p in sys.argv[2:] if p != "--bench"]
    os.makedirs(os.path.join(outdir, "sps"), exist_ok=True)

    def h264_line(case):
        name, size, rate, options, why = case
        path = encode_h264(outdir, name, size, rate, options)
        with open(os.path.join(outdir, "sps", name + ".sps"), "wb") as f:
            f.write(first_sps(open(path, "rb").read()))
        w, h, fps = probe(path)
        return f"h264\t{os.path.basename(path)}\t{w}\t{h}\t{fps}\t{why or 'compare'}"

    def jpeg_line(case):
        name, size, options = case
        path = encode_jpeg(outdir, name, size, options)
        w, h, _ = probe(path)
        return f"jpeg\t{os.path.basename(path)}\t{w}\t{h}\t0\tcompare"

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        lines = list(pool.map(h264_line, bench_h264() if bench else TEST_H264))
        lines += list(pool.map(jpeg_line, [] if bench else TEST_JPEG))
    for path in pictures:
        w, h, fps = probe(path)
        kind = "jpeg" if path.endswith(".jpg") else "h264"
        lines.append(f"{kind}\t{path}\t{w}\t{h}\t{fps if kind == 'h264' else 0}\tcompare")
    with open(os.path.join(outdir, "manifest.tsv.tmp"), "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(os.path.join(outdir, "manifest.tsv.tmp"), os.path.join(outdir, "manifest.tsv"))


if __name__ == "__main__":
    main()

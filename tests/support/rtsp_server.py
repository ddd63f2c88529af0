#!/usr/bin/python3
"""A camera on 127.0.0.1 for the RTSP source's tests and benchmarks: GStreamer's
RTSP server with a live test picture on three mounts.

  /h264        H.264 whose key frames carry their parameter sets in-band
  /h264-sprop  H.264 whose parameter sets travel only in the session description
  /mjpeg       Motion JPEG

Prints "READY <port>" once it listens (port 0 takes a free one). With
--tls-cert and --tls-key it speaks RTSP over TLS on that port. With
--report-keyframes it prints "KEY <CLOCK_MONOTONIC ns>" each time the H.264
encoder of /h264 hands out a key frame. Each --login USER:PASSWORD (split at
the first ":") lets that camera user in with a Basic login; with any, no
other client is let in. Runs until killed or until its
standard input ends.

Needs /usr/bin/python3 with python3-gi, gir1.2-gst-rtsp-server-1.0,
glib-networking and the GStreamer base, good, bad and ugly plug-ins.
"""

import argparse
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--width", type=int, default=320)
    parser.add_argument("--height", type=int, default=240)
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--key-interval", type=int, default=25)
    parser.add_argument("--bitrate", type=int, default=2000, help="H.264 target in kbit/s")
    parser.add_argument("--pattern", default="ball", help="videotestsrc pattern")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--report-keyframes", action="store_true")
    parser.add_argument("--login", action="append", default=[], help="USER:PASSWORD, for Basic authentication")
    return parser.parse_args()


def report_keyframes(media_factory, media):
    encoder = media.get_element().get_by_name("enc")
    if encoder is None:
        return

    def on_buffer(_pad, info):
        buffer = info.get_buffer()
        if buffer is not None and not buffer.has_flags(Gst.BufferFlags.DELTA_UNIT):
            print("KEY", time.monotonic_ns(), flush=True)
        return Gst.PadProbeReturn.OK

    encoder.get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_buffer)


def main():
    args = parse_args()
    Gst.init(None)
    raw = (f"videotestsrc is-live=true pattern={args.pattern} ! "
           f"video/x-raw,format=I420,width={args.width},height={args.height},framerate={args.fps}/1")
    h264 = (f"x264enc name=enc tune=zerolatency speed-preset=ultrafast sliced-threads=false key-int-max={args.key_interval} "
            f"bitrate={args.bitrate}")
    launches = {
        "/h264": f"( {raw} ! {h264} ! rtph264pay name=pay0 pt=96 config-interval=-1 )",
        "/h264-sprop": (f"( {raw} ! {h264} ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! "
                        f"rtph264pay name=pay0 pt=96 config-interval=0 )"),
        "/mjpeg": f"( {raw} ! jpegenc ! rtpjpegpay name=pay0 pt=26 )",
    }

    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    auth = None
    if args.tls_cert or args.login:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "anyone")
        if args.tls_cert:
            auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(args.tls_cert, args.tls_key or args.tls_cert))
        if args.login:
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
            for login in args.login:
                user, _, password = login.partition(":")
                auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        else:
            auth.set_default_token(token)
        server.set_auth(auth)
    mounts = server.get_mount_points()
    for path, launch in launches.items():
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        if auth is not None:
            factory.add_role_from_structure(Gst.Structure.new_from_string(
                "anyone, media.factory.access=(boolean)true, media.factory.construct=(boolean)true"))
        if args.report_keyframes and path == "/h264":
            factory.connect("media-configure", report_keyframes)
        mounts.add_factory(path, factory)
    if server.attach(None) == 0:
        print("FAILED to listen", flush=True)
        return 1

    loop = GLib.MainLoop()

    # The test that started us may die without killing us: end with our input.
    def watch_input():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=watch_input, daemon=True).start()
    print("READY", server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

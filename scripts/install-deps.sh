#!/bin/bash
# Installs every build, test and benchmark dependency from Debian 12's packages.
#   install-deps.sh [build|test]: only what configuring and building need
#   (compilers, the linker lld, libraries, and the tools the build runs:
#   openssl, ffmpeg, python3, clang), or only what the tests run beside the
#   build (their peers); both when not given.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
# Another apt (a fresh machine's own updates, or the other part of this
# script) may hold a lock of apt's for a while: wait for it, up to ten
# minutes. apt itself waits for the package lock, not for the lists' lock
# of an update. Any other failure ends the script at once.
apt_get() {
  local waited=0 out
  while true; do
    if out=$(apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1); then
      [ -z "$out" ] || printf '%s\n' "$out"
      return 0
    fi
    if ! grep -q "Could not get lock" <<<"$out" || [ $waited -ge 600 ]; then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 5
    waited=$((waited + 5))
  done
}
part=${1:-all}

# The test part alone reuses package lists that are there already (the
# build part, just before, fetched them).
if [ "$part" != test ] || ! compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null; then
  apt_get update -qq
fi
if [ "$part" != test ]; then
  apt_get install -y -qq --no-install-recommends \
    g++ cmake ninja-build pkg-config make binutils lld \
    libgtest-dev libgmock-dev \
    libssl-dev openssl ca-certificates libcurl4-openssl-dev \
    libpaho-mqtt-dev libpaho-mqttpp-dev \
    libspdlog-dev libfmt-dev nlohmann-json3-dev \
    libboost-dev libboost-filesystem-dev libboost-thread-dev libboost-nowide-dev \
    libminizip-dev zlib1g-dev \
    python3 libcpp-httplib-dev \
    clang-14 libclang-rt-14-dev \
    ffmpeg libavcodec-dev libjpeg-dev \
    util-linux \
    >/dev/null
  # Stream source, RTSP: the RTSP module over libavformat.
  apt_get install -y -qq --no-install-recommends \
    libavformat-dev libavcodec-dev libavutil-dev \
    >/dev/null
fi

if [ "$part" != build ]; then
  apt_get install -y -qq --no-install-recommends \
    curl mosquitto mosquitto-clients \
    python3-pyftpdlib python3-openssl \
    iproute2 procps \
    >/dev/null
  # Stream source, RTSP: GStreamer's RTSP server (run by /usr/bin/python3) as
  # the tests' camera, with TLS through glib-networking; x264enc is in the
  # ugly plug-ins, h264parse in the bad ones.
  apt_get install -y -qq --no-install-recommends \
    python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0 glib-networking \
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly \
    >/dev/null
  # LAN print jobs: Debian's vsftpd as the printer's FTP server in the tests
  # (they start it themselves, as root, on a loopback port).
  apt_get install -y -qq --no-install-recommends vsftpd >/dev/null
fi

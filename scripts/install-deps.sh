#!/bin/bash
# Installs every build, test and benchmark dependency from Debian 12's packages.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++ cmake ninja-build pkg-config make binutils \
  libgtest-dev libgmock-dev \
  libssl-dev openssl ca-certificates libcurl4-openssl-dev curl \
  libpaho-mqtt-dev libpaho-mqttpp-dev \
  libspdlog-dev libfmt-dev nlohmann-json3-dev \
  libboost-dev libboost-filesystem-dev libboost-thread-dev libboost-nowide-dev \
  libminizip-dev zlib1g-dev \
  mosquitto mosquitto-clients \
  python3 python3-pyftpdlib python3-openssl libcpp-httplib-dev \
  clang-14 libclang-rt-14-dev \
  ffmpeg libavcodec-dev libjpeg-dev \
  iproute2 util-linux procps \
  >/dev/null
# Stream source, RTSP: the RTSP module over libavformat, and GStreamer's RTSP
# server (run by /usr/bin/python3) as the tests' camera, with TLS through
# glib-networking; x264enc is in the ugly plug-ins, h264parse in the bad ones.
apt-get install -y -qq --no-install-recommends \
  libavformat-dev libavcodec-dev libavutil-dev \
  python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0 glib-networking \
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly \
  >/dev/null
# LAN print jobs: Debian's vsftpd as the printer's FTP server in the tests
# (they start it themselves, as root, on a loopback port).
apt-get install -y -qq --no-install-recommends vsftpd >/dev/null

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

#!/usr/bin/env bash
# Cross-builds the third-party libraries from Debian's source packages as static MinGW-w64
# (x86_64, posix threads) libraries into one prefix:
#   bzip2, libcurl (Schannel + zlib; HTTP, HTTPS, FTP), libzip (zlib + bzip2, Windows crypto),
#   Dear ImGui (core + win32 + dx11 backends), GoogleTest/GoogleMock, and RapidJSON's headers.
# zlib itself comes from libz-mingw-w64-dev.
#
# Usage: build-deps.sh PREFIX
# The caller (tools/build) picks PREFIX inside the cache folder, keyed by the source versions;
# a prefix that holds the file .complete is left alone.
set -euo pipefail

PREFIX=${1:?usage: build-deps.sh PREFIX}
HERE=$(cd "$(dirname "$0")" && pwd)
JOBS=${JOBS:-$(nproc)}
HOST=x86_64-w64-mingw32
SYSROOT=/usr/$HOST
CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
AR=$HOST-ar
RANLIB=$HOST-ranlib

if [ -f "$PREFIX/.complete" ]; then
    echo "dependencies: cached in $PREFIX"
    exit 0
fi

WORK=$PREFIX.work
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK/src" "$WORK/build" "$WORK/logs" "$PREFIX/include" "$PREFIX/lib"

step() {   # step NAME command... : run with its output in logs/NAME.log, print the wall time
    local name=$1; shift
    local start rc
    start=$(date +%s.%N)
    set +e
    ( set -e; "$@" ) > "$WORK/logs/$name.log" 2>&1
    rc=$?
    set -e
    if [ $rc -ne 0 ]; then
        echo "dependencies: $name failed (rc=$rc), see $WORK/logs/$name.log" >&2
        tail -n 30 "$WORK/logs/$name.log" >&2
        exit 1
    fi
    printf 'dependencies: %-10s %6.1f s\n' "$name" "$(echo "$(date +%s.%N) - $start" | bc)"
}

CMAKE_COMMON=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$HERE/../cmake/mingw64-posix.cmake"
              -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF
              -DZLIB_INCLUDE_DIR=$SYSROOT/include -DZLIB_LIBRARY=$SYSROOT/lib/libz.a)

fetch() {
    cd "$WORK/src"
    apt-get source curl bzip2 libzip imgui   # applies Debian's patch series
}
step fetch fetch
SRC_CURL=$(ls -d "$WORK"/src/curl-*/ | head -n 1)
SRC_BZ2=$(ls -d "$WORK"/src/bzip2-*/ | head -n 1)
SRC_ZIP=$(ls -d "$WORK"/src/libzip-*/ | head -n 1)
SRC_IMGUI=$(ls -d "$WORK"/src/imgui-*/ | head -n 1)

build_bzip2() {
    make -C "$SRC_BZ2" -j"$JOBS" libbz2.a CC=$CC AR=$AR RANLIB=$RANLIB CFLAGS="-O2 -D_FILE_OFFSET_BITS=64"
    cp "$SRC_BZ2/libbz2.a" "$PREFIX/lib/"
    cp "$SRC_BZ2/bzlib.h" "$PREFIX/include/"
}
step bzip2 build_bzip2

CURL_OFF="-DCURL_DISABLE_LDAP -DCURL_DISABLE_LDAPS -DCURL_DISABLE_DICT -DCURL_DISABLE_GOPHER
 -DCURL_DISABLE_IMAP -DCURL_DISABLE_POP3 -DCURL_DISABLE_SMTP -DCURL_DISABLE_RTSP -DCURL_DISABLE_TELNET
 -DCURL_DISABLE_TFTP -DCURL_DISABLE_MQTT -DCURL_DISABLE_SMB"
build_curl() {
    # lib/Makefile.mk works from the hand-written lib/config-win32.h, with no configure run.
    # CPPFLAGS and CFLAGS must come from the environment: the makefile appends to them.
    cd "$SRC_CURL/lib"
    mkdir -p $HOST   # the makefile writes its objects there but does not create it
    CPPFLAGS="$(echo $CURL_OFF)" CFLAGS="-O2" \
        make -f Makefile.mk -j"$JOBS" CC=$CC AR=$AR CFG=-zlib-schannel-sspi-ipv6 ZLIB_PATH=$SYSROOT libcurl.a
    cp libcurl.a "$PREFIX/lib/"
    mkdir -p "$PREFIX/include/curl"
    cp ../include/curl/*.h "$PREFIX/include/curl/"
}
step curl build_curl

build_libzip() {
    cmake -S "$SRC_ZIP" -B "$WORK/build/libzip" "${CMAKE_COMMON[@]}" \
        -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF \
        -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
        -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZIP2=ON \
        -DBZIP2_INCLUDE_DIR="$PREFIX/include" -DBZIP2_LIBRARY_RELEASE="$PREFIX/lib/libbz2.a"
    cmake --build "$WORK/build/libzip" -j"$JOBS"
    cmake --install "$WORK/build/libzip"
    grep -q '#define ZIP_STATIC' "$PREFIX/include/zipconf.h"
}
step libzip build_libzip

build_imgui() {
    local out=$WORK/build/imgui
    mkdir -p "$out" "$PREFIX/include/imgui"
    printf '%s\n' imgui imgui_draw imgui_tables imgui_widgets backends/imgui_impl_win32 backends/imgui_impl_dx11 |
        xargs -P"$JOBS" -I{} sh -c "$CXX -O2 -I'$SRC_IMGUI' -c '$SRC_IMGUI/{}.cpp' -o '$out/'\$(basename {}).o"
    $AR rcs "$PREFIX/lib/libimgui.a" "$out"/*.o
    cp "$SRC_IMGUI"/imgui.h "$SRC_IMGUI"/imconfig.h "$SRC_IMGUI"/imgui_internal.h "$SRC_IMGUI"/imstb_*.h \
       "$SRC_IMGUI"/backends/imgui_impl_win32.h "$SRC_IMGUI"/backends/imgui_impl_dx11.h "$PREFIX/include/imgui/"
}
step imgui build_imgui

build_gtest() {
    cmake -S /usr/src/googletest -B "$WORK/build/googletest" "${CMAKE_COMMON[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
    cmake --build "$WORK/build/googletest" -j"$JOBS"
    cmake --install "$WORK/build/googletest"
}
step googletest build_gtest

# Copied, never included from /usr/include: glibc's headers would shadow MinGW's.
step rapidjson cp -r /usr/include/rapidjson "$PREFIX/include/"

rm -rf "$WORK"
touch "$PREFIX/.complete"
echo "dependencies: built into $PREFIX"

# Cross-compiles for arm64 with Debian's cross toolchain
# (crossbuild-essential-arm64) against the arm64 libraries installed through
# multiarch (libsqlite3-dev:arm64, libseccomp-dev:arm64): the compiler finds
# them in the multiarch folders itself, and pkg-config is pointed there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

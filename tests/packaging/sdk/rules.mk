# Stand-in for the SDK's rules.mk with only what a package Makefile reads.
# CXX_DEPENDS is not here: as in the SDK, include/uclibc++.mk defines it. The
# toolchain's C++ library is libstdc++, the SDK's default for glibc and musl.
INCLUDE_DIR:=$(TOPDIR)/include
BUILD_DIR:=$(TOPDIR)/build_dir
CONFIG_USE_LIBSTDCXX:=y
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_CONF:=install -m0600
CP:=cp -fpR

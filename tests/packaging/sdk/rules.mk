# Stand-in for the SDK's rules.mk with only what a package Makefile reads.
# The C++ runtime dependency has a made-up value so that a test can tell the
# variable was used rather than a package name written out.
INCLUDE_DIR:=$(TOPDIR)/include
BUILD_DIR:=$(TOPDIR)/build_dir
CXX_DEPENDS:=+standin-cxx-runtime
INSTALL_DIR:=install -d -m0755
INSTALL_BIN:=install -m0755
INSTALL_CONF:=install -m0600
CP:=cp -fpR

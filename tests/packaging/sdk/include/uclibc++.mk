# Stand-in for the SDK's uclibc++.mk: the C++ runtime dependency of the
# configured toolchain, as conditional dependencies that the SDK resolves
# against its configuration. Like the real one, it refuses to come after
# package.mk.
ifdef __package_mk
  $(error uclibc++.mk must be included before package.mk)
endif

CXX_DEPENDS = +USE_UCLIBCXX:uclibcxx +USE_LIBSTDCXX:libstdcpp

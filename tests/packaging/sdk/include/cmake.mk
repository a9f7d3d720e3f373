# Stand-in for the SDK's cmake.mk. Rather than configure and cross-build, its
# install step runs the CMake install rules of a tree the tests built already
# ($(STANDIN_BUILT_TREE)) with the prefix the SDK uses.
CMAKE_OPTIONS =
CMAKE_BINARY_DIR = $(PKG_BUILD_DIR)/$(CMAKE_BINARY_SUBDIR)

define Build/Install/Default
	DESTDIR=$(PKG_INSTALL_DIR) cmake --install $(STANDIN_BUILT_TREE) --prefix /usr
endef

# Stand-in for the SDK's package.mk: the package's build directory, the
# prepared stamp whose name carries a sum over the package directory and
# PKG_FILE_DEPENDS (paths and modification times, as the SDK sums them), the
# install step that PKG_INSTALL asks for, and BuildPackage, which here only
# defines two targets for the tests:
#   standin-vars     prints what the package declares, one name=value a line
#   standin-install  prepares, installs and runs the package's install
#                    recipe into $(STANDIN_DEST)
PKG_BUILD_DIR ?= $(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR ?= $(PKG_BUILD_DIR)/ipkg-install

standin_file_sum = $(shell find $(CURDIR)/ $(PKG_FILE_DEPENDS) -type f -printf '%p%T@\n' 2>/dev/null | \
	LC_ALL=C sort | md5sum | cut -c1-32)
STAMP_PREPARED = $(PKG_BUILD_DIR)/.prepared_$(standin_file_sum)

Build/Install = $(if $(PKG_INSTALL),$(Build/Install/Default))

define BuildPackage
$(eval $(Package/$(1)))
standin-vars:
	@printf '%s\n' 'source_dir=$$(QUORIN_SOURCE_DIR)' 'maintainer=$$(PKG_MAINTAINER)' \
		'depends=$$(DEPENDS)' 'file_depends=$$(PKG_FILE_DEPENDS)' 'cmake_options=$$(CMAKE_OPTIONS)' \
		'stamp=$$(STAMP_PREPARED)'

standin-install:
	rm -rf $$(PKG_BUILD_DIR)
	mkdir -p $$(PKG_BUILD_DIR)
	$$(Build/Prepare)
	$$(Build/Install)
	$$(call Package/$(1)/install,$$(STANDIN_DEST))
endef

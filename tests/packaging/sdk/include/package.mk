# Stand-in for the SDK's package.mk: the package's build directory, the
# prepared stamp whose name carries a sum over the package directory and
# PKG_FILE_DEPENDS (paths and modification times, as the SDK sums them), the
# install step that PKG_INSTALL asks for, the check that every shared library
# the installed programs need comes from a dependency, and BuildPackage,
# which here only defines two targets for the tests:
#   standin-vars     prints what the package declares, one name=value a line,
#                    and the name of the directory make runs in (the SDK's
#                    name for the package's directory: make follows links)
#                    (depends as written, and resolved: "+SYMBOL:package"
#                    counts where CONFIG_SYMBOL is y, as the SDK does)
#   standin-install  prepares, installs and runs the package's install
#                    recipe into $(STANDIN_DEST), then checks the libraries;
#                    STANDIN_DROP=<program> leaves that program out of the
#                    tree's install, as a build that did not produce it
__package_mk:=1
PKG_BUILD_DIR ?= $(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR ?= $(PKG_BUILD_DIR)/ipkg-install

standin_file_sum = $(shell find $(CURDIR)/ $(PKG_FILE_DEPENDS) -type f -printf '%p%T@\n' 2>/dev/null | \
	LC_ALL=C sort | md5sum | cut -c1-32)
STAMP_PREPARED = $(PKG_BUILD_DIR)/.prepared_$(standin_file_sum)

Build/Install = $(if $(PKG_INSTALL),$(Build/Install/Default))

standin_resolve = $(foreach d,$(patsubst +%,%,$(1)),$(if $(findstring :,$(d)),$(if \
	$(filter y,$(CONFIG_$(firstword $(subst :, ,$(d))))),$(lastword $(subst :, ,$(d)))),$(d)))

# The libraries the SDK finds in the dependencies' files; those of the C
# library itself, and the host's sanitizer runtimes of the tests' build, are
# not looked for. libgcc_s comes with libstdcpp, which depends on libgcc.
define standin_check_libraries
	for f in $(1)/usr/sbin/*; do readelf -d "$$f" 2>/dev/null | \
		sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'; done | sort -u | while read -r lib; do \
		case $$lib in \
			libstdc++.so.* | libgcc_s.so.*) pkg=libstdcpp ;; \
			libsqlite3.so.*) pkg=libsqlite3 ;; \
			libmosquitto.so.*) pkg=libmosquitto-ssl ;; \
			libbluetooth.so.*) pkg=bluez-libs ;; \
			*) continue ;; \
		esac; \
		case " $(2) " in *" $$pkg "*) ;; *) \
			echo "Package $(PKG_NAME) is missing dependencies for the following libraries:"; \
			echo "$$lib"; exit 1 ;; esac; \
	done
endef

define BuildPackage
$(eval $(Package/$(1)))
standin-vars:
	@printf '%s\n' 'source_dir=$$(QUORIN_SOURCE_DIR)' 'dir_name=$$(notdir $$(CURDIR))' \
		'maintainer=$$(PKG_MAINTAINER)' \
		'depends=$$(DEPENDS)' 'resolved_depends=$$(call standin_resolve,$$(DEPENDS))' \
		'file_depends=$$(PKG_FILE_DEPENDS)' 'cmake_options=$$(CMAKE_OPTIONS)' \
		'stamp=$$(STAMP_PREPARED)'

standin-install:
	rm -rf $$(PKG_BUILD_DIR)
	mkdir -p $$(PKG_BUILD_DIR)
	$$(Build/Prepare)
	$$(Build/Install)
	$$(if $$(STANDIN_DROP),rm -f $$(PKG_INSTALL_DIR)/usr/sbin/$$(STANDIN_DROP))
	$$(call Package/$(1)/install,$$(STANDIN_DEST))
	$$(call standin_check_libraries,$$(STANDIN_DEST),$$(call standin_resolve,$$(DEPENDS)))
endef

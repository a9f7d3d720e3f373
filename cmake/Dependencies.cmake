# Target libraries. find_path/find_library honour CMAKE_SYSROOT, so the same
# lookups serve the host build and the MIPS sysroot.
find_package(Threads REQUIRED)

find_path(SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
find_library(SQLITE3_LIBRARY sqlite3 REQUIRED)
add_library(dep_sqlite3 INTERFACE)
target_include_directories(dep_sqlite3 SYSTEM INTERFACE ${SQLITE3_INCLUDE_DIR})
target_link_libraries(dep_sqlite3 INTERFACE ${SQLITE3_LIBRARY})

find_path(MOSQUITTO_INCLUDE_DIR mosquitto.h REQUIRED)
find_library(MOSQUITTO_LIBRARY mosquitto REQUIRED)
add_library(dep_mosquitto INTERFACE)
target_include_directories(dep_mosquitto SYSTEM INTERFACE ${MOSQUITTO_INCLUDE_DIR})
target_link_libraries(dep_mosquitto INTERFACE ${MOSQUITTO_LIBRARY})

# zlib through CMake's own module: ZLIB_ROOT (or CMAKE_PREFIX_PATH) points a
# static musl build at its own copy; with ZLIB_USE_STATIC_LIBS (CMake 3.24)
# it prefers the archive.
find_package(ZLIB REQUIRED)
add_library(dep_zlib INTERFACE)
target_link_libraries(dep_zlib INTERFACE ZLIB::ZLIB)

find_path(BLUETOOTH_INCLUDE_DIR bluetooth/hci_lib.h REQUIRED)
find_library(BLUETOOTH_LIBRARY bluetooth REQUIRED)
add_library(dep_bluetooth INTERFACE)
target_include_directories(dep_bluetooth SYSTEM INTERFACE ${BLUETOOTH_INCLUDE_DIR})
target_link_libraries(dep_bluetooth INTERFACE ${BLUETOOTH_LIBRARY})

if(QUORIN_TESTS)
  # GoogleTest is built from Debian's source package for every target.
  set(QUORIN_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${QUORIN_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

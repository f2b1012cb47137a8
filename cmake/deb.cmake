# `cpack -G DEB` in the build folder: one Debian package of everything
# `cmake --install` puts in place (quibor-pack, quibor-inspect, every target's
# prebuilt runner and quibor-verify, the CMake package configuration,
# share/quibor/), under /usr. A build host that installs it packs for every
# target without any compiler: the runners are complete executables.
#
# The dependencies are named, not found by dpkg-shlibdeps, which cannot read
# the AArch64 and armhf executables; they are what the two host tools link
# (the runners and quibor-verify need nothing on the build host).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quibor)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "quibor maintainers <maintainers@quibor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "builds self-contained upgrade packages for embedded Linux gateways")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12), liblzma5, libssl3")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/deb")
set(CPACK_STRIP_FILES OFF)
include(CPack)

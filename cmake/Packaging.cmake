# The install layout (see BrevantoInstallDirs.cmake) and the Debian package built from it:
#   cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DBREVANTO_BUILD_TESTS=OFF
#   cmake --build build-pkg && (cd build-pkg && cpack -G DEB)
# After a plain `cmake --install`, run <prefix>/lib/brevanto/brevanto-machine-setup once as root.
include_guard(GLOBAL)
include(BrevantoInstallDirs)

# The outside scripts are installed by sql/CMakeLists.txt into the program folder's sql/.

# One script for both ways of installing: the helper beside the programs, and the package's
# postinst (dpkg wants that exact file name in the control archive).
set(BREVANTO_MACHINE_SETUP "${CMAKE_SOURCE_DIR}/packaging/linux/brevanto-machine-setup.sh")
install(PROGRAMS "${BREVANTO_MACHINE_SETUP}"
        DESTINATION "${BREVANTO_INSTALL_PROGRAM_DIR}"
        RENAME brevanto-machine-setup)
configure_file("${BREVANTO_MACHINE_SETUP}" "${CMAKE_BINARY_DIR}/packaging/postinst" COPYONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

# The prerm stops and removes the backup service when the package goes; it finds the installed
# command-line tool by the program folder fixed at build time.
configure_file("${CMAKE_SOURCE_DIR}/packaging/linux/brevanto-prerm.sh"
               "${CMAKE_BINARY_DIR}/packaging/prerm" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME "brevanto")
set(CPACK_PACKAGE_VENDOR "Brevanto")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Backups of SQL Server, Firebird and folders to Google Drive")
set(CPACK_PACKAGE_CONTACT "Brevanto <destek@brevanto.invalid>")
# The package installs where the programs expect to be (their folder is fixed at build time).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The scripts' own tools; the machine step needs groupadd (passwd) and coreutils.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, coreutils, jq, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/postinst"
                                      "${CMAKE_BINARY_DIR}/packaging/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

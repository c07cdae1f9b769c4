# Where the install step puts things (cmake --install and the .deb from cmake/Packaging.cmake).
#
#   <prefix>/lib/brevanto/            the programs (Brevanto, BrevantoService, brevanto-cli) join
#                                     here by install(TARGETS ... DESTINATION
#                                     ${BREVANTO_INSTALL_PROGRAM_DIR})
#   <prefix>/lib/brevanto/sql/        the outside scripts, beside the programs as on Windows
#   <prefix>/lib/brevanto/brevanto-machine-setup
#                                     the machine step (group, folders, machine key); the .deb
#                                     runs it as its postinst
#   /var/lib/brevanto/                2750 root:brevanto, machine.key 0640 root:brevanto
#   /var/lib/brevanto/config/         2770 root:brevanto: config.ini, stores, log
#
# The programs recognise that they run from the installed program folder by its full path,
# fixed here at build time, and then use /var/lib/brevanto/config whoever runs them. Configure
# the tree with the prefix the package installs to (-DCMAKE_INSTALL_PREFIX=/usr for the .deb).
include_guard(GLOBAL)

set(BREVANTO_INSTALL_PROGRAM_DIR "lib/brevanto"
    CACHE STRING "Folder of the programs and their sql/ scripts, relative to the install prefix")
set(BREVANTO_INSTALL_SQL_DIR "${BREVANTO_INSTALL_PROGRAM_DIR}/sql")
if(IS_ABSOLUTE "${BREVANTO_INSTALL_PROGRAM_DIR}")
  set(BREVANTO_INSTALLED_PROGRAM_DIR_FULL "${BREVANTO_INSTALL_PROGRAM_DIR}")
else()
  set(BREVANTO_INSTALLED_PROGRAM_DIR_FULL "${CMAKE_INSTALL_PREFIX}/${BREVANTO_INSTALL_PROGRAM_DIR}")
endif()

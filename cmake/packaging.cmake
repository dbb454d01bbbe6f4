# What an operator installs: the binary, its manual page and the package's own
# documents, all in the install component "runtime", and the Debian package that
# CPack builds from exactly that component (scripts/package). Test suites and
# developer tools are built in the tree and never installed.

set(PACKAGE_NAME "perform-installation")  # Debian package names allow no "_"
set(PACKAGE_MAINTAINER "quorvant operations <operations@example.com>" CACHE STRING
    "Maintainer field of the Debian package and its changelog")
set(PACKAGE_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME}")

install(TARGETS perform_installation RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)

option(QVT_MAN_PAGE "Build and install the manual page (needs scdoc)" ON)
find_program(GZIP_PROGRAM gzip REQUIRED)
set(PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)

# Dates inside the package (changelog, manual page) are those of the last commit,
# or SOURCE_DATE_EPOCH when set, so the same sources give the same package.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(PACKAGE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE PACKAGE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT PACKAGE_EPOCH MATCHES "^[0-9]+$")
    string(TIMESTAMP PACKAGE_EPOCH "%s" UTC)
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} ${PACKAGE_EPOCH})  # the moment string(TIMESTAMP) formats
string(TIMESTAMP PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# The manual page shows this build's version and deployment constants, so it is
# configured first and then turned into roff.
if(QVT_MAN_PAGE)
  find_program(SCDOC_PROGRAM scdoc)
  if(NOT SCDOC_PROGRAM)
    message(FATAL_ERROR "scdoc not found: run scripts/setup, or configure with -DQVT_MAN_PAGE=OFF")
  endif()
  configure_file(doc/perform_installation.8.scd.in ${PACKAGING_OUT}/perform_installation.8.scd @ONLY)
  add_custom_command(
    OUTPUT ${PACKAGING_OUT}/perform_installation.8 ${PACKAGING_OUT}/perform_installation.8.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${PACKAGE_EPOCH}
            sh -c "${SCDOC_PROGRAM} < perform_installation.8.scd > perform_installation.8"
    # -n: no name or time stamp in the header, so equal pages give equal files.
    COMMAND sh -c "${GZIP_PROGRAM} -9n -c perform_installation.8 > perform_installation.8.gz"
    DEPENDS ${PACKAGING_OUT}/perform_installation.8.scd
    WORKING_DIRECTORY ${PACKAGING_OUT}
    COMMENT "Manual page perform_installation(8)"
    VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${PACKAGING_OUT}/perform_installation.8.gz)
  install(FILES ${PACKAGING_OUT}/perform_installation.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
          COMPONENT runtime)
endif()

# The operator's settings file, shipped as a conffile (dpkg keeps an edited copy on
# upgrade and removal, and removes it on purge): every setting commented out at its
# built-in value, generated from the program's own table. Mode 0600 and owned by root,
# as the program demands of it. /etc is absolute: the program reads that path
# wherever it is installed.
add_executable(write_settings_file packaging/write_settings_file.cpp)
target_link_libraries(write_settings_file PRIVATE qvt)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/perform_installation.conf
  COMMAND write_settings_file ${PACKAGING_OUT}/perform_installation.conf
  DEPENDS write_settings_file
  COMMENT "Settings file perform_installation.conf"
  VERBATIM)
add_custom_target(settings_file ALL DEPENDS ${PACKAGING_OUT}/perform_installation.conf)
install(FILES ${PACKAGING_OUT}/perform_installation.conf DESTINATION /etc PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT runtime)
# lintian expects 0644 under /etc; the override says why this file is 0600.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${PACKAGE_NAME} COMPONENT runtime)

# The package's changelog: its newest entry names the project version.
configure_file(packaging/changelog.in ${PACKAGING_OUT}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PACKAGING_OUT}/changelog.gz
  COMMAND sh -c "${GZIP_PROGRAM} -9n -c changelog > changelog.gz"
  DEPENDS ${PACKAGING_OUT}/changelog
  WORKING_DIRECTORY ${PACKAGING_OUT}
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PACKAGING_OUT}/changelog.gz)
install(FILES README.md packaging/copyright ${PACKAGING_OUT}/changelog.gz DESTINATION ${PACKAGE_DOC_DIR}
        COMPONENT runtime)
# Example alerting rules over the metrics each run leaves for the node exporter.
install(FILES packaging/perform_installation.rules.yml DESTINATION ${PACKAGE_DOC_DIR}/examples COMPONENT runtime)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "update client and installer of an on-premise quorvant installation")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "perform_installation keeps an on-premise, container-based installation of the\n"
  "quorvant business application up to date. It runs as root, from cron or by\n"
  "hand, inside one installation folder: it asks the maker's update service over\n"
  "HTTPS which versions to run, writes the compose and environment files of the\n"
  "application stack, pulls the images, swaps the running stack with Docker and\n"
  "logs every run. A second run mode redeploys the database container.\n"
  "\n"
  "Installing the package only puts the program in place: it creates no\n"
  "installation folder and schedules nothing; the first deploy sets up the cron\n"
  "jobs. See perform_installation(8).")
# Only the runtime component: whatever else the tree may install stays out.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME};runtime;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/package)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/cpack)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Libraries as dpkg-shlibdeps finds them in the binary, plus the programs it runs:
# the CA bundle for the update service, sudo and Docker with either compose for
# the stacks, cron for the jobs it schedules. 7-Zip only speeds up unpacking.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "ca-certificates, sudo, cron, docker.io | docker-ce | docker-engine, docker-compose | docker-compose-plugin")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "p7zip-full")
# CPack marks no file as a conffile by itself: the list comes with the control files.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

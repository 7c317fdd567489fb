# The Debian package (scripts/package runs CPack's DEB generator over these rules):
#   /usr/bin/brevalo                  the server
#   /usr/share/brevalo/               its working directory: everything it reads at run time,
#                                     in the layout it reads it from a checkout
#   /lib/systemd/system/brevalo.service, /etc/brevalo/brevalo.env (a conffile)
#   /usr/share/doc/brevalo/           README, copyright, changelog
# Directories are installed by pattern, not by file list, so that new front-end files and
# migrations come along without a change here.
set(BREVALO_PACKAGE_MAINTAINER "Brevalo developers <developers@brevalo.example>"
  CACHE STRING "The Maintainer field of the Debian package")
set(share share/brevalo)
# The package carries the version stamped into the build, less a leading "v" (Debian versions
# begin with a digit); an unstamped build packages as 0.0.0.
string(REGEX REPLACE "^v" "" BREVALO_PACKAGE_VERSION "${BREVALO_VERSION}")
if(BREVALO_PACKAGE_VERSION STREQUAL "")
  set(BREVALO_PACKAGE_VERSION 0.0.0)
endif()

install(TARGETS brevalo RUNTIME DESTINATION bin)
install(DIRECTORY assets/ DESTINATION ${share}/assets
  PATTERN ".*" EXCLUDE)
install(DIRECTORY db/ DESTINATION ${share}/db
  FILES_MATCHING PATTERN "*.sql")
# The OpenAPI document itself is compiled in; the assets next to it are files.
if(EXISTS ${PROJECT_SOURCE_DIR}/app/api/swagger/assets)
  install(DIRECTORY app/api/swagger/assets/ DESTINATION ${share}/app/api/swagger/assets)
endif()
# Swagger UI as npm installs it (scripts/deps): the files the page loads and its licence.
set(swagger_ui ${PROJECT_SOURCE_DIR}/node_modules/swagger-ui-dist)
install(FILES
    ${swagger_ui}/swagger-ui.css ${swagger_ui}/swagger-ui-bundle.js
    ${swagger_ui}/swagger-ui-standalone-preset.js ${swagger_ui}/LICENSE
  DESTINATION ${share}/node_modules/swagger-ui-dist)

# The server reads .env from its working directory and reports one that is missing: this one
# says where the settings are instead.
install(FILES packaging/dotenv DESTINATION ${share} RENAME .env)
install(FILES packaging/brevalo.service DESTINATION /lib/systemd/system)
# Secrets go in it: readable by root only (systemd reads it before dropping privileges).
install(FILES packaging/brevalo.env DESTINATION /etc/brevalo
  PERMISSIONS OWNER_READ OWNER_WRITE)

# Debian's changelog and the manual page, gzip -9n as policy wants them; the changelog has
# one entry, for the build.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(changelog ${PROJECT_BINARY_DIR}/packaging/changelog)
file(WRITE ${changelog}.in
  "brevalo (@BREVALO_PACKAGE_VERSION@) unstable; urgency=medium\n\n"
  "  * Built from commit @BREVALO_COMMIT@.\n\n"
  " -- @BREVALO_PACKAGE_MAINTAINER@  @changelog_date@\n")
configure_file(${changelog}.in ${changelog} @ONLY)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND gzip -9n -c ${changelog} > ${changelog}.gz
  DEPENDS ${changelog}
  VERBATIM)
set(manpage ${PROJECT_BINARY_DIR}/packaging/brevalo.1.gz)
add_custom_command(OUTPUT ${manpage}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/brevalo.1 > ${manpage}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/brevalo.1
  VERBATIM)
add_custom_target(brevalo_package_docs ALL DEPENDS ${changelog}.gz ${manpage})
install(FILES ${manpage} DESTINATION share/man/man1)
install(FILES ${changelog}.gz README.md packaging/copyright DESTINATION share/doc/brevalo)
# Deviations from lintian's defaults that are meant, each with its reason in the file.
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME brevalo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevalo)
set(CPACK_PACKAGE_VERSION ${BREVALO_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${BREVALO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "customer portal back end (HTTP/JSON server)")
set(CPACK_PACKAGE_DESCRIPTION
  "The HTTP/JSON server of the Brevalo customer portal: accounts with e-mail\n"
  "and Google sign-in, translations for the front end, product descriptions,\n"
  "the browser front end and its API documentation. It runs as the systemd\n"
  "service brevalo over a MySQL or MariaDB database and an SMTP relay.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# dpkg-shlibdeps works out the libraries the server links; libcurl is opened at run time
# (dlopen), which it cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-server | virtual-mysql-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/conffiles ${PROJECT_SOURCE_DIR}/packaging/postinst
  ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The updater's own package, as the repository serves it:
# vaultmere-updater-<version>.tar.bz2 with the single top folder
# vaultmere-updater-<version> holding the program, its install script, the
# systemd unit, the SysV init script and the logrotate snippet.
#
# Built with every build (it is small), so the tests and the demo always
# have it. The archive is reproducible: files owned by 0:0, sorted, stamped
# with SOURCE_DATE_EPOCH (0 when unset).

find_program(VAULTMERE_TAR tar REQUIRED)
find_program(VAULTMERE_BZIP2 bzip2 REQUIRED)

set(package_top "vaultmere-updater-${VAULTMERE_VERSION}")
set(package_archive "${CMAKE_BINARY_DIR}/${package_top}.tar.bz2")
set(package_staging "${CMAKE_BINARY_DIR}/package-staging")
set(package_folder "${package_staging}/${package_top}")
set(package_sources "${CMAKE_SOURCE_DIR}/packaging")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(package_mtime "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(package_mtime 0)
endif()

# Where the archive lies, for the tests (passed to them as the environment
# variable of the same name) and for the demo.
set(VAULTMERE_UPDATER_PACKAGE "${package_archive}" CACHE INTERNAL
    "Path of the updater package archive built with the program")

add_custom_command(
  OUTPUT "${package_archive}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${package_staging}"
  COMMAND install -d -m 0755 "${package_folder}"
  COMMAND install -m 0755 "$<TARGET_FILE:vaultmere-updater>" "${package_folder}/vaultmere-updater"
  COMMAND install -m 0755 "${package_sources}/installstartup.sh" "${package_folder}/installstartup.sh"
  COMMAND install -m 0755 "${package_sources}/vaultmere-updater.init" "${package_folder}/vaultmere-updater.init"
  COMMAND install -m 0644 "${package_sources}/vaultmere-updater.service" "${package_folder}/vaultmere-updater.service"
  COMMAND install -m 0644 "${package_sources}/vaultmere-updater.logrotate" "${package_folder}/vaultmere-updater.logrotate"
  COMMAND ${VAULTMERE_TAR} --create --file "${package_archive}.part"
          --use-compress-program=${VAULTMERE_BZIP2} --format=gnu
          --owner=0 --group=0 --numeric-owner --sort=name --mtime=@${package_mtime}
          --directory "${package_staging}" "${package_top}"
  COMMAND ${CMAKE_COMMAND} -E rename "${package_archive}.part" "${package_archive}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${package_staging}"
  DEPENDS vaultmere-updater
          "${package_sources}/installstartup.sh"
          "${package_sources}/vaultmere-updater.init"
          "${package_sources}/vaultmere-updater.service"
          "${package_sources}/vaultmere-updater.logrotate"
  COMMENT "Packing ${package_top}.tar.bz2"
  VERBATIM)

add_custom_target(updater_package ALL DEPENDS "${package_archive}")

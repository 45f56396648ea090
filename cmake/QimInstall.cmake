# Installs the library, its header, a CMake package and a pkg-config file. No installed file names
# the prefix, so the copy can be moved and `cmake --install --prefix` works.
include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

install(TARGETS qimFramework EXPORT qimFramework INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES include/qimFramework.h TYPE INCLUDE)

# A host links nothing but the library, so the exported target is the whole package.
set(package_folder "${CMAKE_INSTALL_LIBDIR}/cmake/qimFramework")
install(EXPORT qimFramework NAMESPACE qimFramework:: FILE qimFrameworkConfig.cmake
        DESTINATION "${package_folder}")
write_basic_package_version_file(qimFrameworkConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/qimFrameworkConfigVersion.cmake"
        DESTINATION "${package_folder}")

file(RELATIVE_PATH pc_to_prefix "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
file(RELATIVE_PATH pc_libdir "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_LIBDIR}")
file(RELATIVE_PATH pc_includedir "${CMAKE_INSTALL_PREFIX}" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file(cmake/qimFramework.pc.in qimFramework.pc @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/qimFramework.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

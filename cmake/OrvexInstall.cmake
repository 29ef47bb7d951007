# Installation for hosts: the libraries, public headers, command-line
# programs, the .NET assemblies, a CMake package (find_package(Orvex) ->
# Orvex::App, Orvex::Muxer, Orvex::Varnel) and pkg-config files.
#
# The package files are written by hand and find everything relative to
# their own place, so `cmake --install <build> --prefix <dir>` gives a
# relocatable tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/orvex)
set(ORVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvex)
set(ORVEX_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(ORVEX_INSTALL_DOTNETDIR ${CMAKE_INSTALL_LIBDIR}/orvex/dotnet)

foreach(target Orvex_App Varnel orvex_muxer orvex-mp4 varnel-decrypt)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "OrvexInstall: target ${target} is missing")
  endif()
endforeach()

install(TARGETS Orvex_App Varnel
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS orvex_muxer ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

# The programs find the libraries beside them in the installed tree.
set_property(TARGET orvex-mp4 varnel-decrypt PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS orvex-mp4 varnel-decrypt RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(FILES ${PROJECT_SOURCE_DIR}/include/orvex_app.h
              ${PROJECT_SOURCE_DIR}/muxer/orvex_muxer.h
              ${PROJECT_SOURCE_DIR}/decryptor/varnel.h
        DESTINATION ${ORVEX_INSTALL_INCLUDEDIR} COMPONENT development)
# The stream readers of the codec layer (in liborvex_muxer.a), for core hosts:
# #include "codec/sps.h" with the same include directory as orvex_muxer.h,
# in the tree (muxer/) as installed.
file(GLOB _orvex_codec_headers ${PROJECT_SOURCE_DIR}/muxer/codec/*.h)
install(FILES ${_orvex_codec_headers} DESTINATION ${ORVEX_INSTALL_INCLUDEDIR}/codec COMPONENT development)
unset(_orvex_codec_headers)

# The installed assemblies map to the native libraries by a path relative to
# their own directory (mono resolves it from there), so a host under mono
# needs no LD_LIBRARY_PATH; the build tree's maps name the sonames alone.
file(RELATIVE_PATH _orvex_dotnet_to_lib /prefix/${ORVEX_INSTALL_DOTNETDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" _orvex_dotnet_to_lib "${_orvex_dotnet_to_lib}")
set(_orvex_dllmap "<configuration>\n  <dllmap dll=\"@dll@\" target=\"${_orvex_dotnet_to_lib}/@so@\"/>\n</configuration>\n")
foreach(binding "VarnelDotNet;VARNEL_DLL;VarnelNative;Varnel" "OrvexAppDotNet;ORVEX_APP_DLL;Orvex_App;Orvex_App")
  list(GET binding 0 _target)
  list(GET binding 1 _dllvar)
  list(GET binding 2 _dll)
  list(GET binding 3 _lib)
  if(TARGET ${_target})
    get_filename_component(_name ${${_dllvar}} NAME)
    string(REPLACE "@dll@" "${_dll}" _map "${_orvex_dllmap}")
    string(REPLACE "@so@" "$<TARGET_SONAME_FILE_NAME:${_lib}>" _map "${_map}")
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/orvex-package/${_name}.config CONTENT "${_map}")
    install(FILES ${${_dllvar}} DESTINATION ${ORVEX_INSTALL_DOTNETDIR} COMPONENT runtime)
    install(FILES ${PROJECT_BINARY_DIR}/orvex-package/${_name}.config DESTINATION ${ORVEX_INSTALL_DOTNETDIR}
            COMPONENT runtime)
  endif()
endforeach()
unset(_orvex_dllmap)
unset(_orvex_dotnet_to_lib)

# Paths from the package directories back to the prefix.
file(RELATIVE_PATH ORVEX_CMAKEDIR_TO_PREFIX /prefix/${ORVEX_INSTALL_CMAKEDIR} /prefix)
file(RELATIVE_PATH ORVEX_PCDIR_TO_PREFIX /prefix/${ORVEX_INSTALL_PKGCONFIGDIR} /prefix)
string(REGEX REPLACE "/$" "" ORVEX_CMAKEDIR_TO_PREFIX "${ORVEX_CMAKEDIR_TO_PREFIX}")
string(REGEX REPLACE "/$" "" ORVEX_PCDIR_TO_PREFIX "${ORVEX_PCDIR_TO_PREFIX}")

set(_gen ${PROJECT_BINARY_DIR}/orvex-package)
configure_file(${CMAKE_CURRENT_LIST_DIR}/OrvexConfig.cmake.in ${_gen}/OrvexConfig.cmake.in @ONLY)
# The library file names (with versions and sonames) are only known at
# generate time.
file(GENERATE OUTPUT ${_gen}/OrvexConfig.cmake INPUT ${_gen}/OrvexConfig.cmake.in)
write_basic_package_version_file(${_gen}/OrvexConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${_gen}/OrvexConfig.cmake ${_gen}/OrvexConfigVersion.cmake
        DESTINATION ${ORVEX_INSTALL_CMAKEDIR} COMPONENT development)

foreach(pc orvex-app orvex-muxer varnel)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${_gen}/${pc}.pc @ONLY)
  install(FILES ${_gen}/${pc}.pc DESTINATION ${ORVEX_INSTALL_PKGCONFIGDIR} COMPONENT development)
endforeach()
unset(_gen)

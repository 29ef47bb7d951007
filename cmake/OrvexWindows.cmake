# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake,
# driven by tools/build-windows.sh): Orvex_App.dll, VarnelNative.dll with a
# static libcrypto, the .NET class libraries, the core's unit tests and the
# Windows suite, the tests run under wine.
#
# ORVEX_OPENSSL_ROOT: the static OpenSSL that tools/windows/openssl.sh built.
set(ORVEX_OPENSSL_ROOT "" CACHE PATH "Static OpenSSL for mingw64 (include/, lib/libcrypto.a)")

# Windows 7 and later: GetFileInformationByHandleEx, CreateSymbolicLinkA.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

add_subdirectory(muxer)
add_subdirectory(platform)
add_subdirectory(Application)
if(ORVEX_OPENSSL_ROOT)
  add_subdirectory(decryptor)
endif()
# orvex-mp4.exe over the static twin of Orvex_App.
add_subdirectory(tools)


# The .NET class libraries: the same C# as for mono, compiled by mcs; on
# Windows they find Orvex_App.dll and VarnelNative.dll beside themselves.
find_program(MCS_EXECUTABLE mcs)
if(MCS_EXECUTABLE)
  foreach(asm Varnel OrvexApp)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/bindings/${asm}.dll
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bindings
      COMMAND ${MCS_EXECUTABLE} -nologo -warnaserror+ -target:library -platform:anycpu
              -out:${CMAKE_BINARY_DIR}/bindings/${asm}.dll ${PROJECT_SOURCE_DIR}/bindings/dotnet/${asm}.cs
      DEPENDS ${PROJECT_SOURCE_DIR}/bindings/dotnet/${asm}.cs
      COMMENT "Compiling ${asm}.dll")
    add_custom_target(${asm}DotNet ALL DEPENDS ${CMAKE_BINARY_DIR}/bindings/${asm}.dll)
  endforeach()
endif()

if(ORVEX_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's sources, built for Windows.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
  add_subdirectory(tests/core)
  add_subdirectory(tests/windows)
endif()

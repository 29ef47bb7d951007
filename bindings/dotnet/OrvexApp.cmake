# OrvexApp.dll, the .NET class over libOrvex_App (Create_MP4), built with
# Mono's C# compiler where it is installed.
if(MCS_EXECUTABLE AND TARGET Orvex_App)
  set(ORVEX_APP_DLL ${CMAKE_CURRENT_BINARY_DIR}/OrvexApp.dll CACHE INTERNAL "OrvexApp.dll")
  add_custom_command(
    OUTPUT ${ORVEX_APP_DLL}
    COMMAND ${MCS_EXECUTABLE} -nologo -warnaserror+ -target:library -out:${ORVEX_APP_DLL}
            ${CMAKE_CURRENT_LIST_DIR}/OrvexApp.cs
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/OrvexApp.cs
    COMMENT "Compiling OrvexApp.dll")
  # Binds to the library's soname; the directory comes from the loader path.
  file(GENERATE OUTPUT ${ORVEX_APP_DLL}.config CONTENT
       "<configuration>\n  <dllmap dll=\"Orvex_App\" target=\"$<TARGET_SONAME_FILE_NAME:Orvex_App>\"/>\n</configuration>\n")
  add_custom_target(OrvexAppDotNet ALL DEPENDS ${ORVEX_APP_DLL})
  add_dependencies(OrvexAppDotNet Orvex_App)
endif()

# vandrel.exe: the window program on Windows, a Win32 window hosting WebView2. The page's asset
# table and the icon come from the Linux build of the same sources (VANDREL_HOST_DESKTOP names
# its desktop folder), which has the web tool chain; scripts/build-windows.sh makes both.
foreach(var VANDREL_HOST_DESKTOP VANDREL_WIN_WEBVIEW2)
  if(NOT ${var} OR NOT EXISTS "${${var}}")
    message(FATAL_ERROR "${var} must name an existing folder (see scripts/build-windows.sh)")
  endif()
endforeach()
set(host_assets ${VANDREL_HOST_DESKTOP}/assets_data.cpp)
set(VANDREL_ICON_ICO ${VANDREL_HOST_DESKTOP}/icons/icon.ico)
set(VANDREL_MANIFEST ${CMAKE_CURRENT_SOURCE_DIR}/windows/vandrel.manifest)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/windows/vandrel.rc.in ${CMAKE_CURRENT_BINARY_DIR}/vandrel.rc @ONLY)

add_library(vandrel_desktop_core STATIC src/app.cpp src/assets.cpp src/children.cpp)
target_include_directories(vandrel_desktop_core PUBLIC ${PROJECT_SOURCE_DIR} ${VANDREL_WIN_BROTLI}/include)
target_link_libraries(vandrel_desktop_core PUBLIC Boost::json vandrel_brotli_dec vandrel_protocol)

add_executable(vandrel WIN32 src/main.cpp src/platform_win32.cpp src/runner_win32.cpp src/ui_queue_win32.cpp src/shell_win32.cpp ${host_assets}
               ${CMAKE_CURRENT_BINARY_DIR}/vandrel.rc)
# WebView2.h alone (no WRL); the shim folder holds the header name it asks for.
target_include_directories(vandrel PRIVATE ${VANDREL_WIN_WEBVIEW2}/include ${CMAKE_CURRENT_SOURCE_DIR}/windows/include)
target_link_libraries(vandrel PRIVATE vandrel_desktop_core ole32 oleaut32 shell32 shlwapi user32 gdi32 uuid)
set_target_properties(vandrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/vandrel.rc PROPERTIES
  OBJECT_DEPENDS "${VANDREL_ICON_ICO};${VANDREL_MANIFEST}")

# The loader DLL sits beside the program, which loads it from there and nowhere else.
add_custom_command(TARGET vandrel POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VANDREL_WIN_WEBVIEW2}/x64/WebView2Loader.dll ${PROJECT_BINARY_DIR}/
  VERBATIM)

# The libraries of the Windows build, cross-built by scripts/install-windows-deps.sh into a cache
# outside the clone: imported targets with the names the Linux build gets from find_package.
foreach(var VANDREL_WIN_OPENSSL VANDREL_WIN_CURL VANDREL_WIN_BROTLI VANDREL_WIN_BOOST)
  if(NOT ${var} OR NOT EXISTS "${${var}}")
    message(FATAL_ERROR "${var} must name a folder made by scripts/install-windows-deps.sh")
  endif()
endforeach()

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${VANDREL_WIN_OPENSSL}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${VANDREL_WIN_OPENSSL}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${VANDREL_WIN_OPENSSL}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${VANDREL_WIN_OPENSSL}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${VANDREL_WIN_CURL}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${VANDREL_WIN_CURL}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;ws2_32;crypt32;bcrypt;wldap32;advapi32")

add_library(vandrel_brotli_common STATIC IMPORTED)
set_target_properties(vandrel_brotli_common PROPERTIES
  IMPORTED_LOCATION ${VANDREL_WIN_BROTLI}/lib/libbrotlicommon-static.a
  INTERFACE_INCLUDE_DIRECTORIES ${VANDREL_WIN_BROTLI}/include)
add_library(vandrel_brotli_dec STATIC IMPORTED)
set_target_properties(vandrel_brotli_dec PROPERTIES
  IMPORTED_LOCATION ${VANDREL_WIN_BROTLI}/lib/libbrotlidec-static.a
  INTERFACE_LINK_LIBRARIES vandrel_brotli_common)

# Boost: headers from the private copy; JSON and URL compiled into the program from their
# single-file sources, as the Linux build links them from Debian's libraries.
# Asio picks its thread, mutex and event types from whether <pthread.h> was seen before its first
# header, and MinGW's libstdc++ (posix threads) brings it in through <memory> and friends: left
# alone, translation units disagree, and an io_context made in one and destroyed in another reads
# its timer thread from the wrong place. Every unit is told to use the POSIX types.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${VANDREL_WIN_BOOST}
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX;UNICODE;_UNICODE;BOOST_ASIO_HAS_PTHREADS=1"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(vandrel_boost_sources STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_sources.cpp)
target_link_libraries(vandrel_boost_sources PUBLIC Boost::headers)
add_library(Boost::json ALIAS vandrel_boost_sources)
add_library(Boost::url ALIAS vandrel_boost_sources)

# Dependencies of the Windows build (MinGW-w64), all from Debian's own packages:
# nlohmann-json and fmt header-only, GoogleTest compiled from Debian's sources with the same
# toolchain. libcurl and OpenSSL have no MinGW build here; their seams use WinHTTP and CNG.
include_guard(GLOBAL)

# Only these entries of /usr/include are offered to the cross compiler: the rest of it is
# the Linux C library's and must stay out of its search path.
set(BREVANTO_HOST_INCLUDE /usr/include CACHE PATH "Where the header-only packages are")
set(brevanto_deps_include ${CMAKE_BINARY_DIR}/deps/include)
file(MAKE_DIRECTORY ${brevanto_deps_include})
foreach(dir nlohmann fmt httplib.h)
  if(NOT EXISTS ${BREVANTO_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${BREVANTO_HOST_INCLUDE}/${dir} missing: install nlohmann-json3-dev, libfmt-dev and libcpp-httplib-dev")
  endif()
  file(CREATE_LINK ${BREVANTO_HOST_INCLUDE}/${dir} ${brevanto_deps_include}/${dir} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${brevanto_deps_include})

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${brevanto_deps_include})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)

# cpp-httplib serves the HTTP client's tests; the name is the one pkg-config gives on Linux.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${brevanto_deps_include})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# Called once tests are on: GoogleTest and GoogleMock as static libraries of this build.
macro(brevanto_windows_gtest)
  set(BREVANTO_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "Debian's GoogleTest sources")
  if(NOT EXISTS ${BREVANTO_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "${BREVANTO_GTEST_SOURCE_DIR} missing: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${BREVANTO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endmacro()

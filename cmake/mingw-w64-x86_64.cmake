# Cross-builds Windows x86-64 programs with MinGW-w64 (Debian
# g++-mingw-w64-x86-64-posix: the posix thread model, for std::thread).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs link libgcc, libstdc++ and winpthread statically, so each .exe
# runs (under Windows or Wine) with no DLL beside it. Tests run under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VANTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VANTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VANTREL_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries, headers and packages come from the MinGW-w64 tree only, never
# from the Linux system; programs (the build tools) from the host.
set(VANTREL_MINGW_ROOT /usr/${VANTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${VANTREL_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would hand out the Linux libraries (libjack, librtmidi): it only
# looks where MinGW-w64 packages would put their .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${VANTREL_MINGW_ROOT}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Header-only libraries are the same for every target: they are taken from the
# host through a root of their own in the build folder, holding only their
# headers and CMake package files, so that no other Linux header comes with
# them (their packages would put /usr/include on the include path).
set(VANTREL_HOST_HEADER_ROOT ${CMAKE_BINARY_DIR}/host-headers)
foreach(_entry "CLI11;CLI")
  list(GET _entry 0 _package)
  list(GET _entry 1 _headers)
  if(EXISTS /usr/share/cmake/${_package} AND EXISTS /usr/include/${_headers})
    file(MAKE_DIRECTORY ${VANTREL_HOST_HEADER_ROOT}/usr/include
         ${VANTREL_HOST_HEADER_ROOT}/usr/share/cmake)
    file(CREATE_LINK /usr/include/${_headers} ${VANTREL_HOST_HEADER_ROOT}/usr/include/${_headers}
         SYMBOLIC)
    file(CREATE_LINK /usr/share/cmake/${_package}
         ${VANTREL_HOST_HEADER_ROOT}/usr/share/cmake/${_package} SYMBOLIC)
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH ${VANTREL_HOST_HEADER_ROOT})

# Runs the test programs (add_test, gtest_discover_tests) under Wine. Debian's
# wine64 package puts the loader outside PATH.
find_program(VANTREL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(VANTREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANTREL_WINE})
endif()

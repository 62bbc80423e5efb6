# Builds the engine, the loader, the port set and the device model as
# WebAssembly with Debian's emscripten, for the page in web/ and for running
# the engine's tests under node.
#   cmake -S . -B build-web -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake
# scripts/build-web.sh does that and more.

find_program(VANTREL_NODE NAMES node nodejs REQUIRED)

# Debian's emscripten finds its JavaScript helpers (acorn, at link time) only
# through NODE_PATH when node is not Debian's own; every compile and link
# gets it, so that a plain `cmake --build` works from any shell.
set(VANTREL_EMSCRIPTEN_ENV env NODE_PATH=/usr/share/nodejs)
set(CMAKE_CXX_COMPILER_LAUNCHER ${VANTREL_EMSCRIPTEN_ENV})
set(CMAKE_C_COMPILER_LAUNCHER ${VANTREL_EMSCRIPTEN_ENV})
set(CMAKE_CXX_LINKER_LAUNCHER ${VANTREL_EMSCRIPTEN_ENV})
set(CMAKE_C_LINKER_LAUNCHER ${VANTREL_EMSCRIPTEN_ENV})

# Test programs run under node. Node 20's fetch cannot read the .wasm beside
# the .js from a file path; without it the output reads it from disk.
set(CMAKE_CROSSCOMPILING_EMULATOR "${VANTREL_NODE};--no-experimental-fetch"
    CACHE STRING "How the test programs run")

include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

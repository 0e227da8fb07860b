# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The programs are linked statically, so an .exe needs no MinGW DLL next to it; the tests run
# under Wine (tests/windows/CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KL_MINGW_TRIPLET x86_64-w64-mingw32)
# The POSIX thread model gives std::thread and std::mutex; the win32 model of GCC 12 lacks them.
set(CMAKE_C_COMPILER ${KL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

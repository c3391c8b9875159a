# Cross-compiling for Windows x64 with MinGW-w64 (posix thread model, for std::thread and
# std::mutex) on Debian. scripts/build-windows passes VARLOW_WINDOWS_DEPS: the folder holding the
# libraries built for MinGW (openssl/, deps/ with googletest and SoftHSM2).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The dependencies' folder reaches try-compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARLOW_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VARLOW_WINDOWS_DEPS}/openssl
    ${VARLOW_WINDOWS_DEPS}/deps)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR ${VARLOW_WINDOWS_DEPS}/openssl)
# Static OpenSSL; FindOpenSSL then adds the Windows libraries it needs (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS ON)
# Otherwise CMake picks zlib's import library and the program would need zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
# One executable that needs no DLL beside it: the C++ and GCC runtimes and winpthread inside.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
set(PKG_CONFIG_EXECUTABLE /usr/bin/x86_64-w64-mingw32-pkg-config CACHE FILEPATH "")

# ctest runs the test programs through Wine.
find_program(VARLOW_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VARLOW_WINE})

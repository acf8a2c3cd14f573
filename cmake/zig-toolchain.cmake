# Builds the module for manylinux2014 (glibc 2.17 and later) with zig's clang,
# from the `ziglang` package of the building interpreter. zig links its own C++
# runtime (libc++) statically and binds glibc symbols at their 2.17 versions.
#
#   pip wheel . -C cmake.define.CMAKE_TOOLCHAIN_FILE=$PWD/cmake/zig-toolchain.cmake
#
# zig builds the C++ runtime once and keeps it in ZIG_GLOBAL_CACHE_DIR.
set(TARVEX_ZIG_TARGET "x86_64-linux-gnu.2.17" CACHE STRING "zig target: architecture, OS, glibc")

if(NOT TARVEX_ZIG)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c "import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
    OUTPUT_VARIABLE TARVEX_ZIG OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE found)
  if(NOT found EQUAL 0)
    message(FATAL_ERROR "zig-toolchain.cmake: the building interpreter ${Python_EXECUTABLE} cannot import ziglang; "
                        "install it (pip install -r requirements-tools.txt) or set TARVEX_ZIG to a zig executable")
  endif()
  set(TARVEX_ZIG "${TARVEX_ZIG}" CACHE FILEPATH "zig executable")
endif()

# CMake's compiler checks re-read this file in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARVEX_ZIG TARVEX_ZIG_TARGET)

set(CMAKE_C_COMPILER "${TARVEX_ZIG}" cc)
set(CMAKE_CXX_COMPILER "${TARVEX_ZIG}" c++)
# Given as CMake's compiler target, the target also makes CMake identify the
# compiler from an object file rather than by linking a program, which would
# have zig build a debug C++ runtime (see below).
set(CMAKE_C_COMPILER_TARGET ${TARVEX_ZIG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${TARVEX_ZIG_TARGET})

# zig binds every symbol at load time by default. Under another interpreter
# that would fail on a function only 3.9 has, before the module's own version
# check could explain the refusal; bind lazily, as the system's linker does.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-z,lazy")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-z,lazy")

# A link whose linker dies of a signal (SIGBUS, on a disk that fills as it
# writes the module) ends with zig's abort, status 134, and not a word: the
# launcher says what happened and how much room is left.
set(CMAKE_C_LINKER_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/zig-link.sh")
set(CMAKE_CXX_LINKER_LAUNCHER "${CMAKE_CURRENT_LIST_DIR}/zig-link.sh")

# CMake's compiler checks build libraries, not programs: zig builds its C++
# runtime for every target and mode it links, a minute and a half or more on
# one core, and a test program would add a debug one. (A program with the
# sanitizers would not link at all, as zig ships no ASan runtime.) Optimised
# modules share one runtime per target, sanitized or not.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# Compiler settings shared by every target of the project. Targets opt in with
# kl_target_defaults(<target>) so that third-party code keeps its own flags.

# The warnings alone: also for code that runs inside another program (the page bridge, in
# WebKit's web process), which takes neither the sanitizers nor the shared header.
add_library(kl_warning_flags INTERFACE)
target_compile_options(kl_warning_flags INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wcast-align -Wimplicit-fallthrough -Wmissing-declarations)
# Every target compiles with -pthread, as the GLib, GTK and test libraries ask for: the
# shared precompiled header (kl_target_defaults) is only valid where _REENTRANT matches.
target_compile_options(kl_warning_flags INTERFACE -pthread)
# -pipe: the compiler hands its assembly to the assembler through a pipe instead of files in
# /tmp, which may be a small file system of its own on build machines.
target_compile_options(kl_warning_flags INTERFACE -pipe)
if(KL_WARNINGS_AS_ERRORS)
    target_compile_options(kl_warning_flags INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12's flow analysis reports std::optional members and inlined std::string copies
    # as uninitialised or out of bounds at -O2 where they are not (GCC bugs 105562, 105329).
    # The sanitizer build checks these for real, so they are not allowed to stop a build:
    # maybe-uninitialized is off, the bounds warnings still print.
    target_compile_options(kl_warning_flags INTERFACE -Wno-maybe-uninitialized
        -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()

add_library(kl_build_flags INTERFACE)
target_link_libraries(kl_build_flags INTERFACE kl_warning_flags)

if(KL_SANITIZE)
    set(kl_sanitizer_flags -fsanitize=address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    target_compile_options(kl_build_flags INTERFACE ${kl_sanitizer_flags})
    target_link_options(kl_build_flags INTERFACE ${kl_sanitizer_flags})
endif()

function(kl_target_defaults target)
    target_link_libraries(${target} PRIVATE kl_build_flags)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    # Every target shares kl_base's precompiled JSON header (base/CMakeLists.txt) rather
    # than building its own copy.
    if(NOT target STREQUAL "kl_base")
        target_precompile_headers(${target} REUSE_FROM kl_base)
    endif()
endfunction()

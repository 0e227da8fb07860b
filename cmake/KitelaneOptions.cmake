# Compiler settings shared by every target of the project. Targets opt in with
# kl_target_defaults(<target>) so that third-party code keeps its own flags.

add_library(kl_build_flags INTERFACE)
target_compile_options(kl_build_flags INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
    -Wcast-align -Wimplicit-fallthrough -Wmissing-declarations)
if(KL_WARNINGS_AS_ERRORS)
    target_compile_options(kl_build_flags INTERFACE -Werror)
endif()

if(KL_SANITIZE)
    set(kl_sanitizer_flags -fsanitize=address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    target_compile_options(kl_build_flags INTERFACE ${kl_sanitizer_flags})
    target_link_options(kl_build_flags INTERFACE ${kl_sanitizer_flags})
endif()

function(kl_target_defaults target)
    target_link_libraries(${target} PRIVATE kl_build_flags)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

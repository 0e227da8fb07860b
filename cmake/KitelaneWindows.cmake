# What the Windows cross build takes from the build machine. Debian has no MinGW builds of
# nlohmann-json or GoogleTest, but both come as sources that the cross compiler can use.

# nlohmann/json is header-only. The include folder must hold nothing else: the build
# machine's /usr/include would put its C library headers in front of MinGW's.
find_path(KL_NLOHMANN_JSON_PARENT nlohmann/json.hpp PATHS /usr/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(KL_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${KL_THIRD_PARTY_INCLUDE})
file(CREATE_LINK ${KL_NLOHMANN_JSON_PARENT}/nlohmann ${KL_THIRD_PARTY_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${KL_THIRD_PARTY_INCLUDE})

find_package(Threads REQUIRED)

if(KL_BUILD_TESTS)
    # GoogleTest from Debian's source package (googletest), built with the cross compiler.
    set(KL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(${KL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    foreach(library gtest gtest_main)
        if(NOT TARGET GTest::${library})
            add_library(GTest::${library} ALIAS ${library})
        endif()
    endforeach()
endif()

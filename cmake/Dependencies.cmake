# The cross-built libraries of tools/build-deps.sh, as imported targets.
if(NOT DEPS_PREFIX)
    message(FATAL_ERROR "DEPS_PREFIX must name the folder of the cross-built dependencies (see tools/build)")
endif()

function(orvell_import name file)
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES
        IMPORTED_LOCATION ${DEPS_PREFIX}/lib/${file}
        INTERFACE_INCLUDE_DIRECTORIES ${DEPS_PREFIX}/include)
    if(ARGN)
        set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
    endif()
endfunction()

# zlib comes from the MinGW sysroot (libz-mingw-w64-dev).
find_library(ZLIB_STATIC NAMES libz.a REQUIRED)
add_library(dep::zlib STATIC IMPORTED GLOBAL)
set_target_properties(dep::zlib PROPERTIES IMPORTED_LOCATION ${ZLIB_STATIC})
orvell_import(dep::bzip2 libbz2.a)
orvell_import(dep::curl libcurl.a dep::zlib ws2_32 crypt32 bcrypt advapi32 secur32)
orvell_import(dep::zip libzip.a dep::bzip2 dep::zlib bcrypt advapi32)
orvell_import(dep::imgui libimgui.a d3d11 d3dcompiler dwmapi gdi32 imm32)
target_include_directories(dep::imgui INTERFACE ${DEPS_PREFIX}/include/imgui)

add_library(dep::rapidjson INTERFACE IMPORTED GLOBAL)
set_target_properties(dep::rapidjson PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${DEPS_PREFIX}/include)

orvell_import(dep::gtest libgtest.a)
orvell_import(dep::gtest_main libgtest_main.a dep::gtest)
orvell_import(dep::gmock libgmock.a dep::gtest)

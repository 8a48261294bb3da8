# The libraries that tools/build-deps.sh cross-builds with MinGW-w64, as imported targets. This
# is the MinGW-w64 cross build only: the names below are MinGW archives and import libraries.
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

# The window's system libraries are delay-loaded: a program loads them only when it makes its
# window (the Updater in window mode), so that console mode loads what it did before there was
# a window. Under Wine, loading d3d11.dll or d3dcompiler_47.dll at process start also starts the
# desktop process, up to 10 s.
set(ORVELL_WINDOW_DLLS d3d11 d3dcompiler_47 dwmapi gdi32 imm32 user32)
# A delay-import library with every function of the system's import library lib${dll}.a.
function(orvell_delay_import dll)
    find_library(import_${dll} NAMES lib${dll}.a REQUIRED)
    execute_process(COMMAND ${CMAKE_NM} ${import_${dll}} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
    list(TRANSFORM imports REPLACE " I __imp_" "")
    list(REMOVE_DUPLICATES imports)
    list(JOIN imports "\n" exports)
    set(folder ${CMAKE_BINARY_DIR}/delayload)
    file(WRITE ${folder}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND ${CMAKE_DLLTOOL} -d ${folder}/${dll}.def -y ${folder}/lib${dll}_delay.a
                    COMMAND_ERROR_IS_FATAL ANY)
    add_library(dep::${dll}_delay STATIC IMPORTED GLOBAL)
    set_target_properties(dep::${dll}_delay PROPERTIES IMPORTED_LOCATION ${folder}/lib${dll}_delay.a)
endfunction()
set(delay_libraries)
foreach(dll ${ORVELL_WINDOW_DLLS})
    orvell_delay_import(${dll})
    list(APPEND delay_libraries dep::${dll}_delay)
endforeach()
orvell_import(dep::imgui libimgui.a ${delay_libraries})
target_include_directories(dep::imgui INTERFACE ${DEPS_PREFIX}/include/imgui)

add_library(dep::rapidjson INTERFACE IMPORTED GLOBAL)
set_target_properties(dep::rapidjson PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${DEPS_PREFIX}/include)

orvell_import(dep::gtest libgtest.a)
orvell_import(dep::gtest_main libgtest_main.a dep::gtest)
orvell_import(dep::gmock libgmock.a dep::gtest)

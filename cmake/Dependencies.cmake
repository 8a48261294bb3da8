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

# Direct3D 11 and its shader compiler are delay-loaded: a program loads them only when it makes a
# window with them (the Updater in window mode). Under Wine, loading either at process start
# also starts the desktop process, up to 10 s, which console mode must not pay.
if(MSVC)
    orvell_import(dep::imgui imgui.lib d3d11 d3dcompiler dwmapi gdi32 imm32 delayimp)
    set_property(TARGET dep::imgui PROPERTY INTERFACE_LINK_OPTIONS
        /DELAYLOAD:d3d11.dll /DELAYLOAD:d3dcompiler_47.dll)
else()
    # A delay-import library with just the functions that the window code calls.
    function(orvell_delay_import name dll)
        set(folder ${CMAKE_BINARY_DIR}/delayload)
        list(JOIN ARGN "\n" exports)
        file(WRITE ${folder}/${name}.def "LIBRARY ${dll}\nEXPORTS\n${exports}\n")
        execute_process(COMMAND ${CMAKE_DLLTOOL} -d ${folder}/${name}.def -y ${folder}/lib${name}_delay.a
                        RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}")
        endif()
        add_library(dep::${name}_delay STATIC IMPORTED GLOBAL)
        set_target_properties(dep::${name}_delay PROPERTIES IMPORTED_LOCATION ${folder}/lib${name}_delay.a)
    endfunction()
    orvell_delay_import(d3d11 d3d11.dll D3D11CreateDeviceAndSwapChain)
    orvell_delay_import(d3dcompiler d3dcompiler_47.dll D3DCompile)
    orvell_import(dep::imgui libimgui.a dep::d3d11_delay dep::d3dcompiler_delay dwmapi gdi32 imm32)
endif()
target_include_directories(dep::imgui INTERFACE ${DEPS_PREFIX}/include/imgui)

add_library(dep::rapidjson INTERFACE IMPORTED GLOBAL)
set_target_properties(dep::rapidjson PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${DEPS_PREFIX}/include)

orvell_import(dep::gtest libgtest.a)
orvell_import(dep::gtest_main libgtest_main.a dep::gtest)
orvell_import(dep::gmock libgmock.a dep::gtest)

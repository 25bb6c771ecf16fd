# sorabeni_module(<target> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# One folder, one library: every *.cpp of the calling folder except *_test.cpp and *_fuzz.cpp
# makes the library <target>; every *_test.cpp makes the test program <target>_tests, whose
# cases CTest knows as "<target>.<Suite>.<Case>".
#
# Test doubles, fake servers, test daemons and test fixtures live in a "testing" folder of their
# own (library <folder>_testing, e.g. platform/audio/testing is platform_audio_testing), never
# beside the program's sources. Those libraries declare the program libraries they build on;
# GoogleTest and app_testing come from the test programs that use them.
# sorabeni_check_no_test_code() keeps them out of the program.
set(SORABENI_WARNINGS -Wall -Wextra -Werror)
# Clang builds (the fuzz and ubsan presets) compile the code only to run it under their tools; GCC's
# build gates on warnings, so clang's own further warnings do not stop them.
if(SORABENI_BUILD_FUZZ OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(SORABENI_WARNINGS -Wall -Wextra)
endif()

# engine_tests: the test programs of the model runtime and of the packages that run models on it,
# which the ubsan preset builds and runs.
if(SORABENI_BUILD_TESTS AND NOT TARGET engine_tests)
    add_custom_target(engine_tests)
endif()
# GCC 12 reports impossible overlaps inside std::string's inlined copies at -O3 (a known false
# positive of its restrict analysis); keep it visible but not fatal.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND SORABENI_WARNINGS -Wno-error=restrict)
endif()

function(sorabeni_module target)
    cmake_parse_arguments(M "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER sources EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)

    if(sources)
        add_library(${target} STATIC ${sources})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
        target_compile_options(${target} PRIVATE ${SORABENI_WARNINGS})
        target_link_libraries(${target} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} INTERFACE ${M_PUBLIC_DEPS})
    endif()

    if(SORABENI_BUILD_TESTS AND tests)
        add_executable(${target}_tests ${tests})
        if(target MATCHES "^(platform_ml|platform_dsp|speech_|audio_)")
            add_dependencies(engine_tests ${target}_tests)
        endif()
        target_compile_options(${target}_tests PRIVATE ${SORABENI_WARNINGS})
        target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
        gtest_discover_tests(${target}_tests
            TEST_PREFIX "${target}."
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 60
            PROPERTIES ENVIRONMENT "SORABENI_TESTDATA=${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    endif()
endfunction()

# sorabeni_fuzzer(<name> <source> DEPS ...): a libFuzzer program, built only with clang and
# SORABENI_BUILD_FUZZ.
function(sorabeni_fuzzer name source)
    cmake_parse_arguments(F "" "" "DEPS" ${ARGN})
    if(SORABENI_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_executable(${name} ${source})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        target_link_libraries(${name} PRIVATE ${F_DEPS})
    endif()
endfunction()

# sorabeni_check_no_test_code(<target>): fails the configuration when anything of the tests (a
# *_testing library, a fixture maker of tools/, GoogleTest) is linked into <target>. Call it once
# every target is defined.
function(sorabeni_check_no_test_code target)
    set(pending ${target})
    set(seen "")
    while(pending)
        list(POP_FRONT pending current)
        if(current IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${current})
        if(current MATCHES "(_testing|_tests)$" OR current MATCHES "^(tools_|GTest::)")
            message(FATAL_ERROR "${target} links test code: ${current}")
        endif()
        if(NOT TARGET ${current})
            continue()
        endif()
        get_target_property(imported ${current} IMPORTED)
        if(imported)
            continue()
        endif()
        get_target_property(deps ${current} LINK_LIBRARIES)
        get_target_property(interfaceDeps ${current} INTERFACE_LINK_LIBRARIES)
        foreach(dep IN LISTS deps interfaceDeps)
            # A static library's private dependencies appear as $<LINK_ONLY:name>.
            string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
            if(dep AND NOT dep MATCHES "NOTFOUND$" AND NOT dep MATCHES "^\\$<")
                list(APPEND pending ${dep})
            endif()
        endforeach()
    endwhile()
endfunction()

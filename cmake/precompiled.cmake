# Precompiled headers. Nearly every source of the libraries and the tests includes Asio (with
# coroutines), fmt and spdlog, and every test GoogleTest: parsing them again takes seconds per
# file. Each set below is compiled once per build tree, in a library of its own, and the targets
# listed reuse it; a target that is not part of this build tree is skipped. <filesystem> stays
# out: it brings std::quoted into every file, where argument-dependent lookup then prefers it to
# our own quoted().
#
# Only where it pays and holds: in a build without optimisation (the sanitizer build) parsing is a
# fifth of each file's time, and the fuzz build uses clang. In an optimised build with GCC the
# headers are a twentieth of the time, and the changed order of declarations moves GCC's inlining
# enough to bring out its false array-bounds warnings in std::string.
if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(pch_default ON)
else()
    set(pch_default OFF)
endif()
option(KAVREL_PCH "Precompile the heavy third-party headers" ${pch_default})
if(NOT KAVREL_PCH)
    return()
endif()

set(kavrel_pch_headers
    <algorithm> <array> <chrono> <cstdint> <expected> <functional> <map> <memory>
    <mutex> <optional> <span> <string> <string_view> <thread> <utility> <variant> <vector>
    <boost/asio/any_io_executor.hpp>
    <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/bind_executor.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/deferred.hpp>
    <boost/asio/detached.hpp>
    <boost/asio/experimental/parallel_group.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/ip/address.hpp>
    <boost/asio/ip/tcp.hpp>
    <boost/asio/ip/udp.hpp>
    <boost/asio/steady_timer.hpp>
    <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/thread_pool.hpp>
    <boost/asio/use_awaitable.hpp>
    <boost/asio/use_future.hpp>
    <boost/asio/write.hpp>
    <fmt/format.h>
    <spdlog/logger.h>)

# The headers' donor library carries the same usage requirements as kavrel_client, whose
# dependants are the users below.
function(kavrel_pch_donor name)
    add_library(${name} STATIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch.cpp)
    target_link_libraries(${name} PRIVATE Boost::headers spdlog::spdlog fmt::fmt Threads::Threads
                                          ${ARGN})
    target_compile_definitions(${name} PRIVATE BOOST_ASIO_NO_DEPRECATED)
    target_include_directories(${name} PRIVATE ${KAVREL_INCLUDE_ROOT})
endfunction()

function(kavrel_pch_reuse donor)
    foreach(target ${ARGN})
        if(TARGET ${target})
            target_precompile_headers(${target} REUSE_FROM ${donor})
        endif()
    endforeach()
endfunction()

kavrel_pch_donor(kavrel_pch)
target_precompile_headers(kavrel_pch PRIVATE ${kavrel_pch_headers})
kavrel_pch_reuse(kavrel_pch kavrel_client kavrel_sim kavrel_cli kavrel_backend kavrel_shell_base)
# Every benchmark and fuzz target is one file over kavrel_client.
foreach(folder bench fuzz)
    if(IS_DIRECTORY ${PROJECT_BINARY_DIR}/${folder})
        get_property(programs DIRECTORY ${PROJECT_SOURCE_DIR}/${folder} PROPERTY BUILDSYSTEM_TARGETS)
        kavrel_pch_reuse(kavrel_pch ${programs})
    endif()
endforeach()

# The tests' own package is found in their folder; its targets are looked up again here.
if(TARGET client_tests)
    find_package(GTest REQUIRED)
    kavrel_pch_donor(kavrel_pch_tests GTest::gmock GTest::gtest)
    target_precompile_headers(kavrel_pch_tests PRIVATE ${kavrel_pch_headers}
                              <gmock/gmock.h> <gtest/gtest.h>)
    kavrel_pch_reuse(kavrel_pch_tests client_tests cli_tests backend_tests update_tests
                     shell_tests)
endif()

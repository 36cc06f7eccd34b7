# Third-party libraries, all from the system's packages (see scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
if(QAVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QAVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio is compiled once (platform/runtime/asio_impl.cpp) instead of in every
# translation unit that includes it.
add_library(qavo_asio INTERFACE)
target_link_libraries(qavo_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(qavo_asio INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=4)

# Third-party libraries, all from Debian packages (scripts/setup.sh installs them).
# Each becomes an imported target qev::dep::<name>; modules link what they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(qev_pkg name module)
  pkg_check_modules(QEVDEP_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(qev::dep::${name} ALIAS PkgConfig::QEVDEP_${name})
endfunction()

qev_pkg(gnutls gnutls)
qev_pkg(nettle nettle)
qev_pkg(hogweed hogweed)
qev_pkg(sodium libsodium)
qev_pkg(ngtcp2 libngtcp2)
qev_pkg(ngtcp2_gnutls libngtcp2_crypto_gnutls)
qev_pkg(curl libcurl)
qev_pkg(snappy snappy)
qev_pkg(zlib zlib)
qev_pkg(isal libisal)
qev_pkg(cares libcares)
qev_pkg(yaml yaml-cpp)
qev_pkg(toml tomlplusplus)

find_package(nlohmann_json QUIET)
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json_hdr INTERFACE)
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_hdr)
endif()
add_library(qev::dep::json ALIAS nlohmann_json::nlohmann_json)

find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
add_library(qev_dep_boost INTERFACE)
target_link_libraries(qev_dep_boost INTERFACE Boost::headers Boost::url)
target_compile_definitions(qev_dep_boost INTERFACE BOOST_BEAST_USE_STD_STRING_VIEW BOOST_URL_NO_SOURCE_LOCATION)
add_library(qev::dep::boost ALIAS qev_dep_boost)

if(QEV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QEV_BENCH)
  find_package(benchmark REQUIRED)
  find_package(fmt REQUIRED)  # the formatter benchmark's reference
endif()

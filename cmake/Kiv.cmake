# Library folders, one static library each: <folder> -> library name.
# Every library links every other library of the system (cycles among static
# libraries are allowed), so a class may call any other class; the linker
# keeps only what a program uses.
set(KIV_LIBRARY_FOLDERS
  keelson/shared keelson/io keelson/plist keelson/http keelson/crypto
  keelson/keychain keelson/platform keelson/sqlite
  keelson/targets keelson/remotefs keelson/filecache keelson/listingcache
  keelson/s3 keelson/aws keelson/glacier keelson/b2
  keelson/googledrive keelson/googlecloudstorage keelson/jwt keelson/dropbox
  keelson/onedrive keelson/amazondrive keelson/sftp
  repo restore/lib commandline/lib)

set(KIV_EXTERNAL_LIBS
  Threads::Threads OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB CURL::libcurl
  SQLite::SQLite3 LibXml2::LibXml2 ICU::uc ICU::i18n nlohmann_json::nlohmann_json
  PkgConfig::LZ4 PkgConfig::LIBSSH2 PkgConfig::LIBACL)

function(kiv_lib_name folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

macro(kiv_libraries)
  set(KIV_LIBS "")
  foreach(folder ${KIV_LIBRARY_FOLDERS})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    if(srcs)
      kiv_lib_name(${folder} name)
      add_library(${name} STATIC ${srcs})
      target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
      list(APPEND KIV_LIBS ${name})
    endif()
  endforeach()
  foreach(lib ${KIV_LIBS})
    set(others ${KIV_LIBS})
    list(REMOVE_ITEM others ${lib})
    target_link_libraries(${lib} PUBLIC ${others} ${KIV_EXTERNAL_LIBS})
    # The linker scans the list of libraries this many times; a chain of
    # calls that crosses libraries against that order needs one scan per
    # step (remotefs -> listingcache -> targets -> plist -> io is four).
    set_target_properties(${lib} PROPERTIES LINK_INTERFACE_MULTIPLICITY 8)
  endforeach()
  # Headers-only use from programs and tests: link this.
  add_library(kiv_all INTERFACE)
  target_link_libraries(kiv_all INTERFACE ${KIV_LIBS} ${KIV_EXTERNAL_LIBS})
  target_include_directories(kiv_all INTERFACE ${CMAKE_SOURCE_DIR})
endmacro()

# Tests: the *_test.cpp files of one folder of tests/ make one test binary,
# test_<folder with "/" as "_">, and each test in it is its own CTest test.
# tests/<folder>/support/*.cpp, when present, is built once as the static
# library testsupport_<folder>, which that folder's binary links; headers of
# any support folder may be included from any test folder.
macro(kiv_tests)
  include(GoogleTest)
  file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
  set(support_dirs "")
  foreach(src ${support_srcs})
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(dirname ${dir} NAME)
    if(dirname STREQUAL "support")
      list(APPEND support_dirs ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES support_dirs)
  foreach(dir ${support_dirs})
    get_filename_component(folder ${dir} DIRECTORY)
    kiv_test_prefix(${folder} prefix)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    add_library(testsupport_${prefix} STATIC ${srcs})
    kiv_test_settings(testsupport_${prefix} PUBLIC)
  endforeach()

  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  set(test_dirs "")
  foreach(src ${test_srcs})
    get_filename_component(dir ${src} DIRECTORY)
    list(APPEND test_dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES test_dirs)
  foreach(dir ${test_dirs})
    kiv_test_prefix(${dir} prefix)
    set(target test_${prefix})
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    add_executable(${target} ${srcs})
    kiv_test_settings(${target} PRIVATE)
    if(TARGET testsupport_${prefix})
      target_link_libraries(${target} PRIVATE testsupport_${prefix})
    endif()
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endmacro()

# tests/<a>/<b> -> a_b
function(kiv_test_prefix dir out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" prefix "${rel}")
  set(${out} ${prefix} PARENT_SCOPE)
endfunction()

function(kiv_test_settings target scope)
  target_link_libraries(${target} ${scope} kiv_all GTest::gtest GTest::gmock)
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} ${scope}
    KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KIV_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

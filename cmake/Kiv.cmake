# Library folders, one static library each: <folder> -> library name.
# Every library links every other library of the system (cycles among static
# libraries are allowed), so a class may call any other class; the linker
# keeps only what a program uses.
set(KIV_LIBRARY_FOLDERS
  keelson/shared keelson/io keelson/plist keelson/http keelson/crypto
  keelson/keychain keelson/platform keelson/sqlite keelson/servicerequest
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

# Each tests/<folder>/<Name>_test.cpp becomes its own test binary, so one
# unfinished test file cannot stop the others from building.
# tests/<folder>/support/*.cpp, when present, is linked into every test
# binary of that folder.
macro(kiv_tests)
  include(GoogleTest)
  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src ${test_srcs})
    get_filename_component(stem ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
    string(REPLACE "/" "_" prefix "${rel}")
    set(target test_${prefix}_${stem})
    file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
    add_executable(${target} ${src} ${support})
    target_link_libraries(${target} PRIVATE kiv_all GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${target} PRIVATE
      KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KIV_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endmacro()

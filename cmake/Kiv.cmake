# The build's units and the dependencies they declare.
#
# kiv_library(<name> <folder> [HEADERS] [USES <library>...] [EXTERNAL <target>...])
#   One static library from the sources directly in <folder> (header-only
#   folders, or HEADERS where the folder's sources are a program's, give an
#   INTERFACE library). USES names, by their short names, the
#   libraries of the system whose headers the folder includes, and nothing
#   else; EXTERNAL the imported targets of the dependencies it calls. Each
#   library must be declared after the libraries it uses, so the graph cannot
#   have a cycle. The target is kiv_<name>.
# kiv_program(<target> SOURCES <file>... [USES <library>...] [EXTERNAL ...])
#   An executable of the given sources (relative to the current folder).
# kiv_test_support(<folder> [USES ...] [SUPPORT ...] [EXTERNAL ...])
#   tests/<folder>/support as the library testsupport_<folder with "_">.
# kiv_test_folder(<folder> [USES ...] [SUPPORT ...] [EXTERNAL ...])
#   The *_test.cpp files of tests/<folder> as one test binary,
#   test_<folder with "_">; its own support folder is linked when there is one.
#
# Everything declared is also written to <build>/kiv_layers.txt, which
# scripts/check_layers.py compares with the #include lines of each unit.

set(KIV_LAYERS_FILE ${CMAKE_BINARY_DIR}/kiv_layers.txt)
file(WRITE ${KIV_LAYERS_FILE} "# unit<TAB>name<TAB>files<TAB>uses<TAB>external (written by cmake/Kiv.cmake)\n")

function(kiv_record kind name files uses external)
  string(REPLACE ";" " " files "${files}")
  string(REPLACE ";" " " uses "${uses}")
  string(REPLACE ";" " " external "${external}")
  file(APPEND ${KIV_LAYERS_FILE} "${kind}\t${name}\t${files}\t${uses}\t${external}\n")
endfunction()

# Short library names -> targets, for USES lists.
function(kiv_targets_of out)
  set(targets "")
  foreach(name ${ARGN})
    get_property(declared GLOBAL PROPERTY KIV_LIBRARY_${name} SET)
    if(NOT declared)
      message(FATAL_ERROR "library '${name}' is used before it is declared (or not declared at all)")
    endif()
    if(TARGET kiv_${name})
      list(APPEND targets kiv_${name})
    endif()
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kiv_library name folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "HEADERS" "" "USES;EXTERNAL")
  get_property(declared GLOBAL PROPERTY KIV_LIBRARY_${name} SET)
  if(declared)
    message(FATAL_ERROR "library '${name}' is declared twice")
  endif()
  kiv_targets_of(uses ${arg_USES})
  set_property(GLOBAL PROPERTY KIV_LIBRARY_${name} ${folder})
  set_property(GLOBAL APPEND PROPERTY KIV_LIBRARY_FOLDERS ${folder})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  if(arg_HEADERS)
    set(srcs "")
  endif()
  if(srcs)
    add_library(kiv_${name} STATIC ${srcs})
    target_include_directories(kiv_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(kiv_${name} PUBLIC ${uses} ${arg_EXTERNAL})
  elseif(hdrs)
    add_library(kiv_${name} INTERFACE)
    target_include_directories(kiv_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(kiv_${name} INTERFACE ${uses} ${arg_EXTERNAL})
  endif()
  if(srcs OR hdrs)
    kiv_record(library ${name} "${folder}" "${arg_USES}" "${arg_EXTERNAL}")
  endif()
endfunction()

function(kiv_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES;EXTERNAL")
  kiv_targets_of(uses ${arg_USES})
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${uses} ${arg_EXTERNAL})
  set(files "")
  foreach(src ${arg_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    list(APPEND files ${rel})
  endforeach()
  kiv_record(program ${target} "${files}" "${arg_USES}" "${arg_EXTERNAL}")
endfunction()

# A library folder that holds sources but has no kiv_library() line would
# silently stay out of the build: stop instead.
function(kiv_check_library_folders)
  get_property(declared GLOBAL PROPERTY KIV_LIBRARY_FOLDERS)
  file(GLOB candidates LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/keelson/* ${CMAKE_SOURCE_DIR}/repo
       ${CMAKE_SOURCE_DIR}/restore/lib ${CMAKE_SOURCE_DIR}/commandline/lib)
  foreach(dir ${candidates})
    file(GLOB srcs ${dir}/*.cpp ${dir}/*.h)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${dir})
    if(srcs AND NOT folder IN_LIST declared)
      message(FATAL_ERROR "${folder} holds sources but is not declared: add a kiv_library() line "
                          "naming the libraries it uses to the table in CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# Link with lld when the compiler can: the test binaries are large, and lld
# links them several times faster than the default linker.
option(KIV_USE_LLD "Link with lld when it is installed" ON)
if(KIV_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" KIV_HAVE_LLD)
  if(KIV_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# ---------------------------------------------------------------------------
# Tests

include(GoogleTest)

# tests/<a>/<b> -> a_b
function(kiv_test_prefix folder out)
  string(REPLACE "/" "_" prefix "${folder}")
  set(${out} ${prefix} PARENT_SCOPE)
endfunction()

function(kiv_test_targets_of out)
  set(targets "")
  foreach(folder ${ARGN})
    kiv_test_prefix(${folder} prefix)
    if(NOT TARGET testsupport_${prefix})
      message(FATAL_ERROR "test support tests/${folder}/support is used before it is declared")
    endif()
    list(APPEND targets testsupport_${prefix})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(kiv_test_settings target scope)
  target_link_libraries(${target} ${scope} GTest::gtest GTest::gmock)
  target_include_directories(${target} ${scope} ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} ${scope}
    KIV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KIV_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

function(kiv_test_support folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;SUPPORT;EXTERNAL")
  kiv_test_prefix(${folder} prefix)
  kiv_targets_of(uses ${arg_USES})
  kiv_test_targets_of(support ${arg_SUPPORT})
  set(dir ${CMAKE_SOURCE_DIR}/tests/${folder}/support)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(srcs)
    add_library(testsupport_${prefix} STATIC ${srcs})
    kiv_test_settings(testsupport_${prefix} PUBLIC)
    target_link_libraries(testsupport_${prefix} PUBLIC ${uses} ${support} ${arg_EXTERNAL})
  else()
    add_library(testsupport_${prefix} INTERFACE)
    kiv_test_settings(testsupport_${prefix} INTERFACE)
    target_link_libraries(testsupport_${prefix} INTERFACE ${uses} ${support} ${arg_EXTERNAL})
  endif()
  set(support_names "")
  foreach(s ${arg_SUPPORT})
    list(APPEND support_names support:${s})
  endforeach()
  kiv_record(support ${folder} "tests/${folder}/support" "${arg_USES};${support_names}" "${arg_EXTERNAL}")
endfunction()

function(kiv_test_folder folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;SUPPORT;EXTERNAL")
  kiv_test_prefix(${folder} prefix)
  set_property(GLOBAL APPEND PROPERTY KIV_TEST_FOLDERS ${folder})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  set(own "")
  if(TARGET testsupport_${prefix})
    set(own ${folder})
  endif()
  set(supports ${own} ${arg_SUPPORT})
  list(REMOVE_DUPLICATES supports)
  kiv_targets_of(uses ${arg_USES})
  kiv_test_targets_of(support ${supports})
  set(target test_${prefix})
  add_executable(${target} ${srcs})
  kiv_test_settings(${target} PRIVATE)
  target_link_libraries(${target} PRIVATE ${uses} ${support} ${arg_EXTERNAL} GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  set(support_names "")
  foreach(s ${supports})
    list(APPEND support_names support:${s})
  endforeach()
  kiv_record(tests ${folder} "tests/${folder}" "${arg_USES};${support_names}" "${arg_EXTERNAL}")
endfunction()

# Every folder of tests/ with *_test.cpp files must be declared, and every
# support folder too: otherwise its tests would silently not run.
function(kiv_check_test_folders)
  get_property(declared GLOBAL PROPERTY KIV_TEST_FOLDERS)
  file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src ${test_srcs})
    get_filename_component(dir ${src} DIRECTORY)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${dir})
    if(NOT folder IN_LIST declared)
      message(FATAL_ERROR "tests/${folder} holds tests but is not declared: add a kiv_test_folder() "
                          "line to tests/CMakeLists.txt")
    endif()
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.h ${CMAKE_SOURCE_DIR}/tests/*.cpp)
  foreach(file ${files})
    get_filename_component(dir ${file} DIRECTORY)
    get_filename_component(dirname ${dir} NAME)
    if(NOT dirname STREQUAL "support")
      continue()
    endif()
    get_filename_component(dir ${dir} DIRECTORY)
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${dir})
    kiv_test_prefix(${folder} prefix)
    if(NOT TARGET testsupport_${prefix})
      message(FATAL_ERROR "tests/${folder}/support is not declared: add a kiv_test_support() "
                          "line to tests/CMakeLists.txt")
    endif()
  endforeach()
endfunction()

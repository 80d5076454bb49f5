# The fuzz targets' entry functions, built into kq_fuzz_replay_tests with the
# ordinary compiler: each fuzz/<name>_fuzz.cc has its LLVMFuzzerTestOneInput
# renamed kq_fuzz_<name>, so that all of them link into one test binary.
file(GLOB kq_fuzz_entries CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cc)
foreach(source ${kq_fuzz_entries})
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  set_source_files_properties(${source} PROPERTIES
    COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=kq_fuzz_${name}")
endforeach()
# g++ 12 takes Boost.Beast's parser, inlined there, for reading an
# uninitialised boost::optional (a known false positive of that warning).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/fuzz/http_request_fuzz.cc APPEND PROPERTY
    COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()
target_sources(kq_fuzz_replay_tests PRIVATE ${kq_fuzz_entries} ${PROJECT_SOURCE_DIR}/fuzz/fuzz_site.cc)
target_include_directories(kq_fuzz_replay_tests PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_link_libraries(kq_fuzz_replay_tests PRIVATE Boost::headers)
target_compile_definitions(kq_fuzz_replay_tests PRIVATE KQ_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")

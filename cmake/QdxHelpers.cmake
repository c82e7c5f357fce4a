# Shared build helpers: one static library per library of the layout, one GoogleTest program per library,
# fuzz targets that double as corpus-replay tests outside the fuzz preset.

include("${CMAKE_CURRENT_LIST_DIR}/QdxVersionNote.cmake")

# The environment every test runs with, as a CMake list (one entry per variable).
set(QDX_TEST_ENVIRONMENT
  "QDX_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  "QDX_TEST_BIN_DIR=${QDX_TEST_OUTPUT_DIRECTORY}"
  "LC_ALL=C.UTF-8"
  "QDX_MESSAGE_BOX=console")
# Time-outs in seconds. An ordinary test takes well under 15 s on a loaded machine; the tests that run whole
# installations, package deployments or many processes take up to a minute. Sanitizer builds run several times slower.
set(QDX_TEST_TIMEOUT 60)
set(QDX_LONG_TEST_TIMEOUT 300)
# Full test names ("Suite.Test", "Prefix/Suite.Test/Param") of the long tests.
set(QDX_LONG_TESTS
  "^InstallRun\\."
  "^InstallUIRun\\."
  "^InstallWithALingeringHost\\."
  "/InstallWithAFailedHost\\."
  "/InstallKilledWhileItsProgramsListRuns\\."
  # Each runs a whole program under a bound of its own of 60 s or more, which the time-out must leave room for.
  "/InstallUIPlay\\."
  "/InstallToldToStop\\."
  "/InstallWithARefusedHost\\."
  "/InstallWithAnUnopenableHostFile\\."
  "/InstallWithAnUnreachableDisplay\\."
  "/InstallWithTheRealHost\\."
  "(^|/)(InstallBesideArchive|InstallProgramStartup|LinkOnTheLogFolderWay|PlantedInALogFolderOthersMayWrite|PlantedSessionEntry|SecondInstance)\\."
  "^InstallTelemetryRun\\."
  "(^|/)FullDiskRun\\."
  "(^|/)(SetupProgramCodes|SetupProgramTest|SetupFullDisk|SetupUnderUmask|InstallUnderUmask)\\."
  "^InstallWithPageTest\\."
  "^InstallerPageScreensTest\\."
  "^PackageStoreTest\\."
  "^SetupDemoInstall\\."
  "^SignedInstallProgram\\."
  "RegistryHiveCreationRace\\."
  "/EarlyExit\\."
  "KillAndRerun\\."
  # Every test that opens a real browser window: a web process's start and first paint grow with the machine's
  # load far more than anything else the suite does.
  "^(InstallerPage|PageOnScreen|PageKeyboard|PageFirstPaint|PresenterTestDriver|InstallUIPlay|InstallWithAnUnreachableDisplay)"
  "^(InstallWithTheRealHost|WebView\\.|WebViewApp|WebSandboxPage|WebViewRelease|UIHostLaunch)"
  "InstallUnderUmask\\.|SetupUnderUmask\\."
  "PresenterWindowTest\\.")
# Tests that share something of the machine run one at a time among themselves (a CTest resource lock named
# after what they share): the host-account tests each take a narrow range of the transient uids and end every
# process of a uid they claimed; the page-on-screen tests each start X servers of their own.
set(QDX_EXCLUSIVE_TESTS
  "transient-uid-range=^HostAccountTest\\."
  "private-x-servers=^(PageOnScreen|PageKeyboard|PageFirstPaint)")
if(QDX_SANITIZE OR QDX_FUZZ)
  set(QDX_TEST_TIMEOUT_SCALE 4)
else()
  set(QDX_TEST_TIMEOUT_SCALE 1)
endif()
math(EXPR QDX_TEST_TIMEOUT "${QDX_TEST_TIMEOUT} * ${QDX_TEST_TIMEOUT_SCALE}")
math(EXPR QDX_LONG_TEST_TIMEOUT "${QDX_LONG_TEST_TIMEOUT} * ${QDX_TEST_TIMEOUT_SCALE}")

# qdx_add_tests(<target> SOURCES <files...> LIBS <libs...>)
function(qdx_add_tests target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  # Test sources build in batches: each batch parses the test framework's headers and instantiates its templates
  # once, which is most of a test file's compile time. Helpers that files keep to themselves therefore live in a
  # namespace named after the file (or carry a name no other file of the program uses).
  # QDX_TEST_SEAMS: the libraries link their test-only builds (the folder walker's hook) into test programs alone.
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QDX_TEST_OUTPUT_DIRECTORY}"
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8 QDX_TEST_SEAMS ON)
  # Line tables are enough to place a failing test; full debug information for the test programs' own code
  # (the libraries keep theirs) costs a sixth to a quarter of their compile time.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -g1)
  endif()
  # The bounds a test sets on the programs it runs grow with the time-outs (sanitizer builds run several times slower).
  target_compile_definitions(${target} PRIVATE QDX_TEST_TIMEOUT_SCALE=${QDX_TEST_TIMEOUT_SCALE})
  qdx_add_version_note(${target})
  # The discovery hands its PROPERTIES on as one flat list, which splits a list-valued property such as
  # ENVIRONMENT into name/value pairs of its own (and so loses what follows). The properties are set instead by a
  # file that CTest reads after the discovered tests, on the list of their names.
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    TEST_LIST ${target}_TESTS)
  string(JOIN "|" long_tests ${QDX_LONG_TESTS})
  set(exclusive_rules "")
  foreach(rule IN LISTS QDX_EXCLUSIVE_TESTS)
    string(REGEX MATCH "^[^=]*" lock "${rule}")
    string(REGEX REPLACE "^[^=]*=" "" pattern "${rule}")
    string(APPEND exclusive_rules "    if(test MATCHES [==[${pattern}]==])
      set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK ${lock})
    endif()
")
  endforeach()
  set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_test_properties.cmake")
  file(WRITE "${properties_file}"
"if(DEFINED ${target}_TESTS)
  set_tests_properties(\${${target}_TESTS} PROPERTIES
    ENVIRONMENT [==[${QDX_TEST_ENVIRONMENT}]==] TIMEOUT ${QDX_TEST_TIMEOUT})
  foreach(test IN LISTS ${target}_TESTS)
    if(test MATCHES [==[${long_tests}]==])
      set_tests_properties(\"\${test}\" PROPERTIES TIMEOUT ${QDX_LONG_TEST_TIMEOUT})
    endif()
${exclusive_rules}  endforeach()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# qdx_add_fuzz_target(<name> SOURCE <file> LIBS <libs...> CORPUS <dir>)
# Fuzz preset: a libFuzzer program <name>_fuzzer. Other presets: <name>_replay runs every corpus file once as a test.
function(qdx_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(QDX_FUZZ)
    add_executable(${name}_fuzzer ${ARG_SOURCE})
    target_link_libraries(${name}_fuzzer PRIVATE ${ARG_LIBS})
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name}_fuzzer PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz")
    # Beside the program: where its corpus lives, for scripts/setup.sh check.
    file(WRITE "${CMAKE_BINARY_DIR}/fuzz/${name}_fuzzer.corpus" "${ARG_CORPUS}\n")
  else()
    # The replay entry point is built once for every target.
    if(NOT TARGET qdx_fuzz_replay_main)
      add_library(qdx_fuzz_replay_main OBJECT "${PROJECT_SOURCE_DIR}/cmake/FuzzReplayMain.cpp")
    endif()
    add_executable(${name}_replay ${ARG_SOURCE} $<TARGET_OBJECTS:qdx_fuzz_replay_main>)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QDX_TEST_OUTPUT_DIRECTORY}")
    add_test(NAME fuzz_replay.${name} COMMAND ${name}_replay "${ARG_CORPUS}")
    set_tests_properties(fuzz_replay.${name} PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8" TIMEOUT ${QDX_TEST_TIMEOUT})
  endif()
endfunction()

# qdx_link_cxx_runtime_in(<target>)
# The C++ runtime linked into the program: a program that loads no other C++ library then spares every start the
# loading and symbol binding of libstdc++. Not in sanitizer builds, whose runtime replaces parts of it.
function(qdx_link_cxx_runtime_in target)
  if(NOT QDX_SANITIZE AND NOT QDX_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# qdx_add_benchmark(<target> SOURCES <files...> LIBS <libs...>)
function(qdx_add_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
endfunction()

# qdx_add_library(<target> SOURCE_GLOBS <globs...> [EXCLUDE <absolute paths...>] [INCLUDES <dirs...>]
#                 [LIBS <libs...>] [PRIVATE_LIBS <libs...>])
# A static library from the sources its globs find (relative to the current folder), less those EXCLUDE names
# (sources that another library builds, such as the logging layer's). The repository root is always on the include
# path, so headers are included as "<Library>/<Folder>/<File>.h".
function(qdx_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCE_GLOBS;EXCLUDE;INCLUDES;LIBS;PRIVATE_LIBS" ${ARGN})
  set(globs "")
  foreach(pattern IN LISTS ARG_SOURCE_GLOBS)
    list(APPEND globs "${CMAKE_CURRENT_SOURCE_DIR}/${pattern}")
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${globs})
  # Match below the library's own folder only: the checkout itself may live in a folder named "tests".
  set(library_sources "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${CMAKE_CURRENT_SOURCE_DIR}" "${source}")
    if(NOT relative MATCHES "(^|/)(tests|fuzz|programs)/")
      list(APPEND library_sources "${source}")
    endif()
  endforeach()
  set(sources ${library_sources})
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${ARG_EXCLUDE})
  endif()
  add_library(${target} STATIC ${sources} "${PROJECT_SOURCE_DIR}/cmake/Empty.cpp")
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}" ${ARG_INCLUDES})
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# qdx_add_library_tests(<target> LIBS <libs...>): one GoogleTest program from tests/**/*.cpp, if there are any.
function(qdx_add_library_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/tests/programs/")
  if(sources)
    qdx_add_tests(${target} SOURCES ${sources} LIBS ${ARG_LIBS} platform_testing)
  endif()
endfunction()

# qdx_add_library_fuzz_targets(LIBS <libs...>): one fuzz target per fuzz/*.cpp, seeded from fuzz/corpus/<name>/.
function(qdx_add_library_fuzz_targets)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp")
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    qdx_add_fuzz_target(${name} SOURCE "${source}" LIBS ${ARG_LIBS}
      CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name}")
  endforeach()
endfunction()

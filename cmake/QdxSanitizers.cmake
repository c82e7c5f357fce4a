# The sanitizer presets: their compile and link flags, and the run-time defaults that every program of such a build
# carries (options and suppressions), so that a test's child programs and a program started by hand report alike.

if(QDX_SANITIZE)
  # Undefined behaviour stays recoverable so that a suppression can take effect (a non-recoverable report ignores
  # the suppressions); halt_on_error in the defaults still ends the program at the first report that is not.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fsanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QDX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QDX_SANITIZE OR QDX_FUZZ)
  set(QDX_LSAN_SUPPRESSIONS "${CMAKE_CURRENT_LIST_DIR}/sanitizers/lsan.supp")
  set(QDX_UBSAN_SUPPRESSIONS "${CMAKE_CURRENT_LIST_DIR}/sanitizers/ubsan.supp")
  # Two variants. Programs that run the toolkit, the browser or JavaScriptCore record whole allocation stacks:
  # the system libraries have no frame pointers, so the fast unwinder stops at their first frame, short of the named
  # system function that the leak suppressions match. Unwinding every allocation that way costs two to three times
  # the run time, which the other programs are spared.
  set(QDX_ASAN_STACK_OPTION "")
  set(QDX_SANITIZER_DEFAULTS_SOURCE "${CMAKE_BINARY_DIR}/generated/SanitizerDefaults.cpp")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/sanitizers/SanitizerDefaults.cpp.in" "${QDX_SANITIZER_DEFAULTS_SOURCE}"
    @ONLY)
  set(QDX_ASAN_STACK_OPTION ":fast_unwind_on_malloc=0:malloc_context_size=64")
  set(QDX_SANITIZER_FULL_STACK_DEFAULTS_SOURCE "${CMAKE_BINARY_DIR}/generated/SanitizerDefaultsFullStacks.cpp")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/sanitizers/SanitizerDefaults.cpp.in"
    "${QDX_SANITIZER_FULL_STACK_DEFAULTS_SOURCE}" @ONLY)
  # The link dependencies that bring the toolkit or the script engines' JavaScriptCore into a program, and the
  # programs that load them at run time (the UI host loads the presenters).
  set(QDX_FULL_STACK_DEPENDENCIES PkgConfig::WEBKITGTK platform_script_engines)
  set(QDX_FULL_STACK_PROGRAMS cv-inst-uihost)

  # Whether `target` links one of QDX_FULL_STACK_DEPENDENCIES, directly or through the libraries it links.
  function(qdx_links_full_stack_dependency target result)
    set(pending ${target})
    set(seen "")
    set(found FALSE)
    while(pending AND NOT found)
      list(POP_FRONT pending current)
      if(current IN_LIST seen OR NOT TARGET ${current})
        continue()
      endif()
      list(APPEND seen ${current})
      get_target_property(type ${current} TYPE)
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND links ${interface})
      endif()
      foreach(link IN LISTS links)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        if(link IN_LIST QDX_FULL_STACK_DEPENDENCIES)
          set(found TRUE)
        elseif(TARGET ${link})
          list(APPEND pending ${link})
        endif()
      endforeach()
    endwhile()
    set(${result} ${found} PARENT_SCOPE)
  endfunction()

  # Every program of the build gets the defaults, once the whole tree has declared its targets.
  function(qdx_add_sanitizer_defaults directory)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        qdx_links_full_stack_dependency(${target} full)
        if(target IN_LIST QDX_FULL_STACK_PROGRAMS)
          set(full TRUE)
        endif()
        if(full)
          target_sources(${target} PRIVATE "${QDX_SANITIZER_FULL_STACK_DEFAULTS_SOURCE}")
        else()
          target_sources(${target} PRIVATE "${QDX_SANITIZER_DEFAULTS_SOURCE}")
        endif()
      endif()
    endforeach()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
      qdx_add_sanitizer_defaults("${subdirectory}")
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL qdx_add_sanitizer_defaults "${PROJECT_SOURCE_DIR}")
endif()

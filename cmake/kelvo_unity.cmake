# Unity builds that keep the compiler cache useful across checkouts.
#
# Most of a compile here is spent on the standard library, GoogleTest and our own headers, and on
# generating the same inline code again in every object. Compiling several sources of one
# target as one unit pays for that once per batch. CMake's own unity build includes each source
# by its absolute path, which puts the checkout's location into every unit and defeats the
# compiler cache in a clone elsewhere; these units include their sources by a path relative to
# the unit, which is the same in every checkout (the build folder lies inside the checkout).
#
# Sources are batched per folder, so that platform sources (which see <windows.h> or the POSIX
# headers) share a unit only with their own kind. A source with definitions or options of its own
# is compiled alone, since they would otherwise reach its neighbours (or, set on a source that is
# only included into a unit, not reach it at all).

option(KELVO_UNITY "Compile the sources of each target in batches (unity build)" ON)
set(KELVO_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")
if(KELVO_UNITY)
  # An included source counts as a header to GCC, which then warns about every test fixture in
  # an anonymous namespace; in a unit of our own sources the warning says nothing.
  add_compile_options(-Wno-subobject-linkage)
endif()

# kelvo_unity_sources(<out-var> <name> <sources...>): the sources to give the target <name>.
function(kelvo_unity_sources out name)
  if(NOT KELVO_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(unit_dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${name})
  set(result "")
  set(groups "")
  foreach(src IN LISTS ARGN)
    get_filename_component(src ${src} ABSOLUTE)
    get_source_file_property(defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${src} COMPILE_OPTIONS)
    get_source_file_property(skip ${src} KELVO_UNITY_EXCLUDE)
    if(NOT src MATCHES "\\.cpp$" OR defs OR opts OR skip)
      list(APPEND result ${src})
      continue()
    endif()
    get_filename_component(dir ${src} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
      set(members_${key} "")
    endif()
    list(APPEND members_${key} ${src})
  endforeach()
  set(unit 0)
  foreach(key IN LISTS groups)
    set(count 0)
    set(content "")
    set(members ${members_${key}})
    list(LENGTH members total)
    set(seen 0)
    foreach(src IN LISTS members)
      file(RELATIVE_PATH rel ${unit_dir} ${src})
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR seen "${seen} + 1")
      if(count EQUAL KELVO_UNITY_BATCH_SIZE OR seen EQUAL total)
        set(file ${unit_dir}/unit_${unit}.cpp)
        # Written only when its text changes, so a new configure does not rebuild everything.
        file(CONFIGURE OUTPUT ${file} CONTENT "${content}" @ONLY)
        list(APPEND result ${file})
        math(EXPR unit "${unit} + 1")
        set(count 0)
        set(content "")
      endif()
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

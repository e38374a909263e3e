# The project's libraries form a one-way stack: each may link and include only
# libraries of a lower level. zeln_check_layers() fails the configuration when a
# library links one at its own level or above, includes a header of one, or is
# missing from the table (so a new library has to take its place in the stack), and
# when a library's own sources lie outside its folder (ZELN_LAYER_FOLDERS), so the
# folders of the tree show the stack.
set(ZELN_LAYERS
  "zeln_sysinfo\;zeln_keyhostlib\;zeln_soap_plain\;zeln_soap_tls" # operating-system identity
                                 # queries; the key host; the SOAP modules
  "zeln_base"                    # scalar types, text, logging, exception
  "zeln_platform\;zeln_desktop"  # locks, folders, USB events; desktop session
  "zeln_config"                  # INI file and configuration
  "zeln_store\;zeln_tasks"       # message database; task framework
  "zeln_messagexml\;zeln_messagehtml" # the service's XML documents; message content
  "zeln_service\;zeln_device"    # service client; key access and device task
  "zeln_remote_tasks"            # service tasks
  "zeln_ui"                      # windows
  "zeln_app")                    # the application object

# Each library's folder, bottom to top; a folder holds that one library (with its
# forms and resources).
set(ZELN_LAYER_FOLDERS
  "zeln_sysinfo=platform/sysinfo"
  "zeln_keyhostlib=keyhost"
  "zeln_soap_plain=service/soap"
  "zeln_soap_tls=service/soap"
  "zeln_base=base"
  "zeln_platform=platform"
  "zeln_desktop=platform/desktop"
  "zeln_config=config"
  "zeln_store=store"
  "zeln_tasks=tasks"
  "zeln_messagexml=messagexml"
  "zeln_messagehtml=messagehtml"
  "zeln_service=service"
  "zeln_device=device"
  "zeln_remote_tasks=remote"
  "zeln_ui=ui"
  "zeln_app=app")

function(_zeln_folder_of target out)
  set(${out} "" PARENT_SCOPE)
  foreach(row IN LISTS ZELN_LAYER_FOLDERS)
    if(row MATCHES "^${target}=(.*)$")
      set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# A source of the tree (not a generated one) that lies outside its library's folder.
function(_zeln_check_folder lib path errors_var)
  _zeln_folder_of(${lib} folder)
  set(errors "${${errors_var}}")
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_tree)
  cmake_path(IS_PREFIX PROJECT_BINARY_DIR ${path} NORMALIZE generated)
  if(folder STREQUAL "")
    string(APPEND errors "\n  ${lib} has no folder in ZELN_LAYER_FOLDERS")
  elseif(in_tree AND NOT generated)
    cmake_path(GET path PARENT_PATH parent)
    if(NOT parent STREQUAL "${PROJECT_SOURCE_DIR}/${folder}")
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      string(APPEND errors "\n  ${rel} belongs to ${lib}, whose folder is ${folder}/")
    endif()
  endif()
  set(${errors_var} "${errors}" PARENT_SCOPE)
endfunction()

function(_zeln_layer_of target out)
  set(level 0)
  foreach(layer IN LISTS ZELN_LAYERS)
    if(target IN_LIST layer)
      set(${out} ${level} PARENT_SCOPE)
      return()
    endif()
    math(EXPR level "${level} + 1")
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Libraries of ours that are not layers: flags, third-party code, test fixtures.
function(_zeln_is_layered name out)
  if(name MATCHES "^zeln_" AND NOT name MATCHES "^zeln_(common|hardening|sqlite3mc)$"
     AND NOT name MATCHES "_fixture$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(_zeln_collect_libraries dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found "")
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    _zeln_is_layered(${t} layered)
    if(layered AND type MATCHES "LIBRARY$")
      list(APPEND found ${t})
    endif()
  endforeach()
  foreach(sub IN LISTS subdirs)
    _zeln_collect_libraries(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zeln_check_layers)
  _zeln_collect_libraries(${PROJECT_SOURCE_DIR} libraries)
  set(errors "")
  # Which library owns each of our headers.
  foreach(lib IN LISTS libraries)
    _zeln_layer_of(${lib} level)
    if(level STREQUAL "")
      string(APPEND errors "\n  ${lib} has no place in ZELN_LAYERS")
      continue()
    endif()
    get_target_property(srcs ${lib} SOURCES)
    get_target_property(dir ${lib} SOURCE_DIR)
    foreach(src IN LISTS srcs)
      if(src MATCHES "\\.h$")
        cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
        set(_owner_${path} ${lib})
      endif()
    endforeach()
  endforeach()

  foreach(lib IN LISTS libraries)
    _zeln_layer_of(${lib} level)
    if(level STREQUAL "")
      continue()
    endif()
    get_target_property(direct ${lib} LINK_LIBRARIES)
    get_target_property(iface ${lib} INTERFACE_LINK_LIBRARIES)
    set(deps ${direct} ${iface})
    list(REMOVE_DUPLICATES deps)
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      _zeln_is_layered("${dep}" layered)
      if(NOT layered OR dep STREQUAL lib)
        continue()
      endif()
      _zeln_layer_of(${dep} dep_level)
      if(dep_level STREQUAL "" OR dep_level GREATER_EQUAL level)
        string(APPEND errors "\n  ${lib} links ${dep}, which is not below it")
      endif()
    endforeach()

    get_target_property(srcs ${lib} SOURCES)
    get_target_property(dir ${lib} SOURCE_DIR)
    foreach(src IN LISTS srcs)
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
      if(NOT EXISTS ${path} OR NOT path MATCHES "\\.(h|cpp)$")
        continue()
      endif()
      _zeln_check_folder(${lib} ${path} errors)
      file(STRINGS ${path} includes REGEX "^#include \"[^\"]+\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
        set(header_path ${PROJECT_SOURCE_DIR}/${header})
        set(owner "${_owner_${header_path}}")
        if(owner STREQUAL "" OR owner STREQUAL lib)
          continue()
        endif()
        _zeln_layer_of(${owner} owner_level)
        if(owner_level GREATER_EQUAL level)
          file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
          string(APPEND errors "\n  ${rel} (${lib}) includes ${header} of ${owner}, which is not below it")
        endif()
      endforeach()
    endforeach()
  endforeach()

  if(errors)
    message(FATAL_ERROR "The libraries do not form a one-way stack:${errors}")
  endif()
endfunction()

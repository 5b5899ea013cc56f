# The layers enforced by the build: each library sees, as its include root, a folder of links to
# the parts of the source tree it may include (its own folders; what it links brings its own), so
# that an #include of a layer above it fails to compile instead of quietly working.
#
#   qv_layer_includes(TARGET PUBLIC|PRIVATE|INTERFACE PATH...)
#
# PATH is relative to the source tree: a folder ("engine/device") or one header
# ("update/buildidentity.h").
function(qv_layer_includes target scope)
  set(root "${PROJECT_BINARY_DIR}/layers/${target}")
  foreach(path IN LISTS ARGN)
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${path}")
      message(FATAL_ERROR "qv_layer_includes(${target}): ${path} is not in the source tree")
    endif()
    get_filename_component(parent "${root}/${path}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    if(NOT IS_SYMLINK "${root}/${path}")
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${path}" "${root}/${path}" SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} ${scope} "${root}")
endfunction()

# qv_install_with_paths(FILE DESTINATION COMPONENT): installs FILE into DESTINATION, as part of
# the install component COMPONENT, with @QV_BINDIR@ and
# @QV_PROGRAMDIR@ replaced by the absolute folders of this install. The replacement happens when
# the install runs, so `cmake --install --prefix P` (and the package, which installs into
# /usr) gets paths under P rather than under the prefix the build was configured with.
function(qv_install_dir_expression out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

function(qv_install_with_paths file destination component)
  get_filename_component(name "${file}" NAME)
  qv_install_dir_expression(bindir "${CMAKE_INSTALL_BINDIR}")
  qv_install_dir_expression(programdir "${QV_INSTALL_PROGRAMDIR}")
  qv_install_dir_expression(target "${destination}")
  install(CODE "
    file(READ \"${file}\" qv_text)
    string(REPLACE \"@QV_BINDIR@\" \"${bindir}\" qv_text \"\${qv_text}\")
    string(REPLACE \"@QV_PROGRAMDIR@\" \"${programdir}\" qv_text \"\${qv_text}\")
    set(qv_target \"${target}/${name}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${qv_target}\")
    file(WRITE \"\$ENV{DESTDIR}\${qv_target}\" \"\${qv_text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${qv_target}\")
  " COMPONENT ${component})
endfunction()

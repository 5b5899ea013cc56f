# Merges the translations of the gettext catalogues into a desktop entry or an XML file (the
# polkit action, the software catalogue's entry), one language after the other; with no
# catalogue the file is copied as it is.
#   cmake -DKIND=desktop|xml -DTEMPLATE=in -DOUTPUT=out "-DPO_FILES=a.po;b.po" -DMSGFMT=msgfmt -P translate.cmake
# msgfmt --xml finds the ITS rules of a file by its name (*.policy, *.metainfo.xml), so each step's
# result keeps the output's name, in a folder of its own.
get_filename_component(name "${OUTPUT}" NAME)
set(steps "${OUTPUT}.steps")
file(REMOVE_RECURSE "${steps}")
set(current "${TEMPLATE}")
set(step 0)
foreach(po IN LISTS PO_FILES)
  get_filename_component(lang "${po}" NAME_WE)
  math(EXPR step "${step} + 1")
  set(next "${steps}/${step}/${name}")
  file(MAKE_DIRECTORY "${steps}/${step}")
  execute_process(COMMAND "${MSGFMT}" --${KIND} -l "${lang}" "--template=${current}" -o "${next}" "${po}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msgfmt could not merge ${po} into ${TEMPLATE}")
  endif()
  set(current "${next}")
endforeach()
file(COPY_FILE "${current}" "${OUTPUT}")
file(REMOVE_RECURSE "${steps}")

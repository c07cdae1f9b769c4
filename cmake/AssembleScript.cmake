# Writes one standalone outside script: its source with the line "# @preamble" replaced by the
# shared preamble. Run as
#   cmake -DSOURCE=sql/src/X.sh -DPREAMBLE=sql/lib/preamble.sh -DOUTPUT=out/X.sh
#         [-DEXECUTABLE=ON] -P AssembleScript.cmake
foreach(var SOURCE PREAMBLE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "AssembleScript: ${var} is not set")
  endif()
endforeach()

file(READ "${SOURCE}" source)
file(READ "${PREAMBLE}" preamble)
set(marker "\n# @preamble\n")
string(FIND "${source}" "${marker}" first)
string(FIND "${source}" "${marker}" last REVERSE)
if(first EQUAL -1 OR NOT first EQUAL last)
  message(FATAL_ERROR "AssembleScript: ${SOURCE} must hold the line '# @preamble' exactly once")
endif()
string(REPLACE "${marker}" "\n${preamble}" assembled "${source}")

# Written beside the target and renamed, so an interrupted build never leaves half a script.
get_filename_component(dir "${OUTPUT}" DIRECTORY)
get_filename_component(name "${OUTPUT}" NAME)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${dir}/.${name}.tmp" "${assembled}")
if(EXECUTABLE)
  file(CHMOD "${dir}/.${name}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
else()
  file(CHMOD "${dir}/.${name}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
file(RENAME "${dir}/.${name}.tmp" "${OUTPUT}")

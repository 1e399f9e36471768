# Run by CPack once the files to pack are installed in its staging folder and
# before it packs them: the Windows program must pass tools/check-hardening.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*.exe")
if(NOT programs)
  message(FATAL_ERROR "No program to check in ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
  execute_process(COMMAND env "OBJDUMP=${CPACK_ENTROPY_OBJDUMP}" bash "${CPACK_ENTROPY_CHECK_HARDENING}" pe "${program}"
                  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} is not hardened:\n${report}")
  endif()
endforeach()

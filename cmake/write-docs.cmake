# Writes the manual page and the completion scripts for bash, zsh and fish that the program
# generates from its command table, and the gzipped copies of the manual page and of the
# changelog that the package installs.
# Run as: cmake -DPROGRAM=... -DMAN=... -DCOMPLETION=... -DZSH=... -DFISH=... [-DCHANGELOG=...
# -DDOC_DIR=...] -P write-docs.cmake
function(write_from_program out)
  get_filename_component(dir "${out}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND "${PROGRAM}" help ${ARGN} OUTPUT_FILE "${out}.tmp" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} help ${ARGN} failed: ${rc}")
  endif()
  file(RENAME "${out}.tmp" "${out}")
endfunction()

write_from_program("${MAN}" --man)
write_from_program("${COMPLETION}" --completion)
write_from_program("${ZSH}" --completion zsh)
write_from_program("${FISH}" --completion fish)

# gzip -9n: maximum compression, and no file name or time stamp in the header, so the
# same input always gives the same bytes.
function(gzip_to in out)
  get_filename_component(dir "${out}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND gzip -9nc "${in}" OUTPUT_FILE "${out}.tmp" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${in} failed: ${rc}")
  endif()
  file(RENAME "${out}.tmp" "${out}")
endfunction()

gzip_to("${MAN}" "${MAN}.gz")
if(CHANGELOG)
  gzip_to("${CHANGELOG}" "${DOC_DIR}/changelog.gz")
endif()

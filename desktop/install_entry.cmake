# Runs at install time: writes the desktop entry with Exec naming the program
# under the prefix chosen then (`cmake --install BUILD --prefix DIR`), and
# installs it. The caller sets VLM_ENTRY_TEMPLATE, VLM_ENTRY_FILE (where the
# entry is written in the build tree), VLM_APP_ID, VLM_BINDIR and VLM_DATADIR.
# An install directory as an absolute path (relative ones are under the prefix).
function(vlm_install_path out dir)
  if(NOT IS_ABSOLUTE "${dir}")
    get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    set(dir "${prefix}/${dir}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

vlm_install_path(bindir "${VLM_BINDIR}")
vlm_install_path(datadir "${VLM_DATADIR}")
set(program "${bindir}/vlm-ssh-client")

if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "the program's path cannot stand in a desktop entry: ${program}")
elseif(program MATCHES "^[A-Za-z0-9/._+,:@=-]+$")
  set(exec "${program}")
else()
  # A quoted argument: backslash, double quote, backquote and dollar take a
  # backslash, a percent sign is doubled; then the value's own escaping
  # doubles every backslash.
  string(REPLACE "\\" "\\\\" exec "${program}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  string(REPLACE "%" "%%" exec "${exec}")
  string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
endif()

file(READ "${VLM_ENTRY_TEMPLATE}" entry)
string(REPLACE "@EXEC@" "${exec}" entry "${entry}")
string(REPLACE "@APP_ID@" "${VLM_APP_ID}" entry "${entry}")
file(WRITE "${VLM_ENTRY_FILE}" "${entry}")
file(INSTALL DESTINATION "${datadir}/applications" TYPE FILE FILES "${VLM_ENTRY_FILE}")

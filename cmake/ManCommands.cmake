# cmake -DPROGRAM=kestrel-cli -DOUTPUT=file -P ManCommands.cmake
# Writes a help2man include file with a COMMANDS section: each command that `PROGRAM --help`
# lists under "commands:", with what `PROGRAM COMMAND --help` says, so that the man page
# describes every command's options from the program itself.
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE overview RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed")
endif()
string(REGEX MATCHALL "\n  [a-z]+ " listed "${overview}")
get_filename_component(name ${PROGRAM} NAME)
set(text "[COMMANDS]\n")
foreach(entry ${listed})
  string(STRIP "${entry}" command)
  execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE help
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed")
  endif()
  # Shown as written: roff's escape, its dashes and its control lines made plain text.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text ".SS \"${name} ${command}\"\n.nf\n${help}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${text}")

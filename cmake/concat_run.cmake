# Joins page-script pieces (FILES, in order) into one script OUT: one strict-mode function that runs at once, so
# no internal name of the pieces leaks into the page.
set(files "${FILES}")
set(text "(() => {\n\"use strict\";\n")
foreach(f IN LISTS files)
  file(READ "${f}" piece)
  string(APPEND text "${piece}\n")
endforeach()
string(APPEND text "})();\n")
file(WRITE "${OUT}" "${text}")

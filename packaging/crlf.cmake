# cmake -DIN=file -DOUT=file [-DVERSION=v] -P crlf.cmake: copies a text file
# with CR LF line ends, as Windows programs (Notepad included) show it; given
# VERSION, @VERSION@ in the text becomes that version.
file(READ "${IN}" text)
if(DEFINED VERSION)
  string(REPLACE [[@VERSION@]] "${VERSION}" text "${text}")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")

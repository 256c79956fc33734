# Windows NT authentication under libFuzzer: arbitrary NEGOTIATE and
# AUTHENTICATE messages into the server's handshake.
dmi_fuzz(NAME ntlmssp SOURCES ${CMAKE_CURRENT_LIST_DIR}/ntlmssp.cc LIBS platform_rpc
         SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/ntlmssp)

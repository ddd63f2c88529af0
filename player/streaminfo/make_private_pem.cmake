# Makes a throwaway RSA private key for the build tree (never committed):
#   cmake -DOUTPUT=private.pem -DOPENSSL=openssl -P make_private_pem.cmake
# The exported text is the traditional (PKCS#1) PEM form without its last line
# break, 1674 characters. openssl's output varies by a few bytes with the key's
# numbers, so keys are made until one has that length.
foreach(_try RANGE 1 64)
  execute_process(COMMAND "${OPENSSL}" genrsa -traditional 2048
    OUTPUT_VARIABLE _pem ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "openssl genrsa failed (${_rc})")
  endif()
  string(LENGTH "${_pem}" _len)
  if(_len EQUAL 1675)
    file(WRITE "${OUTPUT}.tmp" "${_pem}")
    file(CHMOD "${OUTPUT}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
    return()
  endif()
endforeach()
message(FATAL_ERROR "openssl made no key of the expected length")

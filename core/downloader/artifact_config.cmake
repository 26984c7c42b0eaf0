# The artifact server a build talks to, fixed when the tree is configured:
#   ZEL_ARTIFACT_BASE_URL  an https:// URL ending in "/" (default https://models.invalid/,
#                          which reaches no server)
#   ZEL_ARTIFACT_CA_FILE   empty: the system's roots; else an absolute path to a PEM file
#                          whose certificates, embedded in the library, are the only roots
#
# zel_artifact_config(URL CA_FILE TEMPLATE OUT) checks both and writes the header OUT.
# Also runs as a script (cmake -DZEL_ARTIFACT_BASE_URL=... -DZEL_ARTIFACT_CA_FILE=...
# -DTEMPLATE=... -DOUT=... -P artifact_config.cmake), which the configure checks' tests use.

function(zel_artifact_config url ca_file template out)
  if(NOT url MATCHES "^https://" OR NOT url MATCHES "/$")
    message(FATAL_ERROR "ZEL_ARTIFACT_BASE_URL must start with https:// and end with /: '${url}'")
  endif()
  # Visible ASCII only, and nothing that would end the C string it becomes.
  if(url MATCHES "[^!-~]" OR url MATCHES "[\"\\\\]")
    message(FATAL_ERROR "ZEL_ARTIFACT_BASE_URL holds a character a URL cannot: '${url}'")
  endif()
  set(roots_bytes "")
  if(NOT ca_file STREQUAL "")
    if(NOT IS_ABSOLUTE "${ca_file}" OR NOT EXISTS "${ca_file}" OR IS_DIRECTORY "${ca_file}")
      message(FATAL_ERROR "ZEL_ARTIFACT_CA_FILE must be the absolute path of a PEM file: '${ca_file}'")
    endif()
    file(READ "${ca_file}" pem)
    if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
      message(FATAL_ERROR "ZEL_ARTIFACT_CA_FILE holds no PEM certificate: '${ca_file}'")
    endif()
    # Embedded as bytes, so nothing in the file can break the source it lands in.
    file(READ "${ca_file}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," roots_bytes "${hex}")
  endif()
  set(ZEL_ARTIFACT_BASE_URL_VALUE "${url}")
  set(ZEL_ARTIFACT_ROOTS_BYTES "${roots_bytes}")
  configure_file("${template}" "${out}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zel_artifact_config("${ZEL_ARTIFACT_BASE_URL}" "${ZEL_ARTIFACT_CA_FILE}" "${TEMPLATE}" "${OUT}")
endif()

# The sidecar supervisor: launch and port handshake, watchdog and liveness, pid files and the
# orphan sweep, the HTTP client and the endpoint command, the sidecar's error output.
velmo_library(velmo_sidecar
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/internal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/identity.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stderr.cpp
    ${CMAKE_CURRENT_LIST_DIR}/launch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/child_watch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  LIBS velmo_platform_process velmo_diagnostics velmo_platform_http
       velmo_platform_net velmo_util
       nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)

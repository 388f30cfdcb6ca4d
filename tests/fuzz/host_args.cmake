velmo_fuzz(host_args SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_args.cpp LIBS velmo_host_core)

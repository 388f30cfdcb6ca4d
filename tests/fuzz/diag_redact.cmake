velmo_fuzz(diag_redact SOURCES ${CMAKE_CURRENT_LIST_DIR}/diag_redact.cpp LIBS velmo_diagnostics)

velmo_fuzz(update_feed SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_feed.cpp LIBS velmo_update)
velmo_fuzz(update_offer SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_offer.cpp LIBS velmo_update)

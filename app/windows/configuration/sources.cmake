# Parts of the configuration window kept apart from it: its page mapping, the import of a
# kernel listing as expert text, and putting a long expert text into its view.
target_sources(keepwall_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ConfigurationPages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListingImport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextViewFiller.cpp)

# Parts of the configuration window kept apart from it, one job each: its commands (toolbar
# and menus), its privileged work and the questions asked before it, the interface pages of
# the quick page, the expert text view, the page mapping, the import of a kernel listing as
# expert text, and putting a long expert text into its view.
target_sources(keepwall_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ConfigurationCommands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConfigurationJobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConfigurationPages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ExpertTextView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InterfacePages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListingImport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StoreQuestions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextViewFiller.cpp)

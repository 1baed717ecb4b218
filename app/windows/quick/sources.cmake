# The quick panel's sheets (the filter sheet with its advanced panel, the interface options) and
# the model of its filter table. Their layouts are the .ui files beside the panel's.
target_sources(keepwall_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/FilterSheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InterfaceOptionsSheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../models/FilterTableModel.cpp)
set_property(TARGET keepwall_app APPEND PROPERTY AUTOUIC_SEARCH_PATHS ${CMAKE_CURRENT_LIST_DIR}/..)

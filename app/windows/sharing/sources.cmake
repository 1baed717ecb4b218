# The IP sharing page's sheets: a gateway, and a port map of the external gateway.
target_sources(keepwall_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/GatewaySheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GatewaySheet.ui
  ${CMAKE_CURRENT_LIST_DIR}/RedirectSheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RedirectSheet.ui)

target_sources(keepwall_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KeepwallAssistant.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeepwallAssistant.ui
  ${CMAKE_CURRENT_LIST_DIR}/AssistantSetting.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocationServices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServiceChoiceModel.cpp)

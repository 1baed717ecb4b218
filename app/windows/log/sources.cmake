# The log window: the two log sets over SQLite, the reading of the current entries, the export
# writers, the save dialog and the traffic tab (summaries computed in SQL on a thread of their
# own, shown in charts).
target_sources(keepwall_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ExportSaveDialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogController.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogController.ui
  ${CMAKE_CURRENT_LIST_DIR}/LogExport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogExportJob.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogExportRun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogRefresher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogSearchView.ui
  ${CMAKE_CURRENT_LIST_DIR}/LogSetLoader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LogTableModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrafficAreas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrafficLoader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrafficSummary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrafficView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TrafficView.ui)

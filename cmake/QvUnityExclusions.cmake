# Source files compiled alone when QV_UNITY_BUILD batches the others: each
# declares a name (a helper in an anonymous namespace, a using-declaration,
# an error constant or X11 type that another header declares apart) that
# another file of its target declares too, so the two cannot share a unit.

# qv_unity_alone(<target> <files...>): paths from the tree's root.
function(qv_unity_alone target)
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

qv_unity_alone(qv_browserengine
  Platform/BrowserEngine/ChromiumEngine.cpp
  Platform/BrowserEngine/ChromiumLauncher_posix.cpp
  Platform/BrowserEngine/ChromiumProfile_posix.cpp
  Platform/BrowserEngine/DevToolsPipe.cpp
  Platform/BrowserEngine/RenderSide.cpp)
qv_unity_alone(qv_courier
  BugReport/Courier/CourierSettings.cpp)
qv_unity_alone(qv_datalayer
  Platform/QVCommon/libUtils/DataLayer/DMLRecord.cpp
  Platform/QVCommon/libUtils/DataLayer/QVDataLayer.cpp
  Platform/QVCommon/libUtils/DataLayer/QVFileXml.cpp)
qv_unity_alone(qv_debug
  Core/Common/Debug/ThreadBase.cpp)
qv_unity_alone(qv_dossier
  BugReport/Dossier/ReportSettings.cpp)
qv_unity_alone(qv_inet
  Platform/WinCompat/inet/WinInet_curl.cpp)
qv_unity_alone(qv_launcher
  Launcher/BankFolders.cpp
  Launcher/FailSafeUpdate.cpp
  Launcher/LauncherInstance.cpp
  Launcher/MachineId.cpp
  Launcher/PatchClientBC.cpp
  Launcher/PatchClientConfig.cpp
  Launcher/PatchClientLogin.cpp
  Launcher/PatchClientUI.cpp
  Launcher/PatchInterface.cpp
  Launcher/PatchInterfaceGame.cpp
  Launcher/PatchInterfaceMetrics.cpp
  Launcher/PatchInterfacePages.cpp
  Launcher/RaiseChannel.cpp)
qv_unity_alone(qv_messagemanager
  Core/Common/MessageManager/MessageService.cpp)
qv_unity_alone(qv_object_model
  Core/Common/Serialization/SerializerBinary.cpp
  Core/Common/Serialization/SerializerFile.cpp
  Core/Common/Serialization/SerializerXML.cpp)
qv_unity_alone(qv_object_model_tests
  Core/Common/ObjectProperty/tests/TypeCopyTest.cpp
  Core/Common/ObjectProperty/tests/TypeNameTest.cpp)
qv_unity_alone(qv_patching
  Launcher/Patching/BatchPatcher.cpp
  Launcher/Patching/HttpDownloadEngines.cpp
  Launcher/Patching/LatestFileList.cpp
  Launcher/Patching/Patcher.cpp
  Launcher/Patching/PatcherCaches.cpp
  Launcher/Patching/PatcherPackages.cpp
  Launcher/Patching/QVHttpFileClient.cpp
  Launcher/Patching/WadDownloadEngines.cpp)
qv_unity_alone(qv_patching_tests
  Launcher/Patching/tests/LatestFileListTest.cpp
  Launcher/Patching/tests/PatcherCachesTest.cpp
  Launcher/Patching/tests/WadDownloadEnginesTest.cpp)
qv_unity_alone(qv_portico
  Portico/UserNameRegistry.cpp)
qv_unity_alone(qv_session
  Platform/QVNetwork/libSession/SessionDecryptFilter.cpp)
qv_unity_alone(qv_session_tests
  Platform/QVNetwork/libSession/tests/RecordFilterTest.cpp
  Platform/QVNetwork/libSession/tests/SessionSecurityTest.cpp
  Platform/QVNetwork/libSession/tests/SessionTest.cpp)
qv_unity_alone(qv_ui
  Platform/WinCompat/ui/Handles.cpp
  Platform/WinCompat/ui/SdlBackend.cpp
  Platform/WinCompat/ui/XErrors.cpp
  Platform/WinCompat/ui/XFrame.cpp)
qv_unity_alone(qv_ui_tests
  Platform/WinCompat/ui/tests/DialogTest.cpp)

# The dialog tests hand classes of their files' anonymous namespaces to the
# message-map templates of a header; in one unit those files count as headers
# too, and g++ warns of every such field (subobject linkage).
set_target_properties(qv_dialogframework_tests PROPERTIES UNITY_BUILD OFF)

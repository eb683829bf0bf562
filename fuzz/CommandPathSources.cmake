# The sources of the command path as the service compiles them: the module's exports, the
# registry, the dispatcher with every command group and the engine object, less the engine
# object's bridge to its worker, whose place the stand-in worker of the harness takes, and with
# FTP streams that never leave the process in place of libcurl's. Read
# from the libraries' own source lists, so a new file of theirs needs no edit here.
# The text commands draw with fontconfig, whose own start-up allocations the leak checker passes over.
set(KV_COMMAND_PATH_SOURCES ${PROJECT_SOURCE_DIR}/src/BrevantaService/ModuleExports.cpp
                            ${PROJECT_SOURCE_DIR}/fuzz/StandInWorker.cpp
                            ${PROJECT_SOURCE_DIR}/fuzz/StandInFtp.cpp
                            ${PROJECT_SOURCE_DIR}/tests/common/FontconfigLeaks.cpp)
foreach(library kv_registry kv_dispatch kv_twainclient)
  get_target_property(library_sources ${library} SOURCES)
  foreach(source IN LISTS library_sources)
    if(NOT source MATCHES "TwainClientWorker\\.cpp$")
      list(APPEND KV_COMMAND_PATH_SOURCES ${source})
    endif()
  endforeach()
endforeach()
# What those libraries link, without the libraries themselves.
set(KV_COMMAND_PATH_LIBS kv_ipc kv_engine kv_security)

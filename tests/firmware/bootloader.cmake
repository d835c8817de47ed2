# The bootloader protocol's tests; included by this folder's CMakeLists.txt.
velmora_add_test(test_bootloader SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bootloader.cpp LIBS velmora_core THREADS)
# The firmware check on connect against the virtual instrument.
velmora_add_test(test_firmware_updater SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_firmware_updater.cpp LIBS velmora_core THREADS)

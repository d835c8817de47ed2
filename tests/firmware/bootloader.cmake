# The bootloader protocol's tests; included by this folder's CMakeLists.txt.
velmora_add_test(test_bootloader SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_bootloader.cpp LIBS velmora_core THREADS)

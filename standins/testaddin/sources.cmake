# Sources of the test add-in, shared by the native and the i386 build.
set(TESTADDIN_SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_addin.cpp)

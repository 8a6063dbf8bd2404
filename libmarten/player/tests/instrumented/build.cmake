# cmake -DSOURCE=<this folder> -DBINARY=<build folder> -DKIND=fuzz|tsan -DCOMPILER=<c++> -P build.cmake
set(launcher)
find_program(CCACHE ccache)
if(CCACHE)
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G Ninja
          -DCMAKE_CXX_COMPILER=${COMPILER} -DPLAYER_INSTRUMENT=${KIND} ${launcher}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the ${KIND} build failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the ${KIND} build failed")
endif()

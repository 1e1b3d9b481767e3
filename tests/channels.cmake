# The anonymous and message channels against the simulator. The receive
# thread's slow cases (a whole 3000 ms receive wait) live in their own
# program; ctest runs every discovered case on its own, so -j spreads them.
if(TARGET ipcm_sim_inproc)
  ipcm_add_test(NAME anon_test SOURCES anon_test.cpp)
  ipcm_add_test(NAME anon_thread_test SOURCES anon_thread_test.cpp)
  ipcm_add_test(NAME anon_idle_test SOURCES anon_idle_test.cpp)
  ipcm_add_test(NAME msg_test SOURCES msg_test.cpp)
endif()

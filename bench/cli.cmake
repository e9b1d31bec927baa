# Whole-process timings of the corvale command (cli_bench.sh) and their baseline.
add_executable(cli_status_baseline ${CMAKE_CURRENT_SOURCE_DIR}/cli_status_baseline.c)
add_executable(cli_spawn_timer ${CMAKE_CURRENT_SOURCE_DIR}/cli_spawn_timer.c)

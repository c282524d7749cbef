# cmake -P BrenlowFail.cmake "<message>": stops with the message. Stands in for a command whose
# requirement was not found at configure time, so that only that command fails, and says why.
message(FATAL_ERROR "${CMAKE_ARGV3}")

list(APPEND ENVHATCH_SOURCES
  src/cli/command.cpp
  src/cli/completion.cpp
  src/cli/completion_scripts.cpp
  src/cli/csv.cpp
  src/cli/execute.cpp
  src/cli/help.cpp
  src/cli/locate.cpp
  src/cli/option_parser.cpp
  src/cli/program.cpp)
list(APPEND ENVHATCH_TEST_SOURCES
  src/cli/completion_test.cpp
  src/cli/csv_test.cpp
  src/cli/execute_test.cpp
  src/cli/help_test.cpp
  src/cli/option_parser_test.cpp)

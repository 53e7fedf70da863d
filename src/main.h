#pragma once

namespace envhatch {

// The whole program, called by the platform's entry (main_posix.cpp, main_windows.cpp): runs
// the command line `argv` (`argc` words in UTF-8, the program's name first) and returns the
// exit status. Words holding secret values are overwritten in place.
int runMain(int argc, char** argv);

}  // namespace envhatch

// The manual page and the bash completion, written from the program's own
// command line (the options and commands its --help shows), so that the
// three cannot disagree. The build writes both (tools/CMakeLists.txt).
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace tcgsim {

// troff for man(1): the commands, each with its options, description and examples.
std::string ManualPage(const CLI::App &app, const std::string &version);
// A bash completion function for `complete -F`: commands, each command's
// options, file names after the options that take a file, folders after DIR.
std::string BashCompletion(const CLI::App &app);

}  // namespace tcgsim

// The board as a file: one JSON schema for `tcg-sim --board FILE`, the
// `board` of a scenario and `tcg-sim board --print`. Every key is optional
// and defaults to the default board; the README names each one. Printing a
// board and reading it back gives the same board, and printing that again the
// same bytes.
#pragma once

#include <string>

#include "tools/board/board_setup.h"
#include "tools/common/json_input.h"

namespace tcgsim {

// Throws InputError naming the key at fault.
BoardOptions ParseBoard(const json &board, const Where &where);
BoardOptions ReadBoardFile(const std::string &path);
// Every key of the schema, in the order the README lists them.
std::string PrintBoard(const BoardOptions &options);

}  // namespace tcgsim

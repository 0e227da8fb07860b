#pragma once

// How a tool is started on Windows, as pure text functions so that they are tested on every
// platform. A Windows program receives one command line and splits it itself, normally with
// the Microsoft C runtime's rules; batch files are run by the command interpreter, which
// has rules of its own.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kl::host {

inline constexpr char kBatchArgumentsInvalid[] = "batch file arguments are invalid";

// `arg` written so that the C runtime's splitting gives it back unchanged: as it stands when
// it is not empty and holds no space, tab, newline, vertical tab or double quote; otherwise
// in double quotes, with each quote escaped by a backslash and the backslashes that precede
// a quote (or the closing quote) doubled.
std::string quoteWindowsArgument(std::string_view arg);

// The command line for `program` with `args`: the program in double quotes, then each
// argument quoted as above, separated by single spaces.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

// Whether `path` names a batch file: extension .bat or .cmd in any letter case. Windows
// drops trailing dots and spaces from a file name, so "run.bat. " counts too.
bool isWindowsBatchFile(std::string_view path);

// The command line that runs the batch file `script` with `args` through the command
// interpreter: `cmd.exe /d /e:ON /v:OFF /s /c ""<script>" <args>"`, where an argument that
// is empty or holds a space or one of the interpreter's special characters is put in
// double quotes. Fails with "batch file arguments are invalid" when the script path or an
// argument holds a character the interpreter would change or act on even inside quotes
// (double quote, percent sign, carriage return, line feed, NUL).
Result<std::string, std::string> windowsBatchCommandLine(std::string_view interpreter,
                                                         std::string_view script,
                                                         const std::vector<std::string>& args);

}  // namespace kl::host

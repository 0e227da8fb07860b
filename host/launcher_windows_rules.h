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

// Whether Windows opens every name of the relative path `path` (components split at "/" and
// "\") as it is written, so that a tool id or entry command cannot reach anything else:
//  - no colon (a drive, or a file's alternate data stream) and none of < > " | ? * or a
//    control character, which are not valid in names;
//  - no name that ends in a dot or a space, which Windows drops ("tool.exe." opens
//    "tool.exe"); a lone "." is kept;
//  - no reserved device name (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, also with
//    superscript digits, CONIN$, CONOUT$), in any letter case and with or without an
//    extension: in any folder they open a device, not a file.
bool isPlainWindowsRelativePath(std::string_view path);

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

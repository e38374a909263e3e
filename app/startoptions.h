#pragma once

#include <QString>
#include <optional>

// "--version" and "--help" of the client's command line. They print to standard
// output and end the process before the application object exists, so they need no
// display and never meet a running client.

// "zeln_msg <version>".
QString versionText();
// What the command line accepts and the files the client uses, with their paths
// resolved as the client resolves them in this environment.
QString helpText();

// When argv[1] is "--version", "--help" or "-h": prints the text and returns the exit
// code 0; nothing otherwise.
std::optional<int> runInfoOption(int argc, const char* const* argv);

// Exit codes of a start that cannot go on: an option the client does not know, and
// no display to open (none set, or none of the Qt platforms tried could start).
inline constexpr int kExitUnknownOption = 4;
inline constexpr int kExitNoDisplay = 5;

// When an argument is an option the client does not know (it begins with "-" and
// holds no start word): prints one line to standard error and returns
// kExitUnknownOption; nothing otherwise.
std::optional<int> rejectUnknownOption(int argc, const char* const* argv);

#pragma once

#include <string>

// Code loaded while the program runs, from a module file of its own.
namespace platform {

// Loads the module for good (it is never unloaded), binding all its symbols now and
// keeping them to itself; nullptr with the loader's reason in error.
void* loadModule(const std::string& path, std::string& error);
// The address of a function the module exports; nullptr when it has none.
void* moduleSymbol(void* module, const char* name);

// The file named name in the running program's own folder (a build tree, or wherever
// the client was unpacked), else installed; the first that usable accepts. Empty when
// neither is.
std::string besideProgramOr(const std::string& name, const std::string& installed,
                            bool (*usable)(const std::string& path));
// The same for a readable file.
std::string fileBesideProgram(const std::string& name, const std::string& installed);

} // namespace platform

// The one place that decides where our files live.
// Portable mode (the executable's folder is writable, as in the build tree): everything beside
// the executable. Installed mode: settings under $XDG_CONFIG_HOME/nuvar, data under
// $XDG_DATA_HOME/nuvar. An installed layout (<prefix>/bin beside <prefix>/share/nuvar) is
// installed mode even when its folder is writable: root may write /usr/bin, a user their own
// prefix. NUVAR_HOME, when set, is used for both (tests, scripted runs).
#pragma once

#include <string>

namespace nuvar::Paths {

std::string ExeDir(); // with a trailing '/'
bool Portable();
// The rule behind Portable() for a given executable folder.
bool PortableFolder(const std::string& exeDir);
std::string ConfigDir();    // with a trailing '/'
std::string DataDir();      // with a trailing '/'
std::string SettingsFile(); // "nuvar.ini" in ConfigDir
std::string FirmwareDir();  // "fw/" in DataDir
std::string ExceptionsFile();
std::string AppDataFile(const std::string& name); // DataDir + name
// A relative name resolved against the application folder (DataDir).
std::string InAppFolder(const std::string& name);

} // namespace nuvar::Paths

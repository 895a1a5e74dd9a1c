#pragma once
#include <string>

namespace pf {

// The app data folder: $PENDRAKE_DATA_DIR when set, else
// $XDG_DATA_HOME/pendrake, else ~/.local/share/pendrake. Created on first use.
std::string appDataFolder();
// The documents folder inside the app data folder (created on first use).
std::string documentsFolder();
// Overrides the app data folder for this process (tests; empty restores the default).
void setAppDataFolderOverride(std::string path);
// Creates a folder and its parents; true when it exists afterwards.
bool makeFolders(const std::string& path);

}  // namespace pf

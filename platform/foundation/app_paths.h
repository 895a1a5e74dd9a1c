#pragma once
#include <string>

namespace pf {

// The app data folder: $PENDRAKE_DATA_DIR when set, else
// $XDG_DATA_HOME/pendrake, else ~/.local/share/pendrake. Created on first use.
std::string appDataFolder();
// The documents folder inside the app data folder (created on first use).
std::string documentsFolder();
// The caches folder inside the app data folder (created owner-only on first use): files the app may lose.
std::string cachesFolder();
// Overrides the app data folder for this process (tests; empty restores the default).
void setAppDataFolderOverride(std::string path);
// Creates a folder and its missing parents owner-only (0700); true when it
// exists afterwards. Folders that already exist keep their mode.
bool makeFolders(const std::string& path);
// makeFolders, then makes the folder itself owner-only even when it already
// existed (a data folder made by an older version).
bool makePrivateFolder(const std::string& path);
// Makes a SQLite file owner-only before it is opened: created empty when
// missing, its mode and that of its -wal, -shm and -journal files set to 0600.
// SQLite creates those companions with the database file's mode. Never once
// the file is open in SQLite: closing the descriptor opened here drops every
// lock this process holds on the file, SQLite's included.
void makeSqliteFilesPrivate(const std::string& path);

}  // namespace pf

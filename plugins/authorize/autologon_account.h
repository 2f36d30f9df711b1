#pragma once
// The shared account that lab users log in through the custom login with: the
// display manager signs it on by itself (LightDM's autologin), the lock screen
// then asks who is at the station. RegisterUser makes the account and the
// autologin, UnRegisterUser takes away what it made; both can run again safely.
#include <string>

namespace kestrum::authorize {

// The comment of an account this plug-in made; only such an account is removed.
inline constexpr const char* kAccountComment = "Kestrum Guard lab user";
// First line of the display manager's drop-in; only such a file is removed.
inline constexpr const char* kDropInMarker = "# Kestrum Guard custom login: written by libauthorize.so";

struct TAutologonPaths {
  std::string Root;      // the machine root ("" for "/")
  std::string Ini;       // "Autologon.ini" in the program data folder
  std::string Passwd;    // the account database
  std::string Group;
  std::string DropIn;    // LightDM's configuration drop-in
  std::string UserAdd;   // the system's tools
  std::string UserDel;

  static TAutologonPaths ForRoot(const std::string& ARoot);
};

// Reads the account name from "Autologon.ini"; creates the account when it is
// missing (never when it exists as root or an administrator: then nothing is
// done) and the autologin drop-in. True when both are in place.
bool RegisterAutologonUser(const TAutologonPaths& APaths);
// Removes the drop-in this plug-in wrote and the account when this plug-in made
// it. True when nothing of either is left.
bool UnRegisterAutologonUser(const TAutologonPaths& APaths);

}  // namespace kestrum::authorize
